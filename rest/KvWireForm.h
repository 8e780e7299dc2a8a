// What goes over the wire, as pure functions: the encoders of the request body and the shaping of
// the reply. The transport (KvTransport.cpp) only moves these bytes; everything here is testable
// byte for byte without a network.
#pragma once

#include "KvReplyText.h"
#include "KvRest.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// ---------------------------------------------------------------------------------------------
// Request side

/// The bytes a parameter value stands for. Form values arrive widened (one character per UTF-8
/// byte, codes 0 to 255), so each character is taken as its byte. A character above 255 can only
/// come from text that was not widened; it goes out as its own UTF-8 bytes rather than being cut
/// to its low 8 bits, which would corrupt it.
std::string ValueBytes(std::u16string_view Value);

/// Percent-encoding of a form name or value: "A"-"Z", "a"-"z", "0"-"9", "-", "." and "_" unchanged,
/// every other byte (space and "~" included) as "%" and two uppercase hexadecimal digits.
std::string PercentEncode(std::u16string_view Value);

/// The form-encoded body (or query string) of the form fields among Params, in list order:
/// name=value joined by "&".
std::string FormBody(const std::vector<TRESTRequestParameter>& Params);

/// Quoted-printable text (RFC 2045) as our multipart text parts carry it: lines split at CR LF, lone
/// CR and lone LF, each output line ended by CR LF; "." starting an output line as "=2E"; space or
/// tab ending an input line as =20 / =09; soft break "=" CR LF once a line holds 70 characters or
/// more. Empty input gives one empty line, so the part still ends with CR LF. When Delimiter is
/// given (the multipart delimiter, "--" and the boundary), an output line that would begin with it
/// starts with "=2D" instead, so no text can end its part early.
std::string QuotedPrintable(std::string_view Bytes, std::string_view Delimiter = {});

/// A parameter name or file name as written in a part header: unchanged when it is printable ASCII
/// (and holds no double quote or backslash, which would break the quoted string, and no "=?", which
/// a receiver would take for the start of an encoded word), otherwise RFC 2047
/// encoded words, B form, character set UTF-8, each word at most 75 characters, joined by a space.
std::string HeaderWord(std::u16string_view Name);

/// The multipart boundary for a local time: eight "-" then month, day, two-digit year, hour, minute,
/// second (two digits each) and millisecond (three digits): 23 characters.
std::string MultipartBoundary(const std::tm& LocalTime, int Millisecond);
/// The boundary for the present local time.
std::string MultipartBoundaryNow();

/// Media type of an uploaded file by its extension, without regard to case: "image/jpeg" for
/// ".jpg", "image/png" for ".png", "application/octet-stream" for anything else.
std::string MediaTypeForFile(std::u16string_view Path);

/// The file name without its directories.
std::u16string BaseFileName(std::u16string_view Path);

/// A request body handed to the connection piece by piece. Its size is known before the first byte.
class TBodySource {
public:
  virtual ~TBodySource() = default;
  /// Exact byte length of the whole body.
  virtual uint64_t Size() const = 0;
  /// Copies the next bytes (at most Capacity, and at most MaxPiece) into Buffer; 0 at the end.
  /// Raises Exception when the body cannot be produced (a file that shrank or failed to read).
  virtual size_t Read(char* Buffer, size_t Capacity) = 0;
  /// Starts again from the first byte (a redirect that keeps the body, a retried connection).
  virtual void Rewind() = 0;

  /// The largest piece handed over at once.
  static constexpr size_t MaxPiece = 64 * 1024;
};

/// A body held in memory (form-encoded bodies are small).
class TMemoryBody : public TBodySource {
public:
  explicit TMemoryBody(std::string Bytes) : FBytes(std::move(Bytes)) {}
  uint64_t Size() const override { return FBytes.size(); }
  size_t Read(char* Buffer, size_t Capacity) override;
  void Rewind() override { FPosition = 0; }
  const std::string& Bytes() const { return FBytes; }

private:
  std::string FBytes;
  size_t FPosition = 0;
};

/// A multipart/form-data body. The text parts are encoded up front; the file is opened when the
/// body is built (so a file that cannot be opened raises before anything is sent), its size taken
/// then, and its bytes read from disk while they are sent.
class TMultipartBody : public TBodySource {
public:
  /// Builds the body of the form fields and file parameters among Params, in list order.
  TMultipartBody(const std::vector<TRESTRequestParameter>& Params, std::string Boundary);
  ~TMultipartBody() override;

  uint64_t Size() const override { return FSize; }
  size_t Read(char* Buffer, size_t Capacity) override;
  void Rewind() override;

  const std::string& Boundary() const { return FBoundary; }
  /// "multipart/form-data; boundary=" and the boundary.
  std::string ContentType() const { return "multipart/form-data; boundary=" + FBoundary; }

private:
  struct TFileCloser {
    void operator()(std::FILE* F) const { std::fclose(F); }
  };
  struct TSegment {
    std::string Bytes;                            // in-memory bytes, or
    std::unique_ptr<std::FILE, TFileCloser> File; // a file of FileSize bytes
    std::string FilePath;
    uint64_t FileSize = 0;
    uint64_t Size() const { return File ? FileSize : Bytes.size(); }
  };

  std::string FBoundary;
  std::vector<TSegment> FSegments;
  uint64_t FSize = 0;
  size_t FSegment = 0;  // the segment being read
  uint64_t FOffset = 0; // position inside it
};

/// True when Params holds a file parameter: such a request goes as multipart.
bool HasFileParameter(const std::vector<TRESTRequestParameter>& Params);

// ---------------------------------------------------------------------------------------------
// Reply side

/// The reason phrase of a status line ("HTTP/1.1 401 Invalid access token" gives "Invalid access
/// token"), line break removed; UTF-8 decoded with replacement characters.
std::u16string ReasonPhrase(std::string_view StatusLine);

/// The reply's header lines (status line excluded) shaped into "name=value" lines: split at the first
/// ":", trimmed, lines without a name skipped, Set-Cookie left out, equal names (without regard to
/// case) joined with ", " at the first one's place and spelling, empty values left out, entries
/// left empty dropped.
TStringList ShapeHeaderLines(const std::vector<std::string>& Lines);

/// The value of the first header named Name among Lines (trimmed), or empty.
std::string HeaderValue(const std::vector<std::string>& Lines, std::string_view Name);

/// The seconds a Retry-After value asks for: a whole number of at most 9 digits (an int holds them),
/// or an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT"), counted from Now (seconds since 1970) and
/// never below 0; -1 for anything else or no value.
int RetryAfterSeconds(std::string_view Value, long long Now = static_cast<long long>(std::time(nullptr)));

/// The media type of a Content-Type value, lower case and trimmed ("text/html").
std::string MediaTypeOf(std::string_view ContentType);
/// Its charset parameter, trimmed and with quotes removed, or empty.
std::string CharsetOf(std::string_view ContentType);

} // namespace kv
