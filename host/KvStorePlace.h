// Where the token store lives: beside the executable when that folder is the program's own (the
// portable case), else in the user's configuration folder.
#pragma once

#include <filesystem>

namespace kv {

/// The user's configuration folder: $XDG_CONFIG_HOME when it holds an absolute path, else
/// $HOME/.config (the home folder from the user database when HOME is unset or relative).
std::filesystem::path UserConfigFolder();

/// The token store's path for a program in ExecutableFolder: ExecutableFolder / "Kv1.cfg" when a store
/// already exists there or when this process may create files in that folder (an unpacked archive in
/// a folder of the user's); otherwise ConfigFolder / "KvLineNotify" / "Kv1.cfg", since an installed
/// program's folder (/usr/bin) is no place for a user's settings. Looks at the real folders; creates
/// nothing.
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
