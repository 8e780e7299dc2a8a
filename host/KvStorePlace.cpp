#include "KvStorePlace.h"

#include "KvClasses.h"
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
} // namespace

std::filesystem::path UserConfigFolder() {
  // The base-directory convention says a relative value is invalid and is to be ignored.
  if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/')
    return Config;
  return HomeFolder() / ".config";
}

std::filesystem::path TokenStorePathFor(const std::filesystem::path& ExecutableFolder,
                                        const std::filesystem::path& ConfigFolder) {
  const std::filesystem::path Beside = ExecutableFolder / TokenStoreFileName;
  std::error_code Ec;
  // access() answers for this process, including a read-only mount that even root cannot write.
  if (std::filesystem::exists(std::filesystem::symlink_status(Beside, Ec)) ||
      ::access(ExecutableFolder.c_str(), W_OK | X_OK) == 0)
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
