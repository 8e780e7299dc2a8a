// The waits a reply asks for: Retry-After in seconds and as an HTTP date, on a reply or carried by a
// server error's failure, and the rate-limit headers. Whatever the headers say, a wait is never
// negative and never longer than the longest number of seconds the reader takes.
//
// Input: the current time (seconds since 1970) on the first line, the reply's status on the second,
// its header lines after them.
#include "KvCourier.h"
#include "KvNumbers.h"
#include "KvWireForm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// The longest wait a header can ask for: a whole number of at most 12 digits.
constexpr long long MaxWait = 999'999'999'999LL;

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

std::vector<std::string> Lines(std::string_view Text) {
  std::vector<std::string> Out;
  while (!Text.empty()) {
    const size_t End = Text.find('\n');
    Out.emplace_back(Text.substr(0, End));
    Text = End == std::string_view::npos ? std::string_view() : Text.substr(End + 1);
  }
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<std::string> Header = Lines(std::string_view(reinterpret_cast<const char*>(Data), Size));
  if (Header.size() < 2)
    return 0;
  // A clock from 1970 to 2100.
  const long long Now =
      kv::ParseWholeNumber<long long>(Header[0], 0, 4'102'444'800LL).value_or(1'700'000'000LL);
  const int Status = kv::ParseWholeNumber<int>(Header[1], 100, 599).value_or(200);
  Header.erase(Header.begin(), Header.begin() + 2);

  // A reply of 500 or above raises: its Retry-After (seconds, or a date counted from Now) travels
  // with the failure as seconds, and the attempt has no header lines of its own. Any other reply's
  // lines are shaped as the component hands them on.
  const bool Raised = Status >= 500;
  const int Carried = Raised ? kv::RetryAfterSeconds(kv::HeaderValue(Header, "Retry-After"), Now) : -1;
  Check(Carried >= -1 && Carried <= 999'999'999);
  const kv::TStringList Shaped = Raised ? kv::TStringList() : kv::ShapeHeaderLines(Header);

  const std::optional<long long> Wait = kv::AskedWait(Shaped, Carried, Now);
  if (!Wait)
    return 0;
  Check(*Wait >= 0 && *Wait <= MaxWait);
  if (Carried >= 0)
    Check(*Wait == Carried);
  return 0;
}
