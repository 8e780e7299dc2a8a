#include "KvTransport.h"

#include "KvNetLibraries.h"
#include "KvProxyChoice.h"
#include "KvReplyText.h"
#include "KvTransferError.h"
#include "KvTrustStore.h"
#include "KvTransferWatch.h"
#include "KvWireForm.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

namespace {

using TClock = std::chrono::steady_clock;

const std::string AcceptLine = "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,";
const std::string AcceptCharsetLine = "Accept-Charset: UTF-8, *;q=0.8";
const std::string UserAgentLine = "User-Agent: " + Utf16ToUtf8(TRESTClient::UserAgent);

/// libcurl, loaded on the first exchange (see KvNetLibraries.h).
const TCurlLibrary& Curl() {
  return CurlLibrary();
}

/// Owns one easy handle and the header list handed to it; the list must outlive each transfer.
class TCurlEasy {
public:
  TCurlEasy() : FHandle(Curl().easy_init()) {
    if (!FHandle)
      throw Exception(u"The HTTP client could not be created");
  }
  ~TCurlEasy() {
    Curl().easy_cleanup(FHandle);
    Curl().slist_free_all(FHeaders);
  }
  TCurlEasy(const TCurlEasy&) = delete;
  TCurlEasy& operator=(const TCurlEasy&) = delete;

  CURL* Handle() const { return FHandle; }
  /// Hands a new header list to the handle and frees the previous one.
  void SetHeaders(curl_slist* Headers) {
    Curl().easy_setopt(FHandle, CURLOPT_HTTPHEADER, Headers);
    Curl().slist_free_all(FHeaders);
    FHeaders = Headers;
  }

private:
  CURL* FHandle;
  curl_slist* FHeaders = nullptr;
};

/// Builds a curl_slist and frees it unless it is handed over.
class TSlist {
public:
  ~TSlist() { Curl().slist_free_all(FList); }
  void Append(const std::string& Line) {
    curl_slist* Next = Curl().slist_append(FList, Line.c_str());
    if (!Next)
      throw Exception(u"Out of memory while building the request headers");
    FList = Next;
  }
  curl_slist* Release() { return std::exchange(FList, nullptr); }

private:
  curl_slist* FList = nullptr;
};

/// Scheme, host (lower case) and port of an absolute URL; Valid false when it cannot be parsed.
struct TOrigin {
  bool Valid = false;
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const TOrigin&) const = default;
};

TOrigin OriginOf(const std::string& Url) {
  TOrigin O;
  CURLU* U = Curl().url();
  if (!U)
    return O;
  auto Part = [U](CURLUPart What, unsigned Flags) {
    char* Value = nullptr;
    std::string Out;
    if (Curl().url_get(U, What, &Value, Flags) == CURLUE_OK && Value)
      Out = Value;
    Curl().free(Value);
    return Out;
  };
  if (Curl().url_set(U, CURLUPART_URL, Url.c_str(), 0) == CURLUE_OK) {
    O.Scheme = Part(CURLUPART_SCHEME, 0);
    O.Host = Part(CURLUPART_HOST, 0);
    O.Port = Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    O.Host = LowerCaseBytes(std::move(O.Host));
    O.Valid = !O.Scheme.empty() && !O.Host.empty();
  }
  Curl().url_cleanup(U);
  return O;
}

/// Text with the credential (the whole header value and the token after "Bearer ") blotted out.
std::string Scrub(std::string Text, const std::string& Secret) {
  Text = ReplaceAll<std::string>(std::move(Text), Secret, "***");
  if (Secret.starts_with("Bearer ") && Secret.size() > 7)
    Text = ReplaceAll<std::string>(std::move(Text), std::string_view(Secret).substr(7), "***");
  return Text;
}

