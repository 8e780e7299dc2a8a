#include "KvReplyText.h"

#include "KvClasses.h"
#include "KvText.h"
#include "KvWireForm.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <sys/mman.h>
#include <zlib.h>

namespace kv {

// ---------------------------------------------------------------------------------------------
// Character sets

namespace {

bool IsUtf8Name(std::string_view Charset) {
  return Charset.empty() || SameBytesText(Charset, "utf-8") || SameBytesText(Charset, "utf8");
}

/// Where the last character of Bytes starts when Bytes ends before that character's bytes do (a
/// lead byte followed by fewer continuation bytes than it announces); Bytes.size() otherwise. Only
/// such a tail can decode otherwise once the next piece is there.
size_t Utf8CutOff(std::string_view Bytes) {
  const size_t Size = Bytes.size();
  for (size_t Back = 1; Back <= 3 && Back <= Size; ++Back) {
    const auto B = static_cast<unsigned char>(Bytes[Size - Back]);
    if ((B & 0xC0) == 0x80)
      continue; // a continuation byte: its lead is further back
    const size_t Length = B >= 0xC2 && B <= 0xDF   ? 2
                          : B >= 0xE0 && B <= 0xEF ? 3
                          : B >= 0xF0 && B <= 0xF4 ? 4
                                                   : 1;
    return Back < Length ? Size - Back : Size;
  }
  return Size;
}

} // namespace

struct TTextDecoder::TIconv {
  iconv_t Cd;
  ~TIconv() { iconv_close(Cd); }

