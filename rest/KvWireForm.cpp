/*
 * Turns request parameters into the bytes of a request body, and picks a reply's header lines
 * apart. A form body joins percent-encoded pairs into one string, while a multipart body is laid
 * out once as a list of memory and file segments and then handed out piece by piece through a
 * cursor, so files are streamed and not loaded. Both take their values through the same
 * character-to-byte rule. On the reply side, raw lines are merged by name into "name=value"
 * strings, or searched for a single value that small parsers then split further. Apart from the
 * body objects, which keep a read position, the functions hold no state between calls.
 */
#include "KvWireForm.h"

#include "KvFiles.h"
#include "KvHttpDate.h"
#include "KvNumbers.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iconv.h>
#include <sys/stat.h>
#include <algorithm>
#include <unordered_map>
#include <zlib.h>

namespace kv {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// The quoted-printable escape: an equals sign itself, byte 0x3D, comes out as "=3D".
void AppendHex(std::string& Out, unsigned char Byte) {
  Out += '=';
  Out += HexDigits[Byte >> 4];
  Out += HexDigits[Byte & 0x0F];
}

// Plain ranges keep the answer independent of the process locale, as isalnum would not. "~" is
// outside the set, so it is sent as "%7E".
bool IsUnreserved(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
         C == '_';
}

// Three bytes become four characters of six bits each. A remainder is padded with zero bits and
// "=" to a full group: "Ma" gives "TWE=" and "M" gives "TQ==". The casts to unsigned char matter,
// since a negative char would smear its sign over the higher bits.
std::string Base64(std::string_view Bytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  size_t I = 0;
  for (; I + 3 <= Bytes.size(); I += 3) {
    const unsigned V = (static_cast<unsigned char>(Bytes[I]) << 16) |
                       (static_cast<unsigned char>(Bytes[I + 1]) << 8) |
                       static_cast<unsigned char>(Bytes[I + 2]);
    Out += Alphabet[(V >> 18) & 63];
    Out += Alphabet[(V >> 12) & 63];
    Out += Alphabet[(V >> 6) & 63];
    Out += Alphabet[V & 63];
  }
  const size_t Rest = Bytes.size() - I;
  if (Rest > 0) {
    unsigned V = static_cast<unsigned char>(Bytes[I]) << 16;
    if (Rest == 2)
      V |= static_cast<unsigned char>(Bytes[I + 1]) << 8;
    Out += Alphabet[(V >> 18) & 63];
    Out += Alphabet[(V >> 12) & 63];
    Out += Rest == 2 ? Alphabet[(V >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Request side

std::string ValueBytes(std::u16string_view Value) {
  // Characters up to 0xFF become that one byte and the others become UTF-8, so the result can mix
  // both: "é€" gives E9 and then E2 82 AC. Reading the output as plain UTF-8 is therefore not
  // valid in general.
  std::string Out;
  Out.reserve(Value.size());
  for (size_t I = 0; I < Value.size(); ++I) {
    const char16_t C = Value[I];
    if (C <= 0xFF) {
      Out += static_cast<char>(C);
      continue;
    }
    size_t Length = 1;
    // A surrogate pair has to be converted as a unit, since neither half is a character by itself;
    // the index then skips the second half.
    if (IsHighSurrogate(C) && I + 1 < Value.size() && IsLowSurrogate(Value[I + 1]))
      Length = 2;
    Out += Utf16ToUtf8(Value.substr(I, Length));
    I += Length - 1;
  }
  return Out;
}

std::string PercentEncode(std::u16string_view Value) {
  // Works on the bytes from ValueBytes, so "é" becomes "%E9" and "€" becomes "%E2%82%AC". A space
  // becomes "%20", not "+".
  std::string Out;
  for (const char Ch : ValueBytes(Value)) {
    const auto C = static_cast<unsigned char>(Ch);
    if (IsUnreserved(C)) {
      Out += Ch;
    } else {
      Out += '%';
      Out += HexDigits[C >> 4];
      Out += HexDigits[C & 0x0F];
    }
  }
  return Out;
}

std::string FormBody(const std::vector<TRESTRequestParameter>& Params) {
  std::string Out;
  bool First = true;
  for (const auto& P : Params) {
    // File parameters and other kinds are left out without an error. A kept parameter with an
    // empty name and value still contributes its "=".
    if (P.Kind != pkGETorPOST)
      continue;
    if (!First)
      Out += '&';
    First = false;
    Out += PercentEncode(P.Name);
    Out += '=';
    Out += PercentEncode(P.Value);
  }
  return Out;
}

std::string QuotedPrintable(std::string_view Bytes, std::string_view Delimiter) {
  std::string Out;
  size_t LineLength = 0;
  // Takes one character or one whole escape at a time, so a soft break cannot split an escape. A
  // line stands at 69 at most before a piece of up to 3 is added, which makes 72 plus the closing
  // "=", within the 76 that quoted-printable allows.
  auto Piece = [&](std::string_view Text) {
    Out += Text;
    LineLength += Text.size();
    if (LineLength >= 70) {
      Out += "=\r\n";
      LineLength = 0;
    }
  };
  auto EncodeLine = [&](std::string_view Line) {
    for (size_t I = 0; I < Line.size(); ++I) {
      const auto C = static_cast<unsigned char>(Line[I]);
      // Decoders drop white space at the end of a line, so a final space or tab must be escaped.
      // One that falls before a soft break is already followed by "=" and can stay as it is.
      const bool Last = I + 1 == Line.size();
      std::string P;
      if (C >= 33 && C <= 126 && C != '=') {
        // LineLength is 0 after a soft break too, so this guards the start of each output line,
        // not just of each input line. A leading dot becomes "=2E", and text that starts with the
        // delimiter gets its first character escaped, so it cannot be taken for the end of the
        // part.
        if (LineLength == 0 && (C == '.' || (!Delimiter.empty() && Line.substr(I).starts_with(Delimiter))))
          AppendHex(P, C);
        else
          P += static_cast<char>(C);
      } else if ((C == ' ' || C == '\t') && !Last) {
        P += static_cast<char>(C);
      } else {
        AppendHex(P, C);
      }
      Piece(P);
    }
    Out += "\r\n";
    LineLength = 0;
  };

  size_t Start = 0;
  size_t I = 0;
  bool Any = false;
  while (I < Bytes.size()) {
    // CR, LF and CRLF each end a line and all leave as CRLF; the pair is consumed together, or it
    // would yield an extra empty line.
    if (Bytes[I] == '\r' || Bytes[I] == '\n') {
      EncodeLine(Bytes.substr(Start, I - Start));
      Any = true;
      if (Bytes[I] == '\r' && I + 1 < Bytes.size() && Bytes[I + 1] == '\n')
        ++I;
      Start = ++I;
    } else {
      ++I;
    }
  }
  // Adds the last line when no break ended it, and one empty line for empty input. The output thus
  // ends with CRLF in each case, and the multipart body relies on that to put its next delimiter
  // at a line start.
  if (Start < Bytes.size() || !Any)
    EncodeLine(Bytes.substr(Start));
  return Out;
}

std::string HeaderWord(std::u16string_view Name) {
  // Control characters, CR and LF among them, and quotes and backslashes rule out the plain form.
  // The callers here put the result between quotes in a header line, which such characters would
  // break.
  bool Plain = true;
  for (const char16_t C : Name)
    if (C < 32 || C > 126 || C == u'"' || C == u'\\')
      Plain = false;
  if (Name.find(u"=?") != std::u16string_view::npos) // would be read as the start of an encoded word
    Plain = false;
  if (Plain)
    return CharsToBytes(Name);

  // Each word is "=?UTF-8?B?" + Base64 + "?=", at most 75 characters: 60 Base64 characters, so at
  // most 45 bytes, cut only between whole UTF-8 sequences so that each word decodes on its own.
  const std::string Utf8 = Utf16ToUtf8(Name);
  constexpr size_t MaxBytes = 45;
  std::string Out;
  size_t Start = 0;
  while (Start < Utf8.size()) {
    // Steps back while the cut would fall on a UTF-8 continuation byte. With 44 ASCII letters and
    // then "é", End moves from 45 to 44 and the two bytes of "é" go into the next word.
    size_t End = std::min(Start + MaxBytes, Utf8.size());
    while (End < Utf8.size() && End > Start && (static_cast<unsigned char>(Utf8[End]) & 0xC0) == 0x80)
      --End;
    if (!Out.empty())
      Out += ' ';
    Out += "=?UTF-8?B?" + Base64(std::string_view(Utf8).substr(Start, End - Start)) + "?=";
    Start = End;
  }
  return Out;
}

std::string MultipartBoundary(const std::tm& LocalTime, int Millisecond) {
  // Eight dashes and fifteen digits make 23 characters for ordinary time fields. tm_mon counts
  // from 0, hence the 1 added.
  char Buffer[40];
  std::snprintf(Buffer, sizeof Buffer, "--------%02d%02d%02d%02d%02d%02d%03d", LocalTime.tm_mon + 1,
                LocalTime.tm_mday, LocalTime.tm_year % 100, LocalTime.tm_hour, LocalTime.tm_min,
                LocalTime.tm_sec, Millisecond % 1000);
  return Buffer;
}

std::string MultipartBoundaryNow() {
  // Seconds and milliseconds come from the same clock reading; two readings could straddle a
  // second and disagree.
  const auto Now = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  const auto Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  return MultipartBoundary(Local, static_cast<int>(Millis));
}

std::u16string BaseFileName(std::u16string_view Path) {
  const size_t Slash = Path.find_last_of(u'/');
  return std::u16string(Slash == std::u16string_view::npos ? Path : Path.substr(Slash + 1));
}

std::string MediaTypeForFile(std::u16string_view Path) {
  // The folder part is cut off first so that a dot in it does not count: "/a.png/readme" has no
  // extension and gets the general type. So does ".jpeg", as only the two extensions below are
  // known.
  const std::u16string Name = BaseFileName(Path);
  const size_t Dot = Name.find_last_of(u'.');
  const std::u16string Extension = Dot == std::u16string::npos ? u"" : Name.substr(Dot);
  if (SameText(Extension, u".jpg"))
    return "image/jpeg";
  if (SameText(Extension, u".png"))
    return "image/png";
  return "application/octet-stream";
}

size_t TMemoryBody::Read(char* Buffer, size_t Capacity) {
  // FPosition grows by no more than what is left, so the subtraction cannot wrap. Once the bytes
  // are used up, each call returns 0.
  const size_t N = std::min({Capacity, MaxPiece, FBytes.size() - FPosition});
  std::memcpy(Buffer, FBytes.data() + FPosition, N);
  FPosition += N;
  return N;
}

bool HasFileParameter(const std::vector<TRESTRequestParameter>& Params) {
  for (const auto& P : Params)
    if (P.Kind == pkFILE)
      return true;
  return false;
}

// Opens the files while the layout is built, so one that cannot be opened raises here, before Read
// has given out a byte. Adjacent in-memory text is merged: a text parameter followed by a file
// gives three segments, namely the text part with the file's headers, the file, and the closing
// delimiter.
TMultipartBody::TMultipartBody(const std::vector<TRESTRequestParameter>& Params, std::string Boundary)
    : FBoundary(std::move(Boundary)) {
  std::string Pending; // in-memory bytes not yet put into a segment
  auto FlushPending = [&] {
    if (!Pending.empty()) {
      TSegment S;
      S.Bytes = std::move(Pending);
      FSegments.push_back(std::move(S));
      // A moved-from string has an unspecified value, so it is emptied before more text is added.
      Pending.clear();
    }
  };

  for (const auto& P : Params) {
    if (P.Kind != pkGETorPOST && P.Kind != pkFILE)
      continue;
    const bool IsFile = P.Kind == pkFILE;
    Pending += "--" + FBoundary + "\r\n";
    Pending += "Content-Disposition: form-data; name=\"" + HeaderWord(P.Name) + "\"";
    if (IsFile)
      Pending += "; filename=\"" + HeaderWord(BaseFileName(P.Value)) + "\"";
    Pending += "\r\n";
    Pending += "Content-Type: " + (IsFile ? MediaTypeForFile(P.Value) : std::string("text/plain")) + "\r\n";
    Pending += std::string("Content-Transfer-Encoding: ") + (IsFile ? "binary" : "quoted-printable") + "\r\n";
    Pending += "\r\n";
    if (!IsFile) {
      Pending += QuotedPrintable(ValueBytes(P.Value), "--" + FBoundary);
      continue;
    }

    const std::string Path = Utf16ToUtf8(P.Value);
    // Opened without blocking and checked on the open descriptor: a FIFO or a device in the file's
    // place must neither hold the send up nor be streamed without end.
    TReadOnlyFile Opened(Path);
    if (!Opened.Status())
      throw Exception(u"The file \"" + P.Value + u"\" cannot be opened: it " +
                      FileFaultText(Opened.Status()));
    // The size is fixed at opening and goes into FSize. Read keeps to it: bytes added to the file
    // later are not sent, and a file that has shrunk raises.
    const uint64_t FileSize = static_cast<uint64_t>(Opened.Info().st_size);
    std::unique_ptr<std::FILE, TFileCloser> File(::fdopen(Opened.Fd(), "rb"));
    if (!File)
      throw Exception(u"The file \"" + P.Value + u"\" cannot be opened: " +
                      Utf8ToUtf16(std::strerror(errno)));
    Opened.Release(); // the stream owns the descriptor now
    // The part's headers are still pending and must come before the file's segment.
    FlushPending();
    TSegment S;
    S.File = std::move(File);
    S.FilePath = Path;
    S.FileSize = FileSize;
    FSegments.push_back(std::move(S));
    // File bytes bring no line break of their own, unlike the quoted-printable text, so the one
    // before the next delimiter is added here.
    Pending += "\r\n";
  }
  Pending += "--" + FBoundary + "--\r\n";
  FlushPending();
  for (const auto& S : FSegments)
    FSize += S.Size();
}

TMultipartBody::~TMultipartBody() = default;

// FSegment and FOffset are the cursor. One call can cross segments: with segments of 100 and 50
// bytes and room for 120, it copies 100, then 20, and leaves FOffset at 20. Empty files are
// stepped over, and 0 is returned once the segments are used up.
size_t TMultipartBody::Read(char* Buffer, size_t Capacity) {
  const size_t Want = std::min(Capacity, MaxPiece);
  size_t Done = 0;
  while (Done < Want && FSegment < FSegments.size()) {
    TSegment& S = FSegments[FSegment];
    const uint64_t Left = S.Size() - FOffset;
    if (Left == 0) {
      ++FSegment;
      FOffset = 0;
      continue;
    }
    const size_t N = static_cast<size_t>(std::min<uint64_t>(Left, Want - Done));
    if (S.File) {
      // A short read is fine, as the loop asks again for the rest; only a read of nothing while
      // bytes are still due raises.
      const size_t Got = std::fread(Buffer + Done, 1, N, S.File.get());
      if (Got == 0)
        throw Exception(u"The file \"" + Utf8ToUtf16(S.FilePath) +
                        u"\" could not be read to its end; it may have changed while it was sent");
      Done += Got;
      FOffset += Got;
    } else {
      std::memcpy(Buffer + Done, S.Bytes.data() + FOffset, N);
      Done += N;
      FOffset += N;
    }
  }
  return Done;
}

// Reading leaves the memory segments intact, so moving the files and the cursor back is enough to
// produce the same body again. The cursor is reset only after the seeks have succeeded.
void TMultipartBody::Rewind() {
  for (auto& S : FSegments)
    if (S.File && std::fseek(S.File.get(), 0, SEEK_SET) != 0)
      throw Exception(u"The file \"" + Utf8ToUtf16(S.FilePath) + u"\" cannot be read again");
  FSegment = 0;
  FOffset = 0;
}

// ---------------------------------------------------------------------------------------------
// Reply side

std::u16string ReasonPhrase(std::string_view StatusLine) {
  while (!StatusLine.empty() && (StatusLine.back() == '\r' || StatusLine.back() == '\n'))
    StatusLine.remove_suffix(1);
  // "HTTP/1.1" SP code SP reason
  const size_t First = StatusLine.find(' ');
  if (First == std::string_view::npos)
    return u"";
  // The reason starts after the second space and may contain spaces: "HTTP/1.1 404 Not Found"
  // gives "Not Found". "HTTP/2 200" has no second space and gives an empty text.
  const size_t Second = StatusLine.find(' ', First + 1);
  if (Second == std::string_view::npos)
    return u"";
  return Utf8ToUtf16(StatusLine.substr(Second + 1));
}

namespace {

// The shaped headers in the order their names first came, each kept as its finished "name=value"
// line; a repeated name appends to its line in place.
class THeaderEntries {
public:
  explicit THeaderEntries(size_t Expected) { FEntries.reserve(Expected); }

  void Add(const std::u16string& Name, const std::u16string& Value) {
    TEntry* Found = Find(Name);
    if (!Found) {
      // An empty index means it has not been built yet, and Find will then take in all entries.
      // Once built, it must learn of each new entry here, before the push, while size() is still
      // the position the entry will get.
      if (!FIndex.empty())
        FIndex.emplace(LowerCase(Name), FEntries.size());
      std::u16string Line;
      Line.reserve(Name.size() + 1 + Value.size());
      Line.append(Name).append(1, u'=').append(Value);
      FEntries.push_back({std::move(Line), Name.size()});
      return;
    }
    // An empty value adds nothing to the joined one (no stray ", ").
    if (Value.empty())
      return;
    // The separator depends on a value being there already: values "", "a" and "b" for "Via" give
    // "Via=", "Via=a" and "Via=a, b".
    if (Found->HasValue())
      Found->Line += u", ";
    Found->Line += Value;
  }

  /// The lines with a value, moved out.
  TStringList Take() {
    // Names whose values were all empty are dropped. The lines are moved away, so the object is
    // spent afterwards.
    TStringList Out;
    for (auto& E : FEntries)
      if (E.HasValue())
        Out.Add(std::move(E.Line));
    return Out;
  }

private:
  // The name's length is stored because a value may hold "=" as well. "Via=" has length 4, which
  // is not above 3 + 1, so it counts as having no value.
  struct TEntry {
    std::u16string Line;
    size_t NameLength;
    bool HasValue() const { return Line.size() > NameLength + 1; }
    std::u16string_view Name() const { return std::u16string_view(Line).substr(0, NameLength); }
  };

  // Replies carry a dozen headers, where a search along the entries is cheapest; a hostile one may
  // carry thousands, where that would take quadratic time: past a few dozen an index takes over.
  static constexpr size_t IndexFrom = 32;

  // The pointer returned is valid only until the next entry is added, as the vector may move.
  // SameText and LowerCase must agree on which names are equal, or a repeated name would be
  // treated differently once the index is in use.
  TEntry* Find(std::u16string_view Name) {
    if (FEntries.size() < IndexFrom) {
      for (auto& E : FEntries)
        if (SameText(E.Name(), Name))
          return &E;
      return nullptr;
    }
    if (FIndex.empty())
      for (size_t K = 0; K < FEntries.size(); ++K)
        FIndex.emplace(LowerCase(FEntries[K].Name()), K);
    const auto It = FIndex.find(LowerCase(Name));
    return It == FIndex.end() ? nullptr : &FEntries[It->second];
  }

  std::vector<TEntry> FEntries;
  std::unordered_map<std::u16string, size_t> FIndex; // lower-case name -> entry
};

} // namespace

TStringList ShapeHeaderLines(const std::vector<std::string>& Lines) {
  // The work is done on the bytes and only names and values are decoded: trimming bytes at or below
  // 0x20 and splitting at the first ":" byte give the same pieces as on the decoded line, since
  // those bytes never belong to a multi-byte character and decoding resumes at each of them.
  THeaderEntries Entries(Lines.size());
  std::u16string Name, Value; // reused from line to line
  for (const auto& Raw : Lines) {
    // Lines without a colon, such as the status line, carry no header and are passed over.
    const size_t Colon = Raw.find(':');
    if (Colon == std::string::npos || Colon == 0)
      continue;
    Name.clear();
    AppendUtf8AsUtf16(Name, TrimBytes(std::string_view(Raw).substr(0, Colon)));
    // Set-Cookie gets no entry. Its values could not be joined with ", " unambiguously, since an
    // Expires date contains a comma.
    if (Name.empty() || SameText(Name, u"Set-Cookie"))
      continue;
    Value.clear();
    AppendUtf8AsUtf16(Value, TrimBytes(std::string_view(Raw).substr(Colon + 1)));
    Entries.Add(Name, Value);
  }
  return Entries.Take();
}

// The first line with the name wins and repeats are not joined, unlike in ShapeHeaderLines. An
// absent header and one with an empty value both give an empty string.
std::string HeaderValue(const std::vector<std::string>& Lines, std::string_view Name) {
  for (const auto& Line : Lines) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Colon == 0)
      continue;
    if (SameBytesText(TrimBytes(std::string_view(Line).substr(0, Colon)), Name))
      return std::string(TrimBytes(std::string_view(Line).substr(Colon + 1)));
  }
  return {};
}

// Takes either form of the header: "120" gives 120, and a date 90 seconds after Now gives 90. A
// date already past gives 0, while -1 means that neither form could be read. Now must count
// seconds from the same epoch as ParseHttpDate.
int RetryAfterSeconds(std::string_view Value, long long Now) {
  constexpr int MaxSeconds = 999'999'999;
  if (const auto Seconds = ParseWholeNumber<int>(Value, 0, MaxSeconds))
    return *Seconds;
  if (const auto Date = ParseHttpDate(Value))
    return static_cast<int>(std::clamp(*Date - Now, 0LL, static_cast<long long>(MaxSeconds)));
  return -1;
}

std::string MediaTypeOf(std::string_view ContentType) {
  // Without a ";" find returns npos and the whole text is taken. "Text/HTML; charset=x" gives
  // "text/html".
  return LowerCaseBytes(std::string(TrimBytes(ContentType.substr(0, ContentType.find(';')))));
}

std::string CharsetOf(std::string_view ContentType) {
  // Starts at the first ";" so the media type itself is not searched. The first charset parameter
  // decides, and its value keeps its letter case.
  size_t Pos = ContentType.find(';');
  while (Pos != std::string_view::npos) {
    const size_t Next = ContentType.find(';', Pos + 1);
    const std::string_view Param =
        ContentType.substr(Pos + 1, Next == std::string_view::npos ? Next : Next - Pos - 1);
    const size_t Equals = Param.find('=');
    if (Equals != std::string_view::npos && SameBytesText(TrimBytes(Param.substr(0, Equals)), "charset")) {
      std::string_view Value = TrimBytes(Param.substr(Equals + 1));
      // The size check keeps a lone quote, which is both front and back, from being taken for a
      // pair.
      if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"')
        Value = TrimBytes(Value.substr(1, Value.size() - 2));
      return std::string(Value);
    }
    Pos = Next;
  }
  return {};
}

} // namespace kv
