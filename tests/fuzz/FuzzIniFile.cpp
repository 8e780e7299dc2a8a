// The INI store's text form: any bytes read without fault; a value the writer accepts reads back
// exactly, and what other sections hold does not change.
#include "KvIniFile.h"
#include "KvText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The first byte says how long the value is; it is taken from the end; the rest is the file.
  if (Size == 0)
    return 0;
  const size_t ValueSize = std::min<size_t>(Data[0] % 40, Size - 1);
  const std::string_view Content(reinterpret_cast<const char*>(Data) + 1, Size - 1 - ValueSize);
  const std::u16string Value =
      kv::BytesToChars(std::string_view(reinterpret_cast<const char*>(Data) + Size - ValueSize, ValueSize));

  const auto Before = kv::ReadIniValue(Content, u"Authen", u"Access_Token");
  if (Before && Before->size() > kv::IniMaxValueLength)
    std::abort();
  const auto Other = kv::ReadIniValue(Content, u"Other", u"Key");

  const auto After = kv::WriteIniValue(Content, u"Authen", u"Access_Token", Value);
  const bool Storable = Value.find_first_of(std::u16string_view(u"\r\n\0", 3)) == std::u16string::npos;
  if (After.has_value() != Storable)
    std::abort();
  if (!After)
    return 0;
  if (kv::ReadIniValue(*After, u"Authen", u"Access_Token") != Value)
    std::abort();
  if (kv::ReadIniValue(*After, u"Other", u"Key") != Other)
    std::abort();
  // Writing the same value again changes nothing.
  if (kv::WriteIniValue(*After, u"Authen", u"Access_Token", Value) != After)
    std::abort();
  return 0;
}
