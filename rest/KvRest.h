// Our REST client: a client (base address, content type, transport settings), a request (method,
// resource, parameters, execute) and a response (status, header lines, body).
#pragma once

#include "KvClasses.h"
#include "KvRestFailure.h"
#include "KvText.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

/// HTTP methods, in this order.
enum TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

/// What a parameter is and where it goes: a cookie (joined with the client's stored cookies into the
/// "Cookie" header, to the first request's origin only); a form field (the body, or the query of a
/// method without a body); a URL segment (its value in place of "{name}" in the resource); an HTTP
/// header; the request body itself (its value's bytes, with its content type); a file to upload
/// (multipart). Names and values of cookies, URL segments and headers are percent-encoded unless
/// the do-not-encode option is set.
enum TRESTRequestParameterKind { pkCOOKIE, pkGETorPOST, pkURLSEGMENT, pkHTTPHEADER, pkREQUESTBODY, pkFILE };

/// Parameter options, combined as bits.
enum TRESTRequestParameterOption : unsigned {
  poDoNotEncode = 1u << 0, ///< name and value go out unchanged
  poTransient = 1u << 1,   ///< lives in the transient list, which clearing the parameters leaves alone
  poAutoCreated = 1u << 2,
};
using TRESTRequestParameterOptions = unsigned;

/// An address as it is kept (a base address, an origin): trimmed as Trim does and without trailing "/".
std::u16string TrimAddress(std::u16string_view Address);

/// Textual name of a method as it appears on the request line ("POST", "GET"...).
std::u16string MethodName(TRESTRequestMethod Method);

struct TRESTRequestParameter {
  std::u16string Name;
  std::u16string Value;
  TRESTRequestParameterKind Kind = pkGETorPOST;
  TRESTRequestParameterOptions Options = 0;
  std::u16string ContentType;
};

/// An ordered list of parameters; names compare without regard to case.
class TRESTRequestParameterList {
public:
  using const_iterator = std::vector<TRESTRequestParameter>::const_iterator;

  int Count() const { return static_cast<int>(FItems.size()); }
  const TRESTRequestParameter& operator[](int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  const_iterator begin() const { return FItems.begin(); }
  const_iterator end() const { return FItems.end(); }

  void Clear() { FItems.clear(); }
  /// Index of the parameter named Name, or -1.
  int IndexOf(std::u16string_view Name) const;
  const TRESTRequestParameter* ParameterByName(std::u16string_view Name) const;
  void Delete(int Index);
  /// Adds a parameter, or updates an existing one of the same name in its place.
  TRESTRequestParameter& AddItem(std::u16string_view Name, std::u16string_view Value,
                                 TRESTRequestParameterKind Kind, TRESTRequestParameterOptions Options = 0,
                                 std::u16string_view ContentType = u"");
  /// Removes a parameter of the same name, then appends this one.
  TRESTRequestParameter& Append(TRESTRequestParameter Parameter);

private:
  std::vector<TRESTRequestParameter> FItems;
};

class TRESTTransport;

/// How far an exchange has come, in bytes: of the request body sent and to send, and of the reply
/// body received and expected (0 while not known). Counts start afresh on each redirect.
struct TRESTProgress {
  uint64_t Sent = 0;
  uint64_t ToSend = 0;
  uint64_t Received = 0;
  uint64_t ToReceive = 0;
};
/// Raised from inside an exchange, from its first moment to its end: often while bytes move, and at
/// least about once a second while it waits. Setting Abort ends the exchange, which then raises
/// TRESTFailure of kind Cancelled with CancelledMessage; an exception the handler raises ends it too and is
/// raised again.
using TRESTProgressEvent = std::function<void(const TRESTProgress& Progress, bool& Abort)>;
/// The message of an exchange that its progress handler ended.
inline constexpr std::u16string_view CancelledMessage = u"cancelled";

/// The client: the base address, the default content type, the transport settings, and the one
/// connection (with its cookie store) that every exchange of this client reuses.
class TRESTClient : public TComponent {
public:
  explicit TRESTClient(TComponent* AOwner = nullptr);
  ~TRESTClient() override;

  /// Stored as TrimAddress gives it.
  const std::u16string& BaseURL() const { return FBaseURL; }
  void SetBaseURL(std::u16string_view Value);
  /// The media type of a request body parameter that names none. A form-encoded or multipart body
  /// always goes out with its own media type.
  const std::u16string& ContentType() const { return FContentType; }
  void SetContentType(std::u16string_view Value) { FContentType = Value; }

  /// The client's own parameters and its transient ones; both go out with every request.
  TRESTRequestParameterList& Params() { return FParams; }
  TRESTRequestParameterList& TransientParams() { return FTransientParams; }

  /// Fixed product token sent as User-Agent.
  static constexpr std::u16string_view UserAgent = u"KvRESTClient/1.0";

  /// Time-outs in milliseconds (30000 each unless changed).
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int Milliseconds) { FConnectTimeout = Milliseconds; }
  int SendTimeout() const { return FSendTimeout; }
  void SetSendTimeout(int Milliseconds) { FSendTimeout = Milliseconds; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int Milliseconds) { FReadTimeout = Milliseconds; }
  /// The whole reply, header lines and body, must have come within this many milliseconds of the
  /// request's last byte (60000 unless changed; 0 for no bound), however steadily it trickles in.
  int ReplyDeadline() const { return FReplyDeadline; }
  void SetReplyDeadline(int Milliseconds) { FReplyDeadline = Milliseconds; }
  /// An upload fails when its body moves slower than BytesPerSecond over a stretch of WindowMs
  /// (1024 bytes/s over 30000 ms unless changed; a rate of 0 for no bound), so a large file on a slow
  /// but moving link still goes.
  uint64_t MinUploadRate() const { return FMinUploadRate; }
  int MinUploadWindow() const { return FMinUploadWindow; }
  void SetMinUploadRate(uint64_t BytesPerSecond, int WindowMs) {
    FMinUploadRate = BytesPerSecond;
    FMinUploadWindow = WindowMs;
  }

