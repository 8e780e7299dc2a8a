#include "KvWatchdog.h"

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace kvcli {

void StartWatchdog(unsigned long Seconds, int Status) {
  // The message is made now: when the time runs out, the thread only writes and ends the process,
  // both safe whatever state the rest of the program is in (even inside the allocator).
  const std::string Message = "kvnotify: timed out after " + std::to_string(Seconds) + " s\n";
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  std::thread([Message, Deadline, Status] {
    std::this_thread::sleep_until(Deadline);
    (void)!::write(STDERR_FILENO, Message.data(), Message.size());
    ::_exit(Status);
  }).detach();
}

} // namespace kvcli
