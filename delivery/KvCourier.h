// One attempt at one notification, for the flush and for a send now: the components that carry
// them (one per service and origin, so consecutive notifications share a connection), the limits
// that keep an exchange inside the deadline, and the waits a reply asks for.
#pragma once

#include "KvDelivery.h"
#include "KvOutboxFiles.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kv {

class TKavoLineNotify;
class TKavoLineMessaging;
class TRESTClient;

/// Seconds a reply asks to wait before the next request: Retry-After (seconds, or an HTTP date) of
/// the reply or of the failure (RetryAfterSeconds, -1 for none), else, when X-RateLimit-Remaining is
/// 0, until X-RateLimit-Reset (seconds since 1970). None when it asks for nothing; never below 0.
std::optional<long long> AskedWait(const TStringList& Header, int RetryAfterSeconds, long long Now);

/// The time left before Deadline, and what an exchange may take of it: all of it but a reserve for
/// keeping the notification (or a quarter of a short time), so that it ends with its own cause.
struct TBudget {
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  /// Milliseconds left; none without a deadline.
  std::optional<long long> LeftMs() const;
  /// Milliseconds an exchange starting now may take; none without a deadline.
  std::optional<int> ExchangeMs() const;
  /// True when an attempt that starts after Seconds of waiting still has time to end by itself.
  bool Fits(long long Seconds) const;
};

/// One attempt and what the rules make of it.
struct TCourierResult {
  TAttempt Attempt;
  TAttemptFacts Facts;
  std::optional<long long> AskedWait;
  std::u16string Cause; ///< one line
};

class TCourier {
public:
  explicit TCourier(TDeliverySettings Settings);
  ~TCourier();

  /// Sends N once with Token (a push with N's retry key); Number counts the attempts.
  TCourierResult Send(const TNotification& N, const std::u16string& Token, int Number);
  /// The origin N goes to (the component's built-in one when N names none).
  std::u16string OriginOf(const TNotification& N);
  const TDeliverySettings& Settings() const { return FSettings; }

private:
  TKavoLineNotify& NotifyFor(const std::u16string& Origin);
  TKavoLineMessaging& MessagingFor(const std::u16string& Origin);
  void Prepare(TRESTClient& Client, const TNotification& N) const;

  TDeliverySettings FSettings;
  std::map<std::u16string, std::unique_ptr<TKavoLineNotify>> FNotify;
  std::map<std::u16string, std::unique_ptr<TKavoLineMessaging>> FMessaging;
};

/// The reply of an attempt as the set-aside file keeps it.
TKeptJson ReplyJson(const TAttempt& A);

} // namespace kv
