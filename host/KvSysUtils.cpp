/*
 * Masks text reversibly, one code unit at a time.
 */
#include "KvSysUtils.h"

namespace kv {

std::u16string ScrambleText(std::u16string_view Text) {
  std::u16string Out(Text.size(), u'\0');
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned B = Text[I] & 0xFFu;
    // 'a' (0x61) becomes 'b' (0x62), and 'b' becomes 'a'.
    Out[I] = static_cast<char16_t>((B & 0xE0u) | ((B & 0x1Fu) ^ ScrambleMask));
  }
  return Out;
}

} // namespace kv
