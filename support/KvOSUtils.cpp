#include "KvOSUtils.h"

#include "KvText.h"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kv {

void OpenInShell(std::u16string_view Address) {
  std::string Program = "xdg-open";
  std::string Target = Utf16ToUtf8(Address);
  char* Argv[] = {Program.data(), Target.data(), nullptr};
  pid_t Pid = 0;
  if (posix_spawnp(&Pid, Program.c_str(), nullptr, nullptr, Argv, environ) != 0)
    return;
  // Reap the child in the background so it never lingers as a zombie, without blocking the caller.
  std::thread([Pid] {
    int Status = 0;
    while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

} // namespace kv
