// kvnotify's command line: any list of arguments gives the options of one command (or the help or
// the version), every value within the range the table gives it, or exactly one usage error, raised
// as TUsageError and nothing else.
//
// Input: the arguments, each ended by a NUL byte (the last one by the end of the input).
#include "KvCliOptions.h"
#include "KvDelivery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

void CheckArguments(const kvcli::TCliArguments& A) {
  if (A.Help) {
    Check(A.Command.empty() || kvcli::FindCommand(A.Command));
    return;
  }
  if (A.Command.empty()) {
    Check(A.Version);
    return;
  }
  Check(kvcli::FindCommand(A.Command) != nullptr);
  Check(A.Retries >= 0 && A.Retries <= 9 && A.MaxWait >= 0 && A.MaxWait <= 9999);
  Check(A.StickerPackageId >= 0 && A.StickerId >= 0);
  Check(!A.Transport.Timeout || (*A.Transport.Timeout >= 1 && *A.Transport.Timeout <= 366UL * 24 * 60 * 60));
  if (A.Command == "push")
    Check(!A.To.empty() || A.ToFile);
  else
    Check(A.To.empty() && !A.ToFile);
  if (A.Command == "push" || A.Command == "broadcast")
    Check(A.Thumbnail.empty() == A.Fullsize.empty());
  // An id is of the outbox's form, or the command line was refused.
  if (A.Command == "requeue")
    Check(kv::TOutbox::IsId(A.Id));
  if (A.Drop)
    Check(kv::TOutbox::IsId(*A.Drop));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<std::string> Args;
  std::string_view In(reinterpret_cast<const char*>(Data), Size);
  while (!In.empty()) {
    const size_t End = In.find('\0');
    Args.emplace_back(In.substr(0, End));
    In = End == std::string_view::npos ? std::string_view() : In.substr(End + 1);
  }
  kvcli::TCliArguments A;
  try {
    A = kvcli::ParseCommandLine(Args);
  } catch (const kvcli::TUsageError& E) {
    Check(!E.Message.empty());
    Check(E.Command.empty() || kvcli::FindCommand(E.Command));
    const std::string Text = kvcli::UsageErrorText(E);
    Check(Text.starts_with("kvnotify") && Text.find(E.Message) != std::string::npos);
    return 0;
  }
  CheckArguments(A);
  // The same command line reads the same way again.
  Check(kvcli::ParseCommandLine(Args) == A);
  return 0;
}
