// The reply body turned into text as it arrives: inflated when it is gzip, decoded in its character
// set, piece by piece, so that a large reply is never held as raw bytes, inflated bytes and text at
// once. Feeding a body in any number of pieces gives the same text as feeding it whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// Bounds on what one reply may bring, so that a broken or hostile server cannot exhaust our memory.
/// The service answers with a few hundred bytes; these leave room for any sensible reply.
constexpr size_t MaxReplyHeaderBytes = 256 * 1024;        ///< all header lines of one reply together
constexpr size_t MaxReplyBodyBytes = 64 * 1024 * 1024;    ///< the body as it arrives
constexpr size_t MaxInflatedBodyBytes = 64 * 1024 * 1024; ///< the body once inflated

/// Decodes bytes in one character set into UTF-16, piece by piece. Bytes that are not valid in that
/// character set become U+FFFD; an unknown character set decodes as UTF-8. A character whose bytes
/// are split between two pieces is decoded once both have come.
class TTextDecoder {
public:
  /// Charset empty means UTF-8.
  explicit TTextDecoder(std::string_view Charset);
  ~TTextDecoder();
  TTextDecoder(const TTextDecoder&) = delete;
  TTextDecoder& operator=(const TTextDecoder&) = delete;

  /// Appends the text of Bytes to Out, keeping back the start of a character that Bytes cuts off.
  void Feed(std::string_view Bytes, std::u16string& Out);
  /// Appends what was kept back (an incomplete character at the very end becomes U+FFFD) and ends a
  /// stateful encoding's shift state.
  void Finish(std::u16string& Out);

private:
  struct TIconv;
  std::unique_ptr<TIconv> FIconv; // null for UTF-8, which is decoded by our own routine
  std::string FPending;           // bytes of a character not yet whole
};

/// Inflates a gzip stream piece by piece (several members in a row are inflated one after the other),
/// handing each inflated piece on. Once the stream turns out broken or inflates past its limit, what
/// follows is ignored and Fault() says why.
class TGunzipStream {
public:
  /// Raising selects the wording of the limit's fault: "refused" when the caller will raise it, "cut
  /// there" when the reply stands with what inflated.
  TGunzipStream(size_t Limit, bool Raising);
  ~TGunzipStream();
  TGunzipStream(const TGunzipStream&) = delete;
  TGunzipStream& operator=(const TGunzipStream&) = delete;

  template <class TSink> void Feed(std::string_view Bytes, TSink&& Sink) {
    FeedTo(
        Bytes, [](void* S, std::string_view Piece) { (*static_cast<TSink*>(S))(Piece); }, &Sink);
  }
  /// Ends the stream: a stream that stops inside a member is a fault.
  void Finish();

  /// Empty while nothing is wrong.
  const std::u16string& Fault() const { return FFault; }
  bool OverLimit() const { return FOverLimit; }

private:
  using TPieceSink = void (*)(void* Sink, std::string_view Piece);
  void FeedTo(std::string_view Bytes, TPieceSink Sink, void* SinkData);
  void Stop(std::u16string Why);

  struct TZ;
  std::unique_ptr<TZ> FZ;
  size_t FLimit;
  bool FRaising;
  size_t FInflated = 0;
  bool FStarted = false;   // some input came
  bool FMemberEnd = false; // the input so far ends where a member ends
  bool FOverLimit = false;
  std::u16string FFault;
};

/// The body of one reply as text, shaped as it arrives: empty for a status below 300 without a
/// charset whose media type is an image, video, audio, PDF or ZIP; inflated when Content-Encoding is
/// gzip; decoded by the charset parameter of Content-Type, or as UTF-8.
class TReplyTextDecoder {
public:
  /// Starts a reply of StatusCode with these header lines (status line excluded). With Raising, a
  /// broken or too large gzip body is a failure that Finish raises; otherwise the reply stands with
  /// what inflated and Fault() says what was wrong. SizeHint, the announced body size, lets the text
  /// be given its room at once.
  TReplyTextDecoder(int StatusCode, const std::vector<std::string>& HeaderLines, bool Raising,
                    size_t SizeHint = 0);
  ~TReplyTextDecoder();
  TReplyTextDecoder(const TReplyTextDecoder&) = delete;
  TReplyTextDecoder& operator=(const TReplyTextDecoder&) = delete;

  void Feed(std::string_view Bytes);
  /// Ends the body. Raises Exception when Raising and the gzip body was broken or too large.
  void Finish();

  /// The text so far; after Finish, the whole text.
  std::u16string& Text() { return FText; }
  /// What was wrong with a gzip body that stands; empty otherwise.
  const std::u16string& Fault() const;
  /// The gzip body inflated past MaxInflatedBodyBytes.
  bool OverLimit() const;

private:
  bool FSkip = false;
  bool FRaising;
  std::unique_ptr<TGunzipStream> FGunzip;
  TTextDecoder FDecoder;
  std::u16string FText;
};

/// Decodes Bytes in the character set Charset (empty means UTF-8) into UTF-16 (see TTextDecoder).
/// Never raises on bad input.
std::u16string DecodeText(std::string_view Bytes, std::string_view Charset);

/// Inflates a gzip body (see TGunzipStream). Raises Exception when the data is not valid gzip, or
/// as soon as it inflates to more than Limit bytes (a small body can inflate to gigabytes). With
/// Fault given it raises nothing: the fault's text goes there and what inflated before it (at most
/// Limit bytes) is returned.
std::string Gunzip(std::string_view Bytes, size_t Limit = MaxInflatedBodyBytes,
                   std::u16string* Fault = nullptr);

/// The reply body as text, whole (see TReplyTextDecoder). Raises Exception when the body is not
/// valid gzip or inflates past MaxInflatedBodyBytes; with Warning given, the fault's text goes there
/// instead and what inflated before it is decoded.
std::u16string ShapeContent(int StatusCode, const std::vector<std::string>& HeaderLines,
                            std::string_view Body, std::u16string* Warning = nullptr);

} // namespace kv
