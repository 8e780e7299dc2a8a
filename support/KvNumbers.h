// Whole numbers read from text that a person or a server wrote: one rule for every such number, so
// that " 5", "+5", "5s" or "0x5" are refused alike wherever a number is read.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kv {

/// The whole of S as a decimal number from Min to Max; nothing when S is empty, holds anything but
/// the digits (a "-" in front for a negative one), or the number is out of range or of T's range.
template <std::integral T> std::optional<T> ParseWholeNumber(std::string_view S, T Min, T Max) {
  T Value{};
  const char* const End = S.data() + S.size();
  const auto [Stop, Error] = std::from_chars(S.data(), End, Value, 10);
  if (S.empty() || Error != std::errc() || Stop != End || Value < Min || Value > Max)
    return std::nullopt;
  return Value;
}

} // namespace kv
