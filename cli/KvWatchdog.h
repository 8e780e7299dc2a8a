// A bound on the whole run of kvnotify, whatever it is waiting for.
#pragma once

namespace kvcli {

/// From now on, after Seconds (at least 1) the process writes "kvnotify: timed out after <Seconds> s"
/// to standard error and ends with exit status Status, through _exit: nothing it is waiting for (a
/// server, a pipe, a lock) can hold it longer, and it ends by an exit, not by a signal.
void StartWatchdog(unsigned long Seconds, int Status);

} // namespace kvcli
