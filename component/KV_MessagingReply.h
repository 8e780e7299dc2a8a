// What a Messaging API reply says beyond its status: the request id LINE asks for in support
// requests, and an error body's message and details, raised as a failure whose causes are those
// lines.
#pragma once

#include "KvClasses.h"
#include "KvText.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// A reply that was not accepted, as the service explained it.
struct TKvLineError {
  int StatusCode = 0;
  std::u16string StatusText;
  std::u16string Message; ///< the error body's "message"; empty when it had none
  std::vector<std::u16string>
      Details;              ///< "property: message" for each detail ("message" alone without a property)
  std::u16string RequestId; ///< X-Line-Request-Id; empty when the reply had none
};

/// The value of the header Name in Header's "name=value" lines (name without regard to case), or
/// empty.
std::u16string ReplyHeaderValue(const TStringList& Header, std::u16string_view Name);

/// Reads an error reply: the status, its text, the request id from Header (the reply's
/// "name=value" lines) and the message and details of Body when it is the service's JSON error
/// body (anything else leaves them empty).
TKvLineError ReadLineError(int StatusCode, std::u16string_view StatusText, const TStringList& Header,
                           std::u16string_view Body);

/// The failure of a request the service did not accept. Its message says which request and the
/// status; the error body's message and each detail are nested beneath it as causes, in that order,
/// so that whatever shows an exception's causes shows them.
class TKvLineRefusal : public Exception {
public:
  TKvLineRefusal(std::u16string Message, TKvLineError Error);
  const TKvLineError& Error() const noexcept { return FError; }

private:
  TKvLineError FError;
};

/// Raises TKvLineRefusal(Message, Error) with the error's message and details nested as causes.
[[noreturn]] void RaiseLineRefusal(std::u16string Message, const TKvLineError& Error);

/// The refusal E is or holds as a nested cause (at any depth), if any.
std::optional<TKvLineRefusal> FindLineRefusal(const std::exception& E);

/// The month's message allowance: Limited is false when the plan has no monthly limit.
struct TKvMessageQuota {
  bool Limited = false;
  int64_t Value = 0;
};

/// The allowance an accepted reply of the quota endpoint gives: {"type":"none"}, or {"type":"limited",
/// "value":N}. Raises Exception "the reply is not understood: BODY" for any other body.
TKvMessageQuota ReadMessageQuota(const std::string& Body);
/// The messages sent this month, as an accepted reply of the consumption endpoint gives them:
/// {"totalUsage":N}. Raises as ReadMessageQuota.
int64_t ReadQuotaConsumption(const std::string& Body);

/// True when a refusal is the month's message allowance used up rather than the rate limit: a 429
/// whose message says so.
bool IsMonthlyLimitReached(const TKvLineError& Error);

} // namespace kv
