/*
 * Turns the service's replies into typed values and exceptions. The headers and JSON body of an
 * error reply are gathered into one record, which is raised with the service's own messages nested
 * as causes and can be found again beneath outer exceptions. Error bodies are read leniently,
 * since an absent field merely leaves a blank, whereas a quota reply that does not have the
 * expected form raises instead of yielding a doubtful number.
 */
#include "KV_MessagingReply.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace kv {

// Lines have the form name=value and are split at the first equals sign, so "A=b=c" gives "b=c"
// for A. The first matching line wins. An empty result can mean either an absent header or a blank
// value.
std::u16string ReplyHeaderValue(const TStringList& Header, std::u16string_view Name) {
  for (const auto& Line : Header) {
    const size_t Eq = Line.find(u'=');
    if (Eq != std::u16string::npos && SameText(std::u16string_view(Line).substr(0, Eq), Name))
      return Trim(std::u16string_view(Line).substr(Eq + 1));
  }
  return {};
}

namespace {

// A missing key and a value that is not a string both give an empty text, so callers need no type
// checks of their own.
std::u16string JsonText(const nlohmann::json& Object, const char* Key) {
  const auto It = Object.find(Key);
  return It != Object.end() && It->is_string() ? Utf8ToUtf16(It->get<std::string>()) : std::u16string();
}

void ReadErrorBody(std::u16string_view Body, TKvLineError& Error) {
  // The false argument turns off parse exceptions: malformed text gives a discarded value, which
  // then fails the object test.
  const nlohmann::json J = nlohmann::json::parse(Utf16ToUtf8(Body), nullptr, false);
  if (!J.is_object())
    return; // not the service's error body (a proxy's page, say): the status tells what is known
  Error.Message = JsonText(J, "message");
  const auto Details = J.find("details");
  if (Details == J.end() || !Details->is_array())
    return;
  for (const auto& D : *Details) {
    if (!D.is_object())
      continue;
    const std::u16string Property = JsonText(D, "property");
    const std::u16string Message = JsonText(D, "message");
    // Property "to" with message "bad" becomes "to: bad", and a message without a property stands
    // alone. An entry with neither is dropped.
    if (!Property.empty() || !Message.empty())
      Error.Details.push_back(Property.empty() ? Message : Property + u": " + Message);
  }
}

/// Raises Exception(Lines[Index]) with the lines after it nested beneath, each inside the one before.
[[noreturn]] void RaiseLines(const std::vector<std::u16string>& Lines, size_t Index) {
  // Lines must not be empty. The last line is thrown first, and each returning level wraps it in
  // the line before, so Lines[Index] ends up outermost.
  if (Index + 1 >= Lines.size())
    throw Exception(Lines[Index]);
  try {
    RaiseLines(Lines, Index + 1);
  } catch (...) {
    std::throw_with_nested(Exception(Lines[Index]));
  }
}

} // namespace

TKvLineError ReadLineError(int StatusCode, std::u16string_view StatusText, const TStringList& Header,
                           std::u16string_view Body) {
  TKvLineError Error;
  Error.StatusCode = StatusCode;
  Error.StatusText = StatusText;
  Error.RequestId = ReplyHeaderValue(Header, u"X-Line-Request-Id");
  ReadErrorBody(Body, Error);
  return Error;
}

TKvLineRefusal::TKvLineRefusal(std::u16string Message, TKvLineError Error)
    : Exception(std::move(Message)), FError(std::move(Error)) {}

// With service message M and details D1 and D2, the chain from the outside is the refusal, M, D1,
// D2. Without M, D1 sits directly beneath the refusal.
void RaiseLineRefusal(std::u16string Message, const TKvLineError& Error) {
  std::vector<std::u16string> Causes;
  if (!Error.Message.empty())
    Causes.push_back(Error.Message);
  Causes.insert(Causes.end(), Error.Details.begin(), Error.Details.end());
  if (Causes.empty())
    throw TKvLineRefusal(std::move(Message), Error);
  try {
    RaiseLines(Causes, 0);
  } catch (...) {
    // Must run inside the handler, since the exception being handled becomes the nested cause. The
    // thrown object still derives from TKvLineRefusal, so it can be caught by that type.
    std::throw_with_nested(TKvLineRefusal(std::move(Message), Error));
  }
}

std::optional<TKvLineRefusal> FindLineRefusal(const std::exception& E) {
  // The outermost refusal wins. What is returned is a copy holding the message and error record,
  // without the causes nested beneath it.
  if (const auto* Refusal = dynamic_cast<const TKvLineRefusal*>(&E))
    return *Refusal;
  try {
    // Does nothing when E has no nested cause, and the search then ends with no result. A cause
    // not derived from std::exception ends it too.
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    return FindLineRefusal(Cause);
  } catch (...) {
  }
  return std::nullopt;
}

namespace {

[[noreturn]] void RaiseNotUnderstood(const std::string& Body) {
  throw Exception(u"the reply is not understood: " + Utf8ToUtf16(Body));
}

/// The count J holds under Key: a whole number of no sign that int64_t holds. A negative one, or one
/// past that, would be shown as a count it is not.
std::optional<int64_t> Count(const nlohmann::json& J, const char* Key) {
  const auto It = J.find(Key);
  // The parser stores whole numbers without a sign as unsigned, so -1, 5.0 and "5" are all
  // refused. The range test must precede the cast to int64_t.
  if (It == J.end() || !It->is_number_unsigned() || It->get<uint64_t>() > uint64_t(INT64_MAX))
    return std::nullopt;
  return static_cast<int64_t>(It->get<uint64_t>());
}

} // namespace

TKvMessageQuota ReadMessageQuota(const std::string& Body) {
  const nlohmann::json J = nlohmann::json::parse(Body, nullptr, false);
  // The order of these tests matters: indexing a constant object with an absent key is undefined,
  // so contains comes first. Malformed JSON leaves Type empty and is rejected below.
  const std::string Type =
      J.is_object() && J.contains("type") && J["type"].is_string() ? J["type"].get<std::string>() : "";
  if (Type == "none")
    return {false, 0};
  // Any type other than "limited" gives no value here, and so raises just as a missing or unusable
  // count does.
  const std::optional<int64_t> Value = Type == "limited" ? Count(J, "value") : std::nullopt;
  if (!Value)
    RaiseNotUnderstood(Body);
  return {true, *Value};
}

int64_t ReadQuotaConsumption(const std::string& Body) {
  const nlohmann::json J = nlohmann::json::parse(Body, nullptr, false);
  const std::optional<int64_t> Used = J.is_object() ? Count(J, "totalUsage") : std::nullopt;
  if (!Used)
    RaiseNotUnderstood(Body);
  return *Used;
}

// Status 429 also answers requests that come too fast, so the message text, compared without
// regard to case, has to tell the two apart.
bool IsMonthlyLimitReached(const TKvLineError& Error) {
  return Error.StatusCode == 429 && LowerCase(Error.Message).find(u"monthly limit") != std::u16string::npos;
}

} // namespace kv
