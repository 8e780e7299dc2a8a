// kvnotify's face of the delivery library: send and push through it (--queue keeps a notification
// that failed for a temporary reason), kvnotify flush sends what waits, kvnotify queue lists it,
// drops one or lists what was set aside, kvnotify requeue puts one back.
#pragma once

#include "KvCliCommon.h"
#include "KvDelivery.h"

#include <optional>
#include <string>

namespace kvcli {

/// Exit status of a notification kept for later (EX_TEMPFAIL, as mail programs use it).
constexpr int ExitQueued = 75;
/// Exit status of a notification that should have been kept but could not be (EX_IOERR).
constexpr int ExitNotKept = 74;

/// How send and push hand a notification to the delivery library.
struct TSendRequest {
  kv::TNotification Notification;
  std::u16string Token;
  TTransportOptions Transport;
  int Retries = 0;     ///< attempts after the first, for a failure that may pass
  bool Queue = false;  ///< keep it when it still failed for a temporary reason
  bool IsPush = false; ///< say so when a 409 means an earlier attempt had arrived
  std::optional<std::string> Outbox;
};

/// Sends R's notification, printing each attempt's outcome or failure as send does; gives the exit
/// status (0, 1, 2, or with --queue 75 when kept and 74 when it could not be kept).
int SendThroughDelivery(const TSendRequest& R);

/// Runs flush, queue or requeue as the arguments say.
int RunQueueCommand(const TCliArguments& A);

} // namespace kvcli