bool HasLineBreakOrNul(std::u16string_view S) {
  return S.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

/// Refuses a parameter whose name or value holds a line break, which would start a header line of
/// its own; What names the kind of parameter ("request header") for the message.
void RefuseLineBreaks(const TRESTRequestParameter& P, std::u16string_view What) {
  if (HasLineBreakOrNul(P.Name) || HasLineBreakOrNul(P.Value))
    throw Exception(u"The " + std::u16string(What) + u" \"" + (HasLineBreakOrNul(P.Name) ? u"?" : P.Name) +
                    u"\" holds a line break and cannot be sent");
}

/// Text of a parameter's name or value as it goes out: unchanged with the do-not-encode option,
/// percent-encoded otherwise.
std::string OutgoingText(const TRESTRequestParameter& P, std::u16string_view Text) {
  return (P.Options & poDoNotEncode) != 0 ? Utf16ToUtf8(Text) : PercentEncode(Text);
}

/// A header line that a parameter adds.
struct TParamHeader {
  std::string Name;
  std::string Line;
  bool OriginOnly; // credentials: never sent to another origin
};

/// What the parameters put into the request head.
struct TParamHead {
  std::vector<TParamHeader> Headers;
  std::string Secret;  // the Authorization value, kept out of every error message
  std::string Cookies; // the cookie parameters, "name=value; name=value"; origin only, as credentials

  /// A header parameter named Name takes the place of our own header of that name.
  bool Overrides(std::string_view Name) const {
    for (const auto& Hd : Headers)
      if (SameBytesText(Hd.Name, Name))
        return true;
    return false;
  }
};

/// The header and cookie parameters among Params, checked and encoded.
TParamHead ParameterHead(const std::vector<TRESTRequestParameter>& Params) {
  TParamHead Head;
  for (const auto& P : Params) {
    if (P.Kind != pkHTTPHEADER && P.Kind != pkCOOKIE)
      continue;
    RefuseLineBreaks(P, P.Kind == pkCOOKIE ? u"cookie" : u"request header");
    const std::string Name = OutgoingText(P, P.Name);
    const std::string Value = OutgoingText(P, P.Value);
    if (P.Kind == pkCOOKIE) {
      Head.Cookies.append(Head.Cookies.empty() ? "" : "; ").append(Name).append("=").append(Value);
      continue;
    }
    if (SameText(P.Name, u"Authorization"))
      Head.Secret = Value;
    const bool Credential = SameText(P.Name, u"Authorization") || SameText(P.Name, u"Cookie");
    Head.Headers.push_back({Name, Name + ": " + Value, Credential});
  }
  if (!Head.Cookies.empty() && Head.Overrides("Cookie"))
    throw Exception(
        u"Cookie parameters cannot go with a \"Cookie\" header parameter: give the cookies one way");
  return Head;
}

/// Resource with the value of each URL-segment parameter in place of "{name}" (the name without
/// regard to case), percent-encoded unless the parameter says otherwise. A segment whose "{name}"
/// the resource lacks raises rather than being lost.
std::u16string ResourceWithSegments(std::u16string Resource,
                                    const std::vector<TRESTRequestParameter>& Params) {
  for (const auto& P : Params) {
    if (P.Kind != pkURLSEGMENT)
      continue;
    const std::u16string Mark = u"{" + LowerCase(P.Name) + u"}";
    const std::u16string Value =
        (P.Options & poDoNotEncode) != 0 ? P.Value : BytesToChars(PercentEncode(P.Value));
    const std::u16string Lower = LowerCase(Resource);
    std::u16string Out;
    size_t From = 0;
    for (size_t At; (At = Lower.find(Mark, From)) != std::u16string::npos; From = At + Mark.size())
      Out.append(Resource, From, At - From).append(Value);
    if (From == 0)
      throw Exception(u"The URL segment \"" + P.Name + u"\" has no \"{" + P.Name + u"}\" in the resource \"" +
                      Resource + u"\"");
    Resource = Out.append(Resource, From);
  }
  return Resource;
}

/// The address of the request: the base address, then the resource (its URL segments filled in)
/// when there is one.
std::u16string RequestAddress(const TRESTRequest& Request, const TRESTClient& Client,
                              const std::vector<TRESTRequestParameter>& Params) {
  std::u16string Address = Client.BaseURL();
  if (Request.Resource().empty())
    return Address;
  const std::u16string Resource = ResourceWithSegments(Request.Resource(), Params);
  const size_t Start = Resource.find_first_not_of(u'/');
  Address += u"/";
  if (Start != std::u16string::npos)
    Address.append(Resource, Start);
  return Address;
}

bool MethodHasBody(TRESTRequestMethod Method) {
  return Method == rmPOST || Method == rmPUT || Method == rmPATCH;
}

/// A request body and its media type.
struct TRequestBody {
  std::unique_ptr<TBodySource> Source;
  std::string Type;
};

/// The body of a request-body parameter: its value's bytes, with its own media type, else the
/// client's content type, else "application/octet-stream". It is the whole body, so it goes with
/// no form field or file, and only with a method that carries a body.
TRequestBody RawBody(TRESTRequestMethod Method, const std::vector<TRESTRequestParameter>& Params,
                     const TRESTClient& Client) {
  const TRESTRequestParameter* Raw = nullptr;
  for (const auto& P : Params) {
    if (P.Kind == pkGETorPOST || P.Kind == pkFILE)
      throw Exception(u"A request body parameter cannot go with form fields or files");
    if (P.Kind == pkREQUESTBODY && Raw)
      throw Exception(u"A request can carry only one request body parameter");
    if (P.Kind == pkREQUESTBODY)
      Raw = &P;
  }
  if (!MethodHasBody(Method))
    throw Exception(u"A request body parameter needs the method POST, PUT or PATCH, not " +
                    MethodName(Method));
  std::u16string Type = !IsBlank(Raw->ContentType) ? Trim(Raw->ContentType) : Trim(Client.ContentType());
  if (Type.empty())
    Type = u"application/octet-stream";
  if (HasLineBreakOrNul(Type))
    throw Exception(u"The content type of the request body holds a line break and cannot be sent");
  return {std::make_unique<TMemoryBody>(ValueBytes(Raw->Value)), Utf16ToUtf8(Type)};
}

/// The body, built before anything is sent (a file that cannot be opened raises here): a request
/// body parameter as it is, multipart when there is a file, form-encoded otherwise. A method
/// without a body carries the form fields in the query of Url instead.
TRequestBody RequestBody(TRESTRequestMethod Method, const std::vector<TRESTRequestParameter>& Params,
                         const TRESTClient& Client, std::string& Url) {
  for (const auto& P : Params)
    if (P.Kind == pkREQUESTBODY)
      return RawBody(Method, Params, Client);
  if (!MethodHasBody(Method)) {
    const std::string Query = FormBody(Params);
    if (!Query.empty())
      Url += (Url.find('?') == std::string::npos ? "?" : "&") + Query;
    return {};
  }
  if (HasFileParameter(Params)) {
    auto Multipart = std::make_unique<TMultipartBody>(Params, MultipartBoundaryNow());
    std::string Type = Multipart->ContentType();
    return {std::move(Multipart), std::move(Type)};
  }
  return {std::make_unique<TMemoryBody>(FormBody(Params)), "application/x-www-form-urlencoded"};
}

/// One exchange as it goes out, hop after hop.
struct TExchange {
  std::string Url; // of the present hop
  TOrigin FirstOrigin;
  TRESTRequestMethod Method = rmGET;
  TParamHead Head;
  TRequestBody Body;
};

} // namespace

