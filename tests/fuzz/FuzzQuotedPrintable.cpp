// Quoted-printable text parts: whatever bytes go in, the output obeys the line rules and decodes,
// by a decoder of its own, to the same text with its line breaks as CR LF.
#include "KvWireForm.h"
#include "StrictDecoders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::string Encoded = kv::QuotedPrintable(In);
  const auto Decoded = kvfuzz::DecodeQuotedPrintable(Encoded);
  if (!Decoded || *Decoded != kvfuzz::NormalizedLines(In))
    std::abort();
  return 0;
}
