#include "KvStorePlace.h"

#include "KvClasses.h"
#include "KvConfig.h"
#include "KvIniFile.h"
#include "KvText.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {
std::filesystem::path HomeFolder() {
  if (const char* Home = std::getenv("HOME"); Home && Home[0] == '/')
    return Home;
  if (const passwd* Entry = ::getpwuid(::geteuid()); Entry && Entry->pw_dir)
    return Entry->pw_dir;
  return "/";
}

// Resolved and without a trailing separator, so that /bin (a link to /usr/bin on a merged-/usr system)
// and "/usr/bin/" compare equal to /usr/bin.
std::filesystem::path ComparableFolder(const std::filesystem::path& Folder) {
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::weakly_canonical(Folder, Ec);
  if (Ec)
    P = Folder.lexically_normal();
  if (!P.has_filename() && P.has_relative_path())
    P = P.parent_path();
  return P;
}
} // namespace

std::filesystem::path UserConfigFolder() {
  // The base-directory convention says a relative value is invalid and is to be ignored.
  if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/')
    return Config;
  return HomeFolder() / ".config";
}

bool IsInstalledProgramFolder(const std::filesystem::path& Folder) {
  static const char* const SystemFolders[] = {
      "/usr/bin",        "/bin",       "/usr/sbin",       "/sbin", "/usr/local/bin",
      "/usr/local/sbin", "/usr/games", "/usr/local/games"};
  const std::filesystem::path Wanted = ComparableFolder(Folder);
  if (InstalledProgramFolder[0] != '\0' && Wanted == ComparableFolder(InstalledProgramFolder))
    return true;
  for (const char* System : SystemFolders)
    if (Wanted == ComparableFolder(System))
      return true;
  return false;
}

std::filesystem::path TokenStorePathFor(const std::filesystem::path& ExecutableFolder,
                                        const std::filesystem::path& ConfigFolder) {
  const std::filesystem::path Beside = ExecutableFolder / TokenStoreFileName;
  std::error_code Ec;
  // A store already beside an installed program is still used, so that one placed there on purpose
  // (by an administrator, for every user) keeps working.
  if (std::filesystem::exists(std::filesystem::symlink_status(Beside, Ec)) ||
      !IsInstalledProgramFolder(ExecutableFolder))
    return Beside;
  return ConfigFolder / "KvLineNotify" / TokenStoreFileName;
}

std::filesystem::path TokenStorePath() {
  return TokenStorePathFor(ExecutableFolder(), UserConfigFolder());
}

void CreateTokenStoreFolder(const std::filesystem::path& StorePath) {
  std::error_code Ec;
  std::filesystem::path FullPath = std::filesystem::absolute(StorePath, Ec);
  if (Ec)
    FullPath = StorePath;
  // Made from the top down so that every folder this call creates gets 0700, whatever the umask.
  std::vector<std::filesystem::path> Missing;
  for (std::filesystem::path P = FullPath.parent_path(); !P.empty() && !std::filesystem::exists(P, Ec);
       P = P.parent_path()) {
    Missing.push_back(P);
    if (P == P.parent_path())
      break;
  }
  for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
    if (::mkdir(It->c_str(), 0700) == 0)
      ::chmod(It->c_str(), 0700);
    else if (errno != EEXIST)
      throw Exception(u"Unable to write to " + Utf8ToUtf16(FullPath.string()));
  }
}

} // namespace kv
