// The date form servers write in HTTP headers (Retry-After, Date): "Wed, 21 Oct 2015 07:28:00 GMT".
#pragma once

#include <ctime>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

/// Seconds since 1970 of an HTTP date in its one current form (IMF-fixdate, always GMT); nothing for
/// anything else. Its day and month names are English in any locale: the desktop program runs in
/// the user's, and strptime alone would read "Wed" and "Oct" in that language.
inline std::optional<long long> ParseHttpDate(std::string_view S) {
  static const locale_t Posix = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  tm Date{};
  const std::string Text(S);
  const char* const End = ::strptime_l(Text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Date, Posix);
  if (!End || *End)
    return std::nullopt;
  return static_cast<long long>(::timegm(&Date));
}

} // namespace kv