struct TRESTTransport::TImpl {
  TCurlEasy Easy;
  TSystemProxy SystemProxy;
  TProxyChoice Proxy;   // of the exchange under way, or the last one
  TTrustSettings Trust; // the authorities the handle was last given
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // State of the transfer under way.
  const TRESTRequest* Request = nullptr; // whose progress handler hears of it
  bool Aborted = false;                  // the progress handler asked to end it
  TBodySource* Body = nullptr;
  std::exception_ptr CallbackError;
  std::string StatusLine;
  std::vector<std::string> HeaderLines;
  size_t HeaderBytes = 0;    // of the reply being read, interim replies included
  bool HeadersEnded = false; // the empty line that ends the last reply's header lines has come
  size_t ReplyBodyBytes = 0; // of the reply being read, as they arrive
  // The reply's body as text, decoded as it arrives, so that it is never held as raw bytes too.
  std::unique_ptr<TReplyTextDecoder> ReplyText;
  bool Ready = false; // the connection is up and the request is about to go out
  bool BodyOverLimit = false;
  std::u16string Warning; // what was wrong with the body of a 2xx reply that stands
  TWatchLimits Limits;
  TTransferWatch Watch;
  TTimedOut TimedOut = TTimedOut::None;

  TImpl() {
    CURL* H = Easy.Handle();
    Curl().easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(H, CURLOPT_ERRORBUFFER, ErrorBuffer);
    Curl().easy_setopt(H, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Curl().easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(H, CURLOPT_COOKIEFILE, ""); // the cookie engine, in memory, for the handle's life
    // A proxy's reply to CONNECT reaches OnHeader like an interim reply: a refusal (407) is then
    // there to report, and an accepted tunnel's header lines are dropped at the real status line.
    Curl().easy_setopt(H, CURLOPT_TIMEOUT_MS, 0L);

    Curl().easy_setopt(H, CURLOPT_HEADERFUNCTION, &TImpl::OnHeader);
    Curl().easy_setopt(H, CURLOPT_HEADERDATA, this);
    Curl().easy_setopt(H, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
    Curl().easy_setopt(H, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(H, CURLOPT_READFUNCTION, &TImpl::OnRead);
    Curl().easy_setopt(H, CURLOPT_READDATA, this);
    Curl().easy_setopt(H, CURLOPT_SEEKFUNCTION, &TImpl::OnSeek);
    Curl().easy_setopt(H, CURLOPT_SEEKDATA, this);
    Curl().easy_setopt(H, CURLOPT_PREREQFUNCTION, &TImpl::OnPrereq);
    Curl().easy_setopt(H, CURLOPT_PREREQDATA, this);
    Curl().easy_setopt(H, CURLOPT_XFERINFOFUNCTION, &TImpl::OnProgress);
    Curl().easy_setopt(H, CURLOPT_XFERINFODATA, this);
    Curl().easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  }

  static size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
    auto* Self = static_cast<TImpl*>(User);
    const size_t N = Size * Count;
    std::string_view Line(Data, N);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
      Line.remove_suffix(1);
    Self->HeaderBytes += N; // counts as activity (OnProgress)
    if (Self->HeaderBytes > MaxReplyHeaderBytes) {
      Self->CallbackError = std::make_exception_ptr(
          TRESTFailure(TFailureKind::TooLarge, u"The reply's header lines exceed " +
                                                   SizeText(MaxReplyHeaderBytes) + u" and were refused"));
      return 0;
    }
    if (Line.starts_with("HTTP/")) {
      // A new status line (an interim 100 Continue, then the real one): only the last reply counts.
      Self->StatusLine = std::string(Line);
      Self->HeaderLines.clear();
      Self->HeadersEnded = false;
    } else if (!Line.empty()) {
      Self->HeaderLines.emplace_back(Line);
    } else {
      Self->HeadersEnded = true;
    }
    return N;
  }

  static size_t OnWrite(char* Data, size_t Size, size_t Count, void* User) {
    auto* Self = static_cast<TImpl*>(User);
    const size_t N = Size * Count;
    const size_t Taken = std::min(N, MaxReplyBodyBytes - Self->ReplyBodyBytes); // a 2xx reply stands with it
    try {
      Self->ReplyTextFor(Self->CurrentStatus()).Feed(std::string_view(Data, Taken));
    } catch (...) {
      Self->CallbackError = std::current_exception();
      return 0;
    }
    Self->ReplyBodyBytes += Taken;
    if (Taken < N) {
      Self->BodyOverLimit = true;
      Self->CallbackError = std::make_exception_ptr(
          TRESTFailure(TFailureKind::TooLarge, u"The reply body is larger than " +
                                                   SizeText(MaxReplyBodyBytes) + u" and was refused"));
      return 0;
    }
    return N;
  }

  long CurrentStatus() const {
    long Status = 0;
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_RESPONSE_CODE, &Status);
    return Status;
  }

  /// The text of the reply of Status, begun with its first body bytes (or with none at its end). A
  /// body that breaks makes a 2xx or 5xx reply stand with a warning, and fails another one.
  TReplyTextDecoder& ReplyTextFor(long Status) {
    if (!ReplyText) {
      curl_off_t Announced = -1;
      Curl().easy_getinfo(Easy.Handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Announced);
      const bool Stands = (Status >= 200 && Status <= 299) || Status >= 500;
      ReplyText = std::make_unique<TReplyTextDecoder>(static_cast<int>(Status), HeaderLines, !Stands,
                                                      Announced > 0 ? static_cast<size_t>(Announced) : 0);
    }
    return *ReplyText;
  }

  static size_t OnRead(char* Buffer, size_t Size, size_t Count, void* User) {
    auto* Self = static_cast<TImpl*>(User);
    if (!Self->Body)
      return 0;
    try {
      return Self->Body->Read(Buffer, Size * Count);
    } catch (...) {
      Self->CallbackError = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  static int OnSeek(void* User, curl_off_t Offset, int Origin) {
    auto* Self = static_cast<TImpl*>(User);
    if (!Self->Body || Offset != 0 || Origin != SEEK_SET)
      return CURL_SEEKFUNC_CANTSEEK;
    try {
      Self->Body->Rewind();
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      Self->CallbackError = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }

  static int OnPrereq(void* User, char*, char*, int, int) {
    auto* Self = static_cast<TImpl*>(User);
    Self->Ready = true;
    Self->Watch.Start(Self->Limits, Self->Body ? Self->Body->Size() : 0, TClock::now());
    return CURL_PREREQFUNC_OK;
  }

  static int OnProgress(void* User, curl_off_t DownTotal, curl_off_t DownNow, curl_off_t, curl_off_t UpNow) {
    auto* Self = static_cast<TImpl*>(User);
    if (Self->Request && Self->Request->OnProgress() && Self->ReportProgress(DownTotal, DownNow, UpNow))
      return 1;
    if (!Self->Ready)
      return 0; // still connecting: the connect time-out governs
    // Activity is noticed here rather than in the data callbacks, which would read the clock for
    // every header line.
    Self->TimedOut = Self->Watch.Check(TClock::now(), static_cast<uint64_t>(UpNow),
                                       static_cast<uint64_t>(DownNow), Self->HeaderBytes);
    return Self->TimedOut == TTimedOut::None ? 0 : 1;
  }

  // Tells the request's progress handler how far the transfer has come; true when it is to end here.
  // The handler's exceptions must not cross libcurl: they end the transfer and are raised after it.
  bool ReportProgress(curl_off_t DownTotal, curl_off_t DownNow, curl_off_t UpNow) {
    const TRESTProgress Progress{static_cast<uint64_t>(UpNow), Body ? Body->Size() : 0,
                                 static_cast<uint64_t>(DownNow), static_cast<uint64_t>(DownTotal)};
    bool Abort = false;
    try {
      Request->OnProgress()(Progress, Abort);
    } catch (...) {
      CallbackError = std::current_exception();
      return true;
    }
    Aborted = Aborted || Abort;
    return Aborted;
  }

  [[noreturn]] void RaiseTransferError(CURLcode Code, const std::string& Secret) {
    if (CallbackError)
      std::rethrow_exception(std::exchange(CallbackError, nullptr));
    if (Aborted)
      throw TRESTFailure(TFailureKind::Cancelled, std::u16string(CancelledMessage));
    const std::string Detail =
        Scrub(WithoutProxyCredentials(ErrorBuffer[0] ? ErrorBuffer : Curl().easy_strerror(Code), Proxy.Proxy),
              Secret);
    TTransferFacts Facts{TimedOut,
                         {Limits.SendTimeoutMs, Limits.ReadTimeoutMs, Limits.ReplyDeadlineMs,
                          Limits.MinUploadRate, Limits.MinUploadWindowMs}};
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_SSL_VERIFYRESULT, &Facts.VerifyResult);
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_OS_ERRNO, &Facts.OsErrno);
    throw TransferFailure(Code, Detail, Facts);
  }

  /// The client's settings that hold for the whole exchange: time-outs and trusted authorities.
  void ApplyClientSettings(const TRESTClient& Client) {
    CURL* H = Easy.Handle();
    Limits = {Client.SendTimeout(), Client.ReadTimeout(), Client.ReplyDeadline(), Client.MinUploadRate(),
              Client.MinUploadWindow()};
    Curl().easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Client.ConnectTimeout()));
    // The system's roots, and the extra authority in the file, if any.
    Trust.Apply(H, IsBlank(Client.CAFile()) ? std::string() : Utf16ToUtf8(Client.CAFile()));
  }

