// Why an exchange failed, as a kind a caller can branch on (retry later, or give up and tell the user).
#pragma once

#include "KvClasses.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

/// The kind of failure of an exchange.
enum class TFailureKind {
  Resolve,     ///< the server's host name could not be resolved
  Connect,     ///< no connection to the server (refused, unreachable, connect time-out)
  Tls,         ///< the secure connection failed: certificate not trusted, expired, for another host...
  Proxy,       ///< the proxy could not be reached or refused the tunnel
  Timeout,     ///< silence, the reply deadline or a stalled upload ended the exchange
  Interrupted, ///< the connection broke during the exchange, after the request had begun
  ServerError, ///< the server answered with a status of 500 or above
  Redirect,    ///< a redirect was refused (to plain http, to an unusable address, too many)
  TooLarge,    ///< the reply went past the limits on its size
  LocalInput,  ///< the request could not be built from what it was given (a file, a parameter)
  Cancelled,   ///< the caller asked for the exchange to stop
  Offline,     ///< the machine has no network: nothing was tried
  Other,
};

/// The kind's name in English ("Resolve", "ServerError"), for logs and tests.
std::u16string_view FailureKindName(TFailureKind Kind);

/// True for the kinds that may well pass when the same exchange is tried again later: no network,
/// no connection, a proxy away, a time-out, a broken connection, a server error. The outbox decides
/// with its own rule, which knows the reply statuses as well (see KvDelivery.h).
bool IsTemporary(TFailureKind Kind);
/// True for the reply statuses that ask to try again later: 429 and 500 or above.
bool IsTemporaryStatus(int StatusCode);

/// The exception an exchange raises when it fails: the message says what went wrong in words a user
/// can act on; Kind says which kind of failure it is. A server error carries the status and the
/// seconds its Retry-After header asked for (-1 when it gave none in seconds).
class TRESTFailure : public Exception {
public:
  TRESTFailure(TFailureKind Kind, std::u16string Message, int StatusCode = 0, int RetryAfterSeconds = -1);

  TFailureKind Kind() const noexcept { return FKind; }
  int StatusCode() const noexcept { return FStatusCode; }
  int RetryAfterSeconds() const noexcept { return FRetryAfterSeconds; }
  bool IsTemporary() const noexcept { return kv::IsTemporary(FKind); }

private:
  TFailureKind FKind;
  int FStatusCode;
  int FRetryAfterSeconds;
};

/// The exchange failure E is or holds as a nested cause (at any depth), if any.
std::optional<TRESTFailure> FindRESTFailure(const std::exception& E);

} // namespace kv
