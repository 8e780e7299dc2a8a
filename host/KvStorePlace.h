// Where the token store lives: beside the executable when the program is not installed (an unpacked
// archive, a build tree) or a store is already there, else in the user's configuration folder.
#pragma once

#include <filesystem>

namespace kv {

/// The user's configuration folder: $XDG_CONFIG_HOME when it holds an absolute path, else
/// $HOME/.config (the home folder from the user database when HOME is unset or relative).
std::filesystem::path UserConfigFolder();

/// True when Folder, symbolic links resolved, is where installed programs live: the install prefix's
/// program folder this build was configured for, or a system one (/usr/bin, /bin, /usr/sbin, /sbin,
/// /usr/local/bin, /usr/local/sbin, /usr/games, /usr/local/games).
bool IsInstalledProgramFolder(const std::filesystem::path& Folder);

/// The token store's path for a program in ExecutableFolder: ExecutableFolder / "Kv1.cfg" when a store
/// (or a link to one) already exists there or when the folder is not an installed program's (see
/// IsInstalledProgramFolder); otherwise ConfigFolder / "KvLineNotify" / "Kv1.cfg". Whether the folder
/// is writable does not count: root may write /usr/bin, but a file there belongs to no package, outlives
/// its removal and is every other user's store too. Looks at the real folders; creates nothing.
std::filesystem::path TokenStorePathFor(const std::filesystem::path& ExecutableFolder,
                                        const std::filesystem::path& ConfigFolder);

/// The running program's token store: TokenStorePathFor(ExecutableFolder(), UserConfigFolder()).
/// The desktop program and kvnotify both find the store through this one rule.
std::filesystem::path TokenStorePath();

/// Creates the store's folder when it is missing, each new folder readable and writable by its owner
/// only (0700); the store file itself is created 0600 by the first save. Raises Exception
/// "Unable to write to <store path>" when a folder cannot be made.
void CreateTokenStoreFolder(const std::filesystem::path& StorePath);

} // namespace kv