  /// Converts In into Out; Final when no more input follows. Returns how many bytes at the end of In
  /// were kept back as the start of a character that the next piece completes.
  size_t Convert(std::string_view In, std::u16string& Out, bool Final) {
    char16_t Buffer[4096];
    char* Next = const_cast<char*>(In.data());
    size_t Left = In.size();
    auto Flush = [&](char* OutPtr) {
      Out.append(Buffer, static_cast<size_t>(reinterpret_cast<char16_t*>(OutPtr) - Buffer));
    };
    while (Left > 0) {
      char* OutPtr = reinterpret_cast<char*>(Buffer);
      size_t OutLeft = sizeof Buffer;
      const size_t R = iconv(Cd, &Next, &Left, &OutPtr, &OutLeft);
      const int Error = errno;
      Flush(OutPtr);
      if (R != static_cast<size_t>(-1) || Error == E2BIG)
        continue;
      if (Error == EINVAL && !Final)
        return Left; // an incomplete character at the end: the next piece may complete it
      // EILSEQ: a byte that is not valid here; EINVAL at the very end: a character cut short.
      Out += u'\uFFFD';
      if (Error == EINVAL)
        return 0; // what is left is dropped, as is the shift state
      ++Next;
      --Left;
    }
    if (Final) {
      // Ends a stateful encoding (a shift sequence back to the initial state).
      char* OutPtr = reinterpret_cast<char*>(Buffer);
      size_t OutLeft = sizeof Buffer;
      iconv(Cd, nullptr, nullptr, &OutPtr, &OutLeft);
      Flush(OutPtr);
    }
    return 0;
  }
};

TTextDecoder::TTextDecoder(std::string_view Charset) {
  if (IsUtf8Name(Charset))
    return;
  const char* Target = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
  const std::string From(Charset);
  const iconv_t Cd = iconv_open(Target, From.c_str());
  if (Cd != reinterpret_cast<iconv_t>(-1)) // else a character set we do not know: UTF-8 is the likeliest
    FIconv.reset(new TIconv{Cd});
}

TTextDecoder::~TTextDecoder() = default;

void TTextDecoder::Feed(std::string_view Bytes, std::u16string& Out) {
  if (Bytes.empty())
    return;
  std::string_view In = Bytes;
  if (!FPending.empty()) {
    FPending.append(Bytes);
    In = FPending;
  }
  size_t Kept;
  if (FIconv) {
    Kept = FIconv->Convert(In, Out, false);
  } else {
    const size_t Cut = Utf8CutOff(In);
    AppendUtf8AsUtf16(Out, In.substr(0, Cut));
    Kept = In.size() - Cut;
  }
  std::string Rest(In.substr(In.size() - Kept));
  FPending = std::move(Rest);
}

void TTextDecoder::Finish(std::u16string& Out) {
  if (FIconv)
    FIconv->Convert(FPending, Out, true);
  else
    AppendUtf8AsUtf16(Out, FPending);
  FPending.clear();
}

std::u16string DecodeText(std::string_view Bytes, std::string_view Charset) {
  TTextDecoder Decoder(Charset);
  std::u16string Out;
  Decoder.Feed(Bytes, Out);
  Decoder.Finish(Out);
  return Out;
}

// ---------------------------------------------------------------------------------------------
// gzip

struct TGunzipStream::TZ {
  z_stream Z{};
  bool Ready = false;
  ~TZ() {
    if (Ready)
      inflateEnd(&Z);
  }
};

TGunzipStream::TGunzipStream(size_t Limit, bool Raising)
    : FZ(std::make_unique<TZ>()), FLimit(Limit), FRaising(Raising) {
  FZ->Ready = inflateInit2(&FZ->Z, 16 + MAX_WBITS) == Z_OK;
  if (!FZ->Ready)
    Stop(u"The reply body cannot be inflated");
}

TGunzipStream::~TGunzipStream() = default;

void TGunzipStream::Stop(std::u16string Why) {
  if (FFault.empty())
    FFault = std::move(Why);
}

void TGunzipStream::FeedTo(std::string_view Bytes, TPieceSink Sink, void* SinkData) {
  if (Bytes.empty() || !FFault.empty())
    return;
  z_stream& Z = FZ->Z;
  FStarted = true;
  if (FMemberEnd && inflateReset(&Z) != Z_OK) // another gzip member follows
    return Stop(u"The reply body is not valid gzip data");
  FMemberEnd = false;
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
  Z.avail_in = static_cast<uInt>(Bytes.size());
  char Buffer[16384];
  for (;;) {
    Z.next_out = reinterpret_cast<Bytef*>(Buffer);
    Z.avail_out = sizeof Buffer;
    const int R = inflate(&Z, Z_NO_FLUSH);
    const size_t Got = sizeof Buffer - Z.avail_out;
    if (Got > FLimit - FInflated) {
      Sink(SinkData, std::string_view(Buffer, FLimit - FInflated));
      FInflated = FLimit;
      FOverLimit = true;
      return Stop(u"The reply body inflates to more than " + SizeText(FLimit) +
                  (FRaising ? u" and was refused" : u" and was cut there"));
    }
    FInflated += Got;
    if (Got > 0)
      Sink(SinkData, std::string_view(Buffer, Got));
    if (R == Z_STREAM_END) {
      if (Z.avail_in == 0) {
        FMemberEnd = true;
        return;
      }
      if (inflateReset(&Z) != Z_OK)
        return Stop(u"The reply body is not valid gzip data");
      continue;
    }
    if (R == Z_BUF_ERROR && Z.avail_in == 0)
      return; // all taken in: the next piece goes on
    if (R != Z_OK)
      return Stop(u"The reply body is not valid gzip data");
    if (Z.avail_in == 0 && Z.avail_out != 0)
      return; // all taken in and given out
  }
}

void TGunzipStream::Finish() {
  if (FStarted && !FMemberEnd)
    Stop(u"The reply body is not valid gzip data"); // the data ends inside a member
}

std::string Gunzip(std::string_view Bytes, size_t Limit, std::u16string* Fault) {
  std::string Out;
  TGunzipStream Stream(Limit, Fault == nullptr);
  Stream.Feed(Bytes, [&Out](std::string_view Piece) { Out.append(Piece); });
  Stream.Finish();
  if (!Stream.Fault().empty()) {
    if (!Fault)
      throw Exception(Stream.Fault());
    *Fault = Stream.Fault();
  }
  return Out;
}

// ---------------------------------------------------------------------------------------------
// The reply

namespace {

/// Asks for huge pages under the room of a large text: it is written once, front to back, and a
/// fault per 2 MiB instead of per 4 KiB takes a good part of the time of a reply of tens of MiB off.
/// Room that is never written stays unmapped either way.
void PreferHugePages(std::u16string& Text) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t Huge = 2 * 1024 * 1024;
  const auto Start = reinterpret_cast<uintptr_t>(Text.data());
  const uintptr_t End = Start + Text.capacity() * sizeof(char16_t);
  const uintptr_t From = (Start + Huge - 1) & ~(Huge - 1);
  if (End > From + Huge)
    ::madvise(reinterpret_cast<void*>(From), (End - From) & ~(Huge - 1), MADV_HUGEPAGE); // a hint only
#else
  (void)Text;
#endif
}

bool IsBinaryReply(int StatusCode, const std::string& ContentType, const std::string& Charset) {
  if (StatusCode >= 300 || !Charset.empty())
    return false;
  const std::string Media = MediaTypeOf(ContentType);
  for (const std::string_view Binary : {"image", "video", "audio", "application/pdf", "application/zip"})
    if (Media.starts_with(Binary))
      return true;
  return false;
}

} // namespace

