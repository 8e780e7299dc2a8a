// KvSysUtils (no underscore): the scrambler that disguises the access token in the token store.
#pragma once

#include <string>
#include <string_view>

namespace kv {

/// The 5-bit mask combined with the low five bits of each character. Chosen so that no character a
/// token can hold ([A-Za-z0-9_-]) turns into a blank, a control character (DEL included) or a
/// quotation mark, which the store's reader would strip.
inline constexpr unsigned ScrambleMask = 0x03;

/// For each code unit keeps the top three bits of its low byte and flips the low five by the mask.
/// Applying it twice restores every text of characters up to U+00FF; higher characters lose
/// their high byte. The result has the length of Text.
std::u16string ScrambleText(std::u16string_view Text);

} // namespace kv
