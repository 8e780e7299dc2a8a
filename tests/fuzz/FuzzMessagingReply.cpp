// The Messaging API's replies: an error body with its message and details and the request id of
// the reply's headers, and the bodies of the quota and consumption endpoints. An error reply of any
// body is read without raising, and raises as a refusal whose causes are its lines; a quota body
// gives an allowance of no negative number or is refused with the one documented exception.
//
// Input: the reply's header lines, an empty line, the body (as the reply text arrives: UTF-8).
#include "KV_MessagingReply.h"
#include "KvText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace {

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

/// The lines an exception holds: its message, then its nested causes, each in the one before.
size_t CauseCount(const std::exception& E) {
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    return 1 + CauseCount(Cause);
  }
  return 0;
}

void CheckError(const kv::TStringList& Header, std::u16string_view Body) {
  const kv::TKvLineError Error = kv::ReadLineError(400, u"Bad Request", Header, Body);
  Check(Error.StatusCode == 400 && Error.StatusText == u"Bad Request");
  for (const auto& Detail : Error.Details)
    Check(!Detail.empty());
  Check(Error.RequestId == kv::Trim(Error.RequestId));
  try {
    kv::RaiseLineRefusal(u"the service answered 400 Bad Request", Error);
  } catch (const kv::TKvLineRefusal& Refusal) {
    Check(CauseCount(Refusal) == (Error.Message.empty() ? 0 : 1) + Error.Details.size());
    const auto Found = kv::FindLineRefusal(Refusal);
    Check(Found && Found->Error().Details == Error.Details && Found->Error().Message == Error.Message);
    return;
  }
  std::abort(); // it always raises
}

/// A quota body gives numbers of no sign, or raises kv::Exception and nothing else.
void CheckQuota(const std::string& Body) {
  try {
    const kv::TKvMessageQuota Quota = kv::ReadMessageQuota(Body);
    Check(Quota.Value >= 0 && (Quota.Limited || Quota.Value == 0));
  } catch (const kv::Exception& E) {
    Check(typeid(E) == typeid(kv::Exception) && !E.Message().empty());
  }
  try {
    Check(kv::ReadQuotaConsumption(Body) >= 0);
  } catch (const kv::Exception& E) {
    Check(typeid(E) == typeid(kv::Exception) && !E.Message().empty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const size_t Split = In.find("\n\n");
  const std::string_view Head = Split == std::string_view::npos ? std::string_view() : In.substr(0, Split);
  const std::string Body(Split == std::string_view::npos ? In : In.substr(Split + 2));
  kv::TStringList Header;
  for (size_t Start = 0; Start < Head.size();) {
    const size_t End = std::min(Head.find('\n', Start), Head.size());
    Header.Add(kv::Utf8ToUtf16(Head.substr(Start, End - Start)));
    Start = End + 1;
  }
  CheckError(Header, kv::Utf8ToUtf16(Body));
  CheckQuota(Body);
  return 0;
}