TReplyTextDecoder::TReplyTextDecoder(int StatusCode, const std::vector<std::string>& HeaderLines,
                                     bool Raising, size_t SizeHint)
    : FRaising(Raising), FDecoder(CharsetOf(HeaderValue(HeaderLines, "Content-Type"))) {
  const std::string ContentType = HeaderValue(HeaderLines, "Content-Type");
  FSkip = IsBinaryReply(StatusCode, ContentType, CharsetOf(ContentType));
  if (FSkip)
    return;
  if (SameBytesText(HeaderValue(HeaderLines, "Content-Encoding"), "gzip")) {
    FGunzip = std::make_unique<TGunzipStream>(MaxInflatedBodyBytes, Raising);
  } else if (SizeHint > 0) {
    // No character takes more UTF-16 units than bytes, so the text never needs more room than this;
    // room that an encoding of two or more bytes per character leaves unused is never touched.
    FText.reserve(std::min(SizeHint, MaxReplyBodyBytes));
    PreferHugePages(FText);
  }
}

TReplyTextDecoder::~TReplyTextDecoder() = default;

void TReplyTextDecoder::Feed(std::string_view Bytes) {
  if (FSkip)
    return;
  if (FGunzip)
    FGunzip->Feed(Bytes, [this](std::string_view Piece) { FDecoder.Feed(Piece, FText); });
  else
    FDecoder.Feed(Bytes, FText);
}

void TReplyTextDecoder::Finish() {
  if (FSkip)
    return;
  if (FGunzip) {
    FGunzip->Finish();
    if (FRaising && !FGunzip->Fault().empty())
      throw Exception(FGunzip->Fault());
  }
  FDecoder.Finish(FText);
}

const std::u16string& TReplyTextDecoder::Fault() const {
  static const std::u16string None;
  return FGunzip ? FGunzip->Fault() : None;
}

bool TReplyTextDecoder::OverLimit() const {
  return FGunzip && FGunzip->OverLimit();
}

std::u16string ShapeContent(int StatusCode, const std::vector<std::string>& HeaderLines,
                            std::string_view Body, std::u16string* Warning) {
  TReplyTextDecoder Decoder(StatusCode, HeaderLines, Warning == nullptr, Body.size());
  Decoder.Feed(Body);
  Decoder.Finish();
  if (Warning && !Decoder.Fault().empty())
    *Warning = Decoder.Fault();
  return std::move(Decoder.Text());
}

} // namespace kv
