// The request body encoders: form fields in a form-encoded body and in a multipart body, and the
// header words of part names. Each body is taken apart by a parser and decoders of our own, and
// must give back exactly the fields that went in.
#include "KvRest.h"
#include "KvWireForm.h"
#include "StrictDecoders.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

namespace {

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

/// A name as the fuzzer chose it: either widened bytes (codes 0 to 255) or free UTF-16 code units.
std::u16string TextFrom(FuzzedDataProvider& In, bool Wide) {
  const std::string Bytes = In.ConsumeRandomLengthString(200);
  if (!Wide)
    return kv::BytesToChars(Bytes);
  std::u16string Out;
  for (size_t I = 0; I + 1 < Bytes.size(); I += 2)
    Out += static_cast<char16_t>(static_cast<unsigned char>(Bytes[I]) |
                                 (static_cast<unsigned char>(Bytes[I + 1]) << 8));
  return Out;
}

/// The bytes a value stands for: a character up to 255 is its own byte (the widened form), any
/// other one its UTF-8 (an unpaired surrogate as U+FFFD).
std::string BytesOf(std::u16string_view Value) {
  std::string Out;
  size_t Start = 0;
  for (size_t I = 0; I <= Value.size(); ++I) {
    if (I < Value.size() && Value[I] > 0xFF)
      continue;
    Out += kvfuzz::Utf8Of(Value.substr(Start, I - Start));
    if (I < Value.size())
      Out += static_cast<char>(Value[I]);
    Start = I + 1;
  }
  return Out;
}

void CheckFormBody(const std::vector<kv::TRESTRequestParameter>& Params) {
  const std::string Body = kv::FormBody(Params);
  std::vector<const kv::TRESTRequestParameter*> Fields;
  for (const auto& P : Params)
    if (P.Kind == kv::pkGETorPOST)
      Fields.push_back(&P);
  size_t Pos = 0;
  for (size_t K = 0; K < Fields.size(); ++K) {
    const size_t End = K + 1 < Fields.size() ? Body.find('&', Pos) : Body.size();
    Check(End != std::string::npos);
    const std::string_view Pair = std::string_view(Body).substr(Pos, End - Pos);
    const size_t Eq = Pair.find('=');
    Check(Eq != std::string_view::npos);
    const auto Name = kvfuzz::DecodePercent(Pair.substr(0, Eq));
    const auto Value = kvfuzz::DecodePercent(Pair.substr(Eq + 1));
    Check(Name && *Name == BytesOf(Fields[K]->Name));
    Check(Value && *Value == BytesOf(Fields[K]->Value));
    Pos = End + 1;
  }
  Check(Fields.empty() ? Body.empty() : Pos == Body.size() + 1);
}

void CheckMultipartBody(const std::vector<kv::TRESTRequestParameter>& Params) {
  std::tm When{};
  When.tm_year = 124, When.tm_mon = 0, When.tm_mday = 2, When.tm_hour = 12, When.tm_min = 34,
  When.tm_sec = 56;
  const std::string Boundary = kv::MultipartBoundary(When, 789);
  kv::TMultipartBody Multipart(Params, Boundary);
  std::string Body;
  char Piece[kv::TBodySource::MaxPiece];
  for (size_t N; (N = Multipart.Read(Piece, sizeof Piece)) > 0;)
    Body.append(Piece, N);
  Check(Body.size() == Multipart.Size());

  const std::string Delimiter = "--" + Boundary;
  // A delimiter is one only at the start of the body or of a line.
  auto NextDelimiter = [&](size_t From) {
    for (size_t P = Body.find(Delimiter, From); P != std::string::npos; P = Body.find(Delimiter, P + 1))
      if (P == 0 || (P >= 2 && Body.compare(P - 2, 2, "\r\n") == 0))
        return P;
    return std::string::npos;
  };

  size_t Pos = NextDelimiter(0);
  Check(Pos == 0);
  for (const auto& P : Params) {
    if (P.Kind != kv::pkGETorPOST)
      continue;
    Check(Body.compare(Pos, Delimiter.size() + 2, Delimiter + "\r\n") == 0);
    Pos += Delimiter.size() + 2;
    const size_t HeadEnd = Body.find("\r\n\r\n", Pos);
    Check(HeadEnd != std::string::npos);
    const std::string_view Head = std::string_view(Body).substr(Pos, HeadEnd + 2 - Pos);
    constexpr std::string_view Disposition = "Content-Disposition: form-data; name=\"";
    constexpr std::string_view Rest = "\"\r\nContent-Type: text/plain\r\n"
                                      "Content-Transfer-Encoding: quoted-printable\r\n";
    Check(Head.starts_with(Disposition) && Head.ends_with(Rest));
    const auto Name = kvfuzz::DecodeHeaderWord(
        Head.substr(Disposition.size(), Head.size() - Disposition.size() - Rest.size()));
    Check(Name && *Name == kvfuzz::Utf8Of(P.Name));

    const size_t DataStart = HeadEnd + 4;
    const size_t Next = NextDelimiter(DataStart);
    Check(Next != std::string::npos);
    const auto Value =
        kvfuzz::DecodeQuotedPrintable(std::string_view(Body).substr(DataStart, Next - DataStart));
    Check(Value && *Value == kvfuzz::NormalizedLines(BytesOf(P.Value)));
    Pos = Next;
  }
  Check(Body.compare(Pos, std::string::npos, Delimiter + "--\r\n") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  std::vector<kv::TRESTRequestParameter> Params;
  while (In.remaining_bytes() > 0 && Params.size() < 8) {
    kv::TRESTRequestParameter P;
    P.Kind = In.ConsumeBool() ? kv::pkGETorPOST : kv::pkHTTPHEADER; // headers are never in a body
    P.Name = TextFrom(In, In.ConsumeBool());
    P.Value = TextFrom(In, In.ConsumeBool());
    Params.push_back(std::move(P));
  }
  CheckFormBody(Params);
  CheckMultipartBody(Params);
  for (const auto& P : Params) {
    const auto Word = kvfuzz::DecodeHeaderWord(kv::HeaderWord(P.Name));
    Check(Word && *Word == kvfuzz::Utf8Of(P.Name));
  }
  return 0;
}
