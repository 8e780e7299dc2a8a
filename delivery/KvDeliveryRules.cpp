#include "KvCourier.h"
#include "KvNumbers.h"
#include "KvDelivery.h"
#include "KvHttpDate.h"

#include "KV_MessagingPlan.h"

#include <algorithm>
#include <ctime>

namespace kv {

namespace {

TVerdict JudgeFailure(const std::optional<TFailureKind>& Kind) {
  // A failure with no exchange behind it (a handler that raised, no random numbers for the key)
  // says nothing against the notification or the set-up: it waits.
  if (!Kind)
    return TVerdict::Temporary;
  switch (*Kind) {
  case TFailureKind::Resolve: // what an unplugged network looks like first
  case TFailureKind::Connect:
  case TFailureKind::Proxy: // away, or refusing for now; one that wants credentials answers 407
  case TFailureKind::Timeout:
  case TFailureKind::Interrupted:
  case TFailureKind::ServerError:
  case TFailureKind::Offline:
  case TFailureKind::Cancelled:
    return TVerdict::Temporary;
  case TFailureKind::Tls:        // the server's certificate, or the authority file, is at fault
  case TFailureKind::Redirect:   // the origin is wrong
  case TFailureKind::TooLarge:   // the service answered oddly: nothing to blame the notification for
  case TFailureKind::LocalInput: // a file of ours cannot be read
  case TFailureKind::Other:
    break;
  }
  return TVerdict::SetupFault;
}

TVerdict JudgeStatus(int Status) {
  if (Status == 0) // nothing was sent: the component refused the notification's parameters
    return TVerdict::ForGood;
  if (Status == 401 || Status == 403 || Status == 407) // the token, or the proxy's credentials
    return TVerdict::SetupFault;
  if (Status == 408 || Status == 429 || Status >= 500)
    return TVerdict::Temporary;
  if (Status >= 400)
    return TVerdict::ForGood;
  return TVerdict::SetupFault; // a redirect not followed, or a status no service sends for a push
}

/// A whole number of at most 12 digits.
std::optional<long long> WholeNumber(const std::optional<std::u16string>& S) {
  if (!S)
    return std::nullopt;
  return ParseWholeNumber<long long>(Utf16ToUtf8(*S), 0, 999'999'999'999LL);
}

/// The value of the reply header Name (header lines are "name=value"), without regard to case.
std::optional<std::u16string> HeaderValue(const TStringList& Header, std::u16string_view Name) {
  for (const auto& Line : Header) {
    const size_t Eq = Line.find(u'=');
    if (Eq != std::u16string::npos && SameText(std::u16string_view(Line).substr(0, Eq), Name))
      return Trim(std::u16string_view(Line).substr(Eq + 1));
  }
  return std::nullopt;
}

} // namespace

TVerdict Judge(const TAttemptFacts& Facts) {
  if (Facts.Delivered)
    return TVerdict::Delivered;
  return Facts.Failed ? JudgeFailure(Facts.FailureKind) : JudgeStatus(Facts.StatusCode);
}

bool MayHaveReachedService(const TAttemptFacts& Facts) {
  if (Facts.Delivered)
    return true;
  if (!Facts.Failed)
    return Facts.StatusCode == 408 || Facts.StatusCode >= 500;
  if (!Facts.FailureKind)
    return true;
  switch (*Facts.FailureKind) {
  case TFailureKind::Resolve: // no request went out
  case TFailureKind::Connect:
  case TFailureKind::Proxy:
  case TFailureKind::Tls:
  case TFailureKind::Offline:
  case TFailureKind::LocalInput:
    return false;
  default:
    return true;
  }
}

std::optional<long long> AskedWait(const TStringList& Header, int RetryAfterSeconds, long long Now) {
  if (RetryAfterSeconds >= 0) // a 5xx reply raises: its Retry-After travels with the failure
    return RetryAfterSeconds;
  if (const auto After = HeaderValue(Header, u"Retry-After")) {
    if (const auto Seconds = WholeNumber(After))
      return *Seconds;
    if (const auto Date = ParseHttpDate(Utf16ToUtf8(*After)))
      return std::max(0LL, *Date - Now);
  }
  if (WholeNumber(HeaderValue(Header, u"X-RateLimit-Remaining")) == 0LL)
    if (const auto Reset = WholeNumber(HeaderValue(Header, u"X-RateLimit-Reset")))
      return std::max(0LL, *Reset - Now);
  return std::nullopt;
}

std::vector<TNotification> SplitByRequest(const TNotification& N) {
  if (IsOneRequest(N))
    return {N};
  std::vector<TNotification> Parts;
  for (TKvRequestGroup& Group : SplitRecipients(N.To)) {
    TNotification Part = N;
    Part.To = std::move(Group.Recipients);
    Part.RetryKey.clear(); // one key a request: a part's key is its own
    Part.RetryKeyMade = 0;
    Parts.push_back(std::move(Part));
  }
  return Parts;
}

bool IsOneRequest(const TNotification& N) {
  return N.Service != TDeliveryService::Messaging || N.To.size() <= 1 || SplitRecipients(N.To).size() <= 1;
}

} // namespace kv
