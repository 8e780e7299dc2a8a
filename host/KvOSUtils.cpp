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
  // The browser outlives us and must not hold our descriptors (an open connection, a lock, a pipe a
  // caller waits on to close): the child keeps standard input, output and error only.
  posix_spawn_file_actions_t Actions;
  if (posix_spawn_file_actions_init(&Actions) != 0)
    return;
  pid_t Pid = 0;
  const bool Spawned = posix_spawn_file_actions_addclosefrom_np(&Actions, 3) == 0 &&
                       posix_spawnp(&Pid, Program.c_str(), &Actions, nullptr, Argv, environ) == 0;
  posix_spawn_file_actions_destroy(&Actions);
  if (!Spawned)
    return;
  // Reap the child in the background so it never lingers as a zombie, without blocking the caller.
  std::thread([Pid] {
    int Status = 0;
    while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

} // namespace kv
