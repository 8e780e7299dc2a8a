// kvnotify push, broadcast, quota and bot-info: LINE's Messaging API, the successor of LINE Notify.
#pragma once

#include "KvCliOptions.h"

namespace kvcli {

/// Runs push, broadcast, quota or bot-info as the arguments say and gives the exit status (the same
/// codes as send and status).
int RunPushCommand(const TCliArguments& A);

} // namespace kvcli
