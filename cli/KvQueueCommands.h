// The outbox at work: send --queue and push --queue keep a notification that failed for a temporary
// reason, kvnotify flush sends what waits, kvnotify queue lists it or drops one.
#pragma once

#include "KvCliOptions.h"
#include "KvOutbox.h"
#include "KvRestFailure.h"
#include "KvText.h"

#include <exception>
#include <optional>
#include <string>

namespace kvcli {

/// Exit status of a notification kept for later (EX_TEMPFAIL, as mail programs use it).
constexpr int ExitQueued = 75;

/// What one send came to.
struct TSendResult {
  bool Raised = false; ///< the exchange failed: Failure says how
  std::string Failure;
  std::optional<kv::TRESTFailure> Exchange; ///< the exchange's own failure, when that is what failed
  int StatusCode = 0;                       ///< the outcome the component reported (0: nothing was sent)
  std::u16string StatusText;
  kv::TStringList Header;
  kv::TStringList Content;
  bool Delivered = false; ///< set by the caller: the service accepted the notification

  void TakeOutcome(int Code, const std::u16string& Text, const kv::TStringList& H, const kv::TStringList& C);
  void TakeFailure(const std::exception& E);
};

enum class TSendClass { None, Temporary, ForGood };

/// The one place that tells a failure worth trying again later (no network, no connection, a
/// time-out, 429, 5xx) from one for good (a refused request, a bad token, bad input).
TSendClass ClassifyFailure(const TSendResult& R);

/// The hook of --queue after a send: a temporary failure keeps N in the outbox (OutboxDir, else the
/// default one), says so with its cause on stderr and gives ExitQueued; anything else gives
/// Otherwise, the exit status of the send without --queue.
int QueueIfTemporary(const TNotification& N, const TSendResult& R,
                     const std::optional<std::string>& OutboxDir, int Otherwise);

/// Runs flush or queue as the arguments say.
int RunQueueCommand(const TCliArguments& A);

} // namespace kvcli
