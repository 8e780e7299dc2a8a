/*
 * Filters text on its way to standard output or standard error: control characters are spelled out
 * when the descriptor is a terminal, and bytes pass through untouched otherwise.
 */
#include "KvTerminalText.h"

#include <iostream>
#include <unistd.h>

namespace kvcli {

namespace {

void AppendEscape(std::string& Out, unsigned Code) {
  static constexpr char Digits[] = "0123456789abcdef";
  Out += "\\x";
  Out += Digits[(Code >> 4) & 0xF];
  Out += Digits[Code & 0xF];
}

} // namespace

std::string VisibleControls(std::string_view Utf8) {
  std::string Out;
  Out.reserve(Utf8.size());
  for (std::size_t I = 0; I < Utf8.size(); ++I) {
    // Taken unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20.
    const auto B = static_cast<unsigned char>(Utf8[I]);
    if ((B < 0x20 && B != '\t' && B != '\n') || B == 0x7F) {
      AppendEscape(Out, B);
    } else if (B == 0xC2 && I + 1 < Utf8.size() && static_cast<unsigned char>(Utf8[I + 1]) >= 0x80 &&
               static_cast<unsigned char>(Utf8[I + 1]) <= 0x9F) {
      AppendEscape(Out, static_cast<unsigned char>(Utf8[++I])); // U+0080..U+009F is C2 80..C2 9F
    } else {
      Out += static_cast<char>(B);
    }
  }
  return Out;
}

void WriteText(int Fd, std::string_view Utf8) {
  std::ostream& Out = Fd == STDERR_FILENO ? std::cerr : std::cout;
  if (::isatty(Fd))
    Out << VisibleControls(Utf8);
  else
    Out << Utf8;
}

} // namespace kvcli