  /// An extra certificate authority file (PEM) trusted besides the system's roots; empty for none.
  const std::u16string& CAFile() const { return FCAFile; }
  void SetCAFile(std::u16string_view Path) { FCAFile = Path; }

  /// A fixed proxy ("http://host:port", "http://user:password@host:port") for every address, the
  /// no_proxy variable ignored; "direct" for no proxy at all; empty means the user's system proxy
  /// configuration (see KvProxyChoice.h).
  const std::u16string& ProxyServer() const { return FProxyServer; }
  void SetProxyServer(std::u16string_view Value) { FProxyServer = Value; }

  /// The transport of this client, created on first use and kept for the client's life.
  TRESTTransport& Transport();

private:
  std::u16string FBaseURL;
  std::u16string FContentType;
  TRESTRequestParameterList FParams;
  TRESTRequestParameterList FTransientParams;
  int FConnectTimeout = 30000;
  int FSendTimeout = 30000;
  int FReadTimeout = 30000;
  int FReplyDeadline = 60000;
  uint64_t FMinUploadRate = 1024;
  int FMinUploadWindow = 30000;
  std::u16string FCAFile;
  std::u16string FProxyServer;
  std::unique_ptr<TRESTTransport> FTransport;
};

/// The reply of the last exchange.
class TRESTResponse : public TComponent {
public:
  explicit TRESTResponse(TComponent* AOwner = nullptr);

  const std::u16string& ContentType() const { return FContentType; }
  void SetContentType(std::u16string_view Value) { FContentType = Value; }

  int StatusCode() const { return FStatusCode; }
  const std::u16string& StatusText() const { return FStatusText; }
  /// Header lines, each "name=value".
  const TStringList& Headers() const { return FHeaders; }
  /// The body decoded to text.
  const std::u16string& Content() const { return FContent; }
  /// Moves the body's text out, leaving Content() empty: for a holder that keeps the text itself, so
  /// that a large reply is not held twice.
  std::u16string TakeContent() { return std::exchange(FContent, std::u16string()); }

  /// Empty, unless a reply with a 2xx status came whole up to its body and only the body was broken
  /// (cut short, not valid gzip, over the size limit): the service took the request, so the reply
  /// stands, with what of the body could be decoded, and this says what was wrong with the body.
  const std::u16string& Warning() const { return FWarning; }

  /// Filled by the transport when a reply has been read; Reset empties all five values.
  void Reset();
  void SetReply(int StatusCode, std::u16string StatusText, TStringList Headers, std::u16string Content);
  void SetWarning(std::u16string Value) { FWarning = std::move(Value); }

private:
  std::u16string FContentType;
  int FStatusCode = 0;
  std::u16string FStatusText;
  TStringList FHeaders;
  std::u16string FContent;
  std::u16string FWarning;
};

/// The request: method, resource, parameters; Execute performs the exchange synchronously.
class TRESTRequest : public TComponent {
public:
  explicit TRESTRequest(TComponent* AOwner = nullptr);

  TRESTClient* Client() const { return FClient; }
  void SetClient(TRESTClient* Value) { FClient = Value; }
  TRESTResponse* Response() const { return FResponse; }
  void SetResponse(TRESTResponse* Value) { FResponse = Value; }

  TRESTRequestMethod Method() const { return FMethod; }
  void SetMethod(TRESTRequestMethod Value) { FMethod = Value; }
  const std::u16string& Resource() const { return FResource; }
  void SetResource(std::u16string_view Value) { FResource = Value; }

  TRESTRequestParameterList& Params() { return FParams; }
  const TRESTRequestParameterList& Params() const { return FParams; }
  TRESTRequestParameterList& TransientParams() { return FTransientParams; }
  const TRESTRequestParameterList& TransientParams() const { return FTransientParams; }

  /// Adds a non-transient parameter with no options; one of the same name is removed first.
  void AddParameter(std::u16string_view Name, std::u16string_view Value,
                    TRESTRequestParameterKind Kind = pkGETorPOST);
  /// Adds a parameter to the transient list (the transient option forced on), replacing one of the
  /// same name, so each exchange carries exactly one.
  void AddAuthParameter(std::u16string_view Name, std::u16string_view Value, TRESTRequestParameterKind Kind,
                        TRESTRequestParameterOptions Options);

  /// The parameters that go out, in order: the client's, the request's, the client's transient
  /// ones, the request's transient ones; a later one of an earlier name takes that one's place.
  std::vector<TRESTRequestParameter> EffectiveParams() const;

  const TRESTProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TRESTProgressEvent Handler) { FOnProgress = std::move(Handler); }

  /// Performs the exchange and fills the response. Raises TRESTFailure (see KvRestFailure.h) on a
  /// reply with status 500 or above, on any transport failure, on a 6th redirect and on an image
  /// file that cannot be opened;
  /// before anything is sent, on parameters that cannot go out together (a URL segment whose
  /// "{name}" the resource lacks, a request body with form fields or files, with another request
  /// body or with a method without a body, cookie parameters with a "Cookie" header parameter).
  void Execute();

private:
  TRESTClient* FClient = nullptr;
  TRESTResponse* FResponse = nullptr;
  TRESTRequestMethod FMethod = rmGET;
  std::u16string FResource;
  TRESTRequestParameterList FParams;
  TRESTRequestParameterList FTransientParams;
  TRESTProgressEvent FOnProgress;
};

} // namespace kv
