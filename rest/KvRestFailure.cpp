/*
 * Names failure kinds, tells which kinds and reply statuses are temporary, and finds a
 * TRESTFailure inside a chain of nested exceptions. The kind and the status are judged separately:
 * IsTemporary never looks at a status, and IsTemporaryStatus knows no kinds.
 */
#include "KvRestFailure.h"

#include <utility>

namespace kv {

std::u16string_view FailureKindName(TFailureKind Kind) {
  switch (Kind) {
  case TFailureKind::Resolve:
    return u"Resolve";
  case TFailureKind::Connect:
    return u"Connect";
  case TFailureKind::Tls:
    return u"Tls";
  case TFailureKind::Proxy:
    return u"Proxy";
  case TFailureKind::Timeout:
    return u"Timeout";
  case TFailureKind::Interrupted:
    return u"Interrupted";
  case TFailureKind::ServerError:
    return u"ServerError";
  case TFailureKind::Redirect:
    return u"Redirect";
  case TFailureKind::TooLarge:
    return u"TooLarge";
  case TFailureKind::LocalInput:
    return u"LocalInput";
  case TFailureKind::Cancelled:
    return u"Cancelled";
  case TFailureKind::Offline:
    return u"Offline";
  // Leaves the switch for the shared return, which also serves a value outside the enumeration.
  case TFailureKind::Other:
    break;
  }
  return u"Other";
}

bool IsTemporary(TFailureKind Kind) {
  switch (Kind) {
  case TFailureKind::Resolve: // what an unplugged network looks like first
  case TFailureKind::Connect:
  case TFailureKind::Proxy:
  case TFailureKind::Timeout:
  case TFailureKind::Interrupted:
  case TFailureKind::ServerError:
  case TFailureKind::Offline:
    return true;
  default:
    return false;
  }
}

bool IsTemporaryStatus(int StatusCode) {
  return StatusCode == 429 || StatusCode >= 500;
}

TRESTFailure::TRESTFailure(TFailureKind Kind, std::u16string Message, int StatusCode, int RetryAfterSeconds)
    : Exception(std::move(Message)), FKind(Kind), FStatusCode(StatusCode),
      FRetryAfterSeconds(RetryAfterSeconds) {}

std::optional<TRESTFailure> FindRESTFailure(const std::exception& E) {
  // The result is a copy, so it outlives the handler below in which a nested cause was caught.
  if (const auto* Failure = dynamic_cast<const TRESTFailure*>(&E))
    return *Failure;
  try {
    // Does nothing when E carries no nested exception, and the search then ends empty; so does a
    // cause that is not a std::exception.
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    return FindRESTFailure(Cause);
  } catch (...) {
  }
  return std::nullopt;
}

} // namespace kv
