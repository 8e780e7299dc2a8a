// The string list's text form: setting from any text never fails, and the text form read back
// splits into the same items again.
#include "KvText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::u16string In(Size / 2, u'\0');
  for (size_t I = 0; I < In.size(); ++I)
    In[I] = static_cast<char16_t>(Data[2 * I] | (Data[2 * I + 1] << 8));
  kv::TStringList L;
  L.SetText(In);
  for (const auto& Item : L)
    for (char16_t C : Item)
      if (C == u'\r' || C == u'\n' || C == u'\0')
        std::abort(); // items never hold a line break or a NUL
  kv::TStringList Again;
  Again.SetText(L.Text());
  if (!(Again == L))
    std::abort();
  return 0;
}