  /// The header lines of one hop; credentials only to the first request's origin.
  void SetHopHeaders(const TExchange& X, bool SameOrigin) {
    TSlist Headers;
    for (const auto& Hd : X.Head.Headers)
      if (SameOrigin || !Hd.OriginOnly)
        Headers.Append(Hd.Line);
    if (!X.Head.Overrides("Accept"))
      Headers.Append(AcceptLine);
    if (!X.Head.Overrides("Accept-Charset"))
      Headers.Append(AcceptCharsetLine);
    if (!X.Head.Overrides("User-Agent"))
      Headers.Append(UserAgentLine);
    if (X.Body.Source)
      Headers.Append("Content-type: " + X.Body.Type);
    Headers.Append("Expect:"); // libcurl would ask for 100-continue on bodies over 1 MiB
    Easy.SetHeaders(Headers.Release());
    // libcurl joins these with the cookies of its store into one Cookie header.
    const bool Cookies = SameOrigin && !X.Head.Cookies.empty();
    Curl().easy_setopt(Easy.Handle(), CURLOPT_COOKIE, Cookies ? X.Head.Cookies.c_str() : nullptr);
  }

  /// The address, the proxy, the method and the body of one hop.
  void SetHopRequest(const TExchange& X, std::string_view OriginScheme, const TRESTClient& Client) {
    CURL* H = Easy.Handle();
    Curl().easy_setopt(H, CURLOPT_URL, X.Url.c_str());
    Proxy = SystemProxy.ChoiceFor(Client.ProxyServer(), X.Url, OriginScheme);
    // Both are set on every hop: the handle keeps what an earlier exchange gave it.
    Curl().easy_setopt(H, CURLOPT_PROXY, Proxy.CurlProxy ? Proxy.CurlProxy->c_str() : nullptr);
    Curl().easy_setopt(H, CURLOPT_NOPROXY, Proxy.CurlNoProxy ? Proxy.CurlNoProxy->c_str() : nullptr);
    if (TBodySource* Body = X.Body.Source.get()) {
      Body->Rewind();
      Curl().easy_setopt(H, CURLOPT_POST, 1L);
      Curl().easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->Size()));
      // A body in memory is handed over whole: libcurl then sends a small one in the same write as
      // the request head, where the read callback would cost a second TLS record and round of
      // system calls on every send. A file body is read piece by piece through the callback.
      const auto* Memory = dynamic_cast<const TMemoryBody*>(Body);
      Curl().easy_setopt(H, CURLOPT_POSTFIELDS, Memory ? Memory->Bytes().data() : nullptr);
    } else {
      Curl().easy_setopt(H, CURLOPT_HTTPGET, 1L);
    }
    const bool Standard = X.Method == rmGET || X.Method == rmPOST;
    const std::string MethodText = Standard ? std::string() : CharsToBytes(MethodName(X.Method));
    Curl().easy_setopt(H, CURLOPT_CUSTOMREQUEST, Standard ? nullptr : MethodText.c_str());
  }

  /// Empties the state of the transfer: before each hop with its body, after the exchange without.
  void ResetTransfer(TBodySource* NextBody) {
    Body = NextBody;
    CallbackError = nullptr;
    StatusLine.clear();
    HeaderLines.clear();
    HeaderBytes = 0;
    HeadersEnded = false;
    ReplyBodyBytes = 0;
    ReplyText.reset();
    Ready = false;
    BodyOverLimit = false;
    Warning.clear();
    Watch.Stop();
    TimedOut = TTimedOut::None;
    ErrorBuffer[0] = '\0';
  }

  /// The status of a 2xx reply whose head came whole and whose body alone broke (cut short, over the
  /// size limit): the service took the request, so the reply stands with a warning. 0 otherwise.
  long AcceptedDespiteBody(CURLcode Code, const std::string& Secret) {
    const bool BodyBroke = Code == CURLE_PARTIAL_FILE || Code == CURLE_RECV_ERROR || BodyOverLimit;
    long Status = 0;
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_RESPONSE_CODE, &Status);
    if (!BodyBroke || !HeadersEnded || Status < 200 || Status > 299)
      return 0;
    if (BodyOverLimit)
      Warning = u"The reply body is larger than " + SizeText(MaxReplyBodyBytes) + u" and was cut there";
    else
      Warning =
          (Code == CURLE_PARTIAL_FILE ? u"The reply body was cut short: " : u"The reply body is broken: ") +
          Utf8ToUtf16(Scrub(ErrorBuffer[0] ? ErrorBuffer : Curl().easy_strerror(Code), Secret));
    CallbackError = nullptr;
    return Status;
  }

  /// One request and its reply; returns the reply's status.
  long RunHop(const TExchange& X, const TOrigin& Origin, const TRESTClient& Client) {
    SetHopHeaders(X, Origin == X.FirstOrigin);
    SetHopRequest(X, Origin.Scheme, Client);
    ResetTransfer(X.Body.Source.get());
    const CURLcode Code = Curl().easy_perform(Easy.Handle());
    Body = nullptr;
    if (Code != CURLE_OK) {
      long Tunnel = 0; // the proxy's reply to CONNECT, when it refused the tunnel
      Curl().easy_getinfo(Easy.Handle(), CURLINFO_HTTP_CONNECTCODE, &Tunnel);
      // A proxy that wants credentials: its reply is the outcome, as it would be for plain http.
      if (Tunnel == 407 && !CallbackError && HeadersEnded)
        return 407;
      if (!CallbackError)
        if (const std::u16string Failure = ProxyFailure(Proxy, Code, Tunnel, StatusLine, ErrorBuffer);
            !Failure.empty())
          throw TRESTFailure(TFailureKind::Proxy, Failure);
      if (const long Status = AcceptedDespiteBody(Code, X.Head.Secret))
        return Status;
      RaiseTransferError(Code, X.Head.Secret);
    }
    // libcurl takes a reply whose connection closes in the middle of its header lines (when no
    // Content-Length has come yet) for a whole reply without a body; it is a broken one.
    if (!HeadersEnded)
      throw TRESTFailure(TFailureKind::Interrupted,
                         u"The connection failed during the exchange: it closed before the reply's header "
                         u"lines ended");
    long Status = 0;
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_RESPONSE_CODE, &Status);
    return Status;
  }

  /// Where the reply of the hop to Origin sends the exchange next, or nothing when it is the final
  /// reply. A 303, and a 301 or 302 to a POST, turn the request into a GET without a body.
  std::optional<std::string> NextRedirect(long Status, const TOrigin& Origin, TExchange& X, int Redirects) {
    if (Status != 301 && Status != 302 && Status != 303 && Status != 307)
      return std::nullopt;
    char* Location = nullptr;
    Curl().easy_getinfo(Easy.Handle(), CURLINFO_REDIRECT_URL, &Location);
    if (!Location || !*Location)
      return std::nullopt;
    if (Redirects >= MaxRedirects)
      throw TRESTFailure(TFailureKind::Redirect, u"Too many redirects: more than " + IntToStr(MaxRedirects));
    std::string Next = Location;
    const TOrigin NextOrigin = OriginOf(Next);
    if (!NextOrigin.Valid || (NextOrigin.Scheme != "https" && NextOrigin.Scheme != "http"))
      throw TRESTFailure(TFailureKind::Redirect, u"The server redirected to an address that cannot be used");
    if (Origin.Scheme == "https" && NextOrigin.Scheme != "https")
      throw TRESTFailure(
          TFailureKind::Redirect,
          u"Refused a redirect from https to plain http: the request would travel unencrypted");
    if ((Status == 303 && X.Method != rmGET) || (X.Method == rmPOST && Status != 307)) {
      X.Method = rmGET;
      X.Body = {};
    }
    return Next;
  }

  /// Shapes the final reply into Response; a status of 500 or above then raises (see ServerFailure).
  /// A 2xx reply whose body cannot be inflated stands, with what inflated and a warning; another
  /// one raises.
  void TakeReply(long Status, TRESTResponse& Response, const std::string& Secret) {
    TReplyTextDecoder& Text = ReplyTextFor(Status);
    try {
      Text.Finish();
    } catch (const Exception& E) {
      throw TRESTFailure(Text.OverLimit() ? TFailureKind::TooLarge : TFailureKind::Other, E.Message());
    }
    Response.SetReply(static_cast<int>(Status), ReasonPhrase(StatusLine), ShapeHeaderLines(HeaderLines),
                      std::move(Text.Text()));
    if (Status >= 500)
      throw ServerFailure(Status, Response, Secret);
    Response.SetWarning(Warning.empty() ? Text.Fault() : Warning);
  }

  /// "The server answered "503 Busy"", its Retry-After and the first 1 KiB of its body.
  TRESTFailure ServerFailure(long Status, const TRESTResponse& Response, const std::string& Secret) const {
    constexpr size_t MaxShownBody = 1024;
    std::u16string Text =
        u"The server answered \"" + IntToStr(static_cast<int>(Status)) + u" " + Response.StatusText() + u"\"";
    const std::string RetryAfter = HeaderValue(HeaderLines, "Retry-After");
    if (!RetryAfter.empty())
      Text += u" (Retry-After: " + Utf8ToUtf16(RetryAfter) + u")";
    const std::u16string& Body = Response.Content();
    if (!IsBlank(Body)) {
      size_t Cut = std::min(Body.size(), MaxShownBody);
      if (Cut < Body.size() && Cut > 0 && IsHighSurrogate(Body[Cut - 1]))
        --Cut;
      Text += u": " + Body.substr(0, Cut) + (Cut < Body.size() ? u"..." : u"");
    }
    return TRESTFailure(TFailureKind::ServerError, Utf8ToUtf16(Scrub(Utf16ToUtf8(Text), Secret)),
                        static_cast<int>(Status), RetryAfterSeconds(RetryAfter));
  }
};

TRESTTransport::TRESTTransport() {
  CurlLibrary(); // raises when libcurl cannot be loaded
  FImpl = std::make_unique<TImpl>();
}

TRESTTransport::~TRESTTransport() = default;

std::string TRESTTransport::LastProxy() const {
  return ProxyForDisplay(FImpl->Proxy.Proxy);
}

void TRESTTransport::Execute(const TRESTRequest& Request, const TRESTClient& Client,
                             TRESTResponse& Response) {
  TImpl& I = *FImpl;
  Response.Reset();
  const std::vector<TRESTRequestParameter> Params = Request.EffectiveParams();
  TExchange X;
  const std::u16string Address = RequestAddress(Request, Client, Params);
  X.Url = Utf16ToUtf8(Address);
  X.FirstOrigin = OriginOf(X.Url);
  if (!X.FirstOrigin.Valid)
    throw TRESTFailure(TFailureKind::LocalInput,
                       u"The address \"" + Address + u"\" is not an absolute http or https address");
  try {
    X.Head = ParameterHead(Params);
    X.Method = Request.Method();
    X.Body = RequestBody(X.Method, Params, Client, X.Url);
  } catch (const Exception& E) {
    throw TRESTFailure(TFailureKind::LocalInput, E.Message());
  }
  I.ApplyClientSettings(Client);

  // Empties the transfer state even when a hop raises.
  struct TTransferGuard {
    TImpl& I;
    ~TTransferGuard() {
      I.Request = nullptr;
      I.ResetTransfer(nullptr); // a large reply's text is not kept for the client's whole life
    }
  } Guard{I};
  I.Request = &Request;
  I.Aborted = false;

  try {
    for (int Redirects = 0;; ++Redirects) {
      const TOrigin Origin = Redirects == 0 ? X.FirstOrigin : OriginOf(X.Url);
      const long Status = I.RunHop(X, Origin, Client);
      std::optional<std::string> Next = I.NextRedirect(Status, Origin, X, Redirects);
      if (!Next)
        return I.TakeReply(Status, Response, X.Head.Secret);
      X.Url = std::move(*Next);
    }
  } catch (const TRESTFailure&) {
    throw;
  } catch (const Exception& E) {
    // A file of the body that cannot be read (again), a header list that cannot be built.
    throw TRESTFailure(TFailureKind::LocalInput, E.Message());
  }
}

} // namespace kv
