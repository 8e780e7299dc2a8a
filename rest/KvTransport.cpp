#include "KvTransport.h"

#include "KvNetLibraries.h"
#include "KvWireForm.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kv {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* AcceptValue = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* AcceptCharsetValue = "UTF-8, *;q=0.8";
const std::string UserAgentValue = Utf16ToUtf8(TRESTClient::UserAgent);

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

struct TProxyFactoryDeleter {
  void operator()(pxProxyFactory* F) const { ProxyLibrary()->factory_free(F); }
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
    for (char& C : O.Host)
      if (C >= 'A' && C <= 'Z')
        C = static_cast<char>(C - 'A' + 'a');
    O.Valid = !O.Scheme.empty() && !O.Host.empty();
  }
  Curl().url_cleanup(U);
  return O;
}

std::string ReplaceAll(std::string S, const std::string& What, const std::string& With) {
  if (What.empty())
    return S;
  for (size_t Pos = S.find(What); Pos != std::string::npos; Pos = S.find(What, Pos + With.size()))
    S.replace(Pos, What.size(), With);
  return S;
}

/// Text with the credential (the whole header value and the token after "Bearer ") blotted out.
std::string Scrub(std::string Text, const std::string& Secret) {
  Text = ReplaceAll(std::move(Text), Secret, "***");
  if (Secret.starts_with("Bearer ") && Secret.size() > 7)
    Text = ReplaceAll(std::move(Text), Secret.substr(7), "***");
  return Text;
}

bool HasLineBreakOrNul(std::u16string_view S) {
  return S.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

} // namespace

struct TRESTTransport::TImpl {
  TCurlEasy Easy;
  std::unique_ptr<pxProxyFactory, TProxyFactoryDeleter> ProxyFactory;
  // The system's proxy choice per address, asked again once it is older than ProxyChoiceLifetime:
  // each libproxy lookup reads the configuration afresh (files, environment, /etc/services), which
  // costs more than a whole exchange on a kept-alive connection, and settings rarely change.
  struct TProxyChoice {
    std::string Proxy;
    TClock::time_point When;
  };
  static constexpr std::chrono::seconds ProxyChoiceLifetime{30};
  std::unordered_map<std::string, TProxyChoice> ProxyChoices;
  std::string DefaultCAInfo;
  std::string DefaultCAPath;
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
  std::string ReplyBody;
  bool Ready = false; // the connection is up and the request is about to go out
  TClock::time_point LastActivity;
  curl_off_t LastUp = 0, LastDown = 0;
  size_t LastHeaderBytes = 0;
  int SendTimeout = 30000, ReadTimeout = 30000;
  enum { NoTimeout, SendTimedOut, ReadTimedOut } TimedOut = NoTimeout;

  TImpl() {
    CURL* H = Easy.Handle();
    char* Value = nullptr;
    if (Curl().easy_getinfo(H, CURLINFO_CAINFO, &Value) == CURLE_OK && Value)
      DefaultCAInfo = Value;
    Value = nullptr;
    if (Curl().easy_getinfo(H, CURLINFO_CAPATH, &Value) == CURLE_OK && Value)
      DefaultCAPath = Value;
    if (DefaultCAPath.empty())
      DefaultCAPath = "/etc/ssl/certs";

    Curl().easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(H, CURLOPT_ERRORBUFFER, ErrorBuffer);
    Curl().easy_setopt(H, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Curl().easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(H, CURLOPT_COOKIEFILE, ""); // the cookie engine, in memory, for the handle's life
    Curl().easy_setopt(H, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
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

  // What the handle was last given, so that unchanged settings are not handed over again.
  std::string HeaderBlock, HeaderBlockSet;
  std::string CAFileSet;
  bool CASet = false;

  // The origin of the last address asked for: a component sends to the same address every time.
  std::string OriginUrl;
  TOrigin Origin;
  const TOrigin& OriginOfCached(const std::string& Url) {
    if (Url != OriginUrl || !Origin.Valid) {
      Origin = OriginOf(Url);
      OriginUrl = Url;
    }
    return Origin;
  }

  void Touch() { LastActivity = TClock::now(); }

  static size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
    auto* Self = static_cast<TImpl*>(User);
    const size_t N = Size * Count;
    std::string_view Line(Data, N);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
      Line.remove_suffix(1);
    Self->HeaderBytes += N; // counts as activity (OnProgress)
    if (Self->HeaderBytes > MaxReplyHeaderBytes) {
      Self->CallbackError = std::make_exception_ptr(Exception(
          u"The reply's header lines exceed " + SizeText(MaxReplyHeaderBytes) + u" and were refused"));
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
    if (N > MaxReplyBodyBytes - Self->ReplyBody.size()) {
      Self->CallbackError = std::make_exception_ptr(
          Exception(u"The reply body is larger than " + SizeText(MaxReplyBodyBytes) + u" and was refused"));
      return 0;
    }
    Self->ReplyBody.append(Data, N);
    return N;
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
    Self->LastUp = Self->LastDown = 0;
    Self->LastHeaderBytes = 0;
    Self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  static int OnProgress(void* User, curl_off_t DownTotal, curl_off_t DownNow, curl_off_t, curl_off_t UpNow) {
    auto* Self = static_cast<TImpl*>(User);
    if (Self->Request && Self->Request->OnProgress() && Self->ReportProgress(DownTotal, DownNow, UpNow))
      return 1;
    if (!Self->Ready)
      return 0; // still connecting: the connect time-out governs
    // Activity is any byte moved: sent, or received as header lines or body. It is noticed here
    // rather than in the data callbacks, which would read the clock for every header line.
    if (UpNow != Self->LastUp || DownNow != Self->LastDown || Self->HeaderBytes != Self->LastHeaderBytes) {
      Self->LastUp = UpNow;
      Self->LastDown = DownNow;
      Self->LastHeaderBytes = Self->HeaderBytes;
      Self->Touch();
      return 0;
    }
    const bool Sending = Self->Body && static_cast<uint64_t>(UpNow) < Self->Body->Size();
    const auto Silence =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Self->LastActivity).count();
    if (Sending && Silence > Self->SendTimeout) {
      Self->TimedOut = SendTimedOut;
      return 1;
    }
    if (!Sending && Silence > Self->ReadTimeout) {
      Self->TimedOut = ReadTimedOut;
      return 1;
    }
    return 0;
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

  /// The proxy for Url: the client's own when set, else the user's system configuration.
  std::string ProxyFor(const TRESTClient& Client, const std::string& Url) {
    if (!IsBlank(Client.ProxyServer()))
      return Utf16ToUtf8(Trim(Client.ProxyServer()));
    const auto Now = TClock::now();
    if (const auto It = ProxyChoices.find(Url);
        It != ProxyChoices.end() && Now - It->second.When < ProxyChoiceLifetime)
      return It->second.Proxy;
    if (ProxyChoices.size() >= 64) // redirects to many addresses: start afresh rather than grow
      ProxyChoices.clear();
    std::string Chosen = SystemProxyFor(Url);
    ProxyChoices[Url] = {Chosen, Now};
    return Chosen;
  }

  std::string SystemProxyFor(const std::string& Url) {
    const TProxyLibrary* Px = ProxyLibrary();
    if (!Px)
      return {}; // no libproxy, so no system configuration to follow
    if (!ProxyFactory)
      ProxyFactory.reset(Px->factory_new());
    if (!ProxyFactory)
      return {};
    char** Proxies = Px->get_proxies(ProxyFactory.get(), Url.c_str());
    std::string Chosen;
    if (Proxies && Proxies[0])
      Chosen = Proxies[0];
    Px->free_proxies(Proxies);
    if (Chosen.starts_with("direct://"))
      return {};
    if (Chosen.starts_with("socks://")) // libproxy's generic SOCKS; libcurl wants a version
      Chosen = "socks5://" + Chosen.substr(8);
    return Chosen;
  }

  [[noreturn]] void RaiseTransferError(CURLcode Code, const TRESTClient& Client, const std::string& Secret) {
    if (CallbackError)
      std::rethrow_exception(std::exchange(CallbackError, nullptr));
    std::string Detail = ErrorBuffer[0] ? ErrorBuffer : Curl().easy_strerror(Code);
    Detail = Scrub(Detail, Secret);
    std::string What;
    switch (Code) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (Aborted)
        throw Exception(std::u16string(CancelledMessage));
      if (TimedOut == SendTimedOut)
        throw Exception(u"The request could not be sent within " + IntToStr(Client.SendTimeout()) + u" ms");
      if (TimedOut == ReadTimedOut)
        throw Exception(u"No reply from the server within " + IntToStr(Client.ReadTimeout()) + u" ms");
      What = "The exchange was aborted";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      What = "The host name could not be resolved";
      break;
    case CURLE_COULDNT_CONNECT:
      What = "Could not connect to the server";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      What = "The connection timed out";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      What = "The secure connection failed";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      What = "The connection failed during the exchange";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      What = "The address cannot be used";
      break;
    default:
      What = "The exchange failed";
      break;
    }
    throw Exception(Utf8ToUtf16(What + ": " + Detail));
  }
};

TRESTTransport::TRESTTransport() {
  CurlLibrary(); // raises when libcurl cannot be loaded
  FImpl = std::make_unique<TImpl>();
}

TRESTTransport::~TRESTTransport() = default;

void TRESTTransport::Execute(const TRESTRequest& Request, const TRESTClient& Client,
                             TRESTResponse& Response) {
  TImpl& I = *FImpl;
  CURL* H = I.Easy.Handle();
  Response.Reset();

  const std::vector<TRESTRequestParameter> Params = Request.EffectiveParams();
  TRESTRequestMethod Method = Request.Method();

  // The address: the base address, then the resource when there is one.
  std::u16string Address = Client.BaseURL();
  if (!Request.Resource().empty()) {
    std::u16string_view Resource = Request.Resource();
    while (!Resource.empty() && Resource.front() == u'/')
      Resource.remove_prefix(1);
    Address += u"/";
    Address += Resource;
  }
  std::string Url = Utf16ToUtf8(Address);
  const TOrigin FirstOrigin = I.OriginOfCached(Url);
  if (!FirstOrigin.Valid)
    throw Exception(u"The address \"" + Address + u"\" is not an absolute http or https address");

  // Headers of the parameters. A line break in a name or value would start a header of its own.
  struct THeader {
    std::string Name;
    std::string Line;
    bool OriginOnly; // credentials: never sent to another origin
  };
  std::vector<THeader> ParamHeaders;
  std::string Secret; // the Authorization value, kept out of every error message
  for (const auto& P : Params) {
    if (P.Kind != pkHTTPHEADER)
      continue;
    if (HasLineBreakOrNul(P.Name) || HasLineBreakOrNul(P.Value))
      throw Exception(u"The request header \"" + (HasLineBreakOrNul(P.Name) ? u"?" : P.Name) +
                      u"\" holds a line break and cannot be sent");
    const bool Plain = (P.Options & poDoNotEncode) != 0;
    const std::string Name = Plain ? Utf16ToUtf8(P.Name) : PercentEncode(P.Name);
    const std::string Value = Plain ? Utf16ToUtf8(P.Value) : PercentEncode(P.Value);
    const bool Credential = SameText(P.Name, u"Authorization") || SameText(P.Name, u"Cookie");
    if (SameText(P.Name, u"Authorization"))
      Secret = Value;
    ParamHeaders.push_back({Name, Name + ": " + Value, Credential});
  }
  auto ParamOverrides = [&](std::string_view Name) {
    for (const auto& Hd : ParamHeaders)
      if (SameBytesText(Hd.Name, Name))
        return true;
    return false;
  };

  // The body, built before anything is sent: a file that cannot be opened raises here.
  auto HasBody = [](TRESTRequestMethod M) { return M == rmPOST || M == rmPUT || M == rmPATCH; };
  std::unique_ptr<TBodySource> Body;
  std::string BodyType;
  if (HasBody(Method)) {
    if (HasFileParameter(Params)) {
      auto Multipart = std::make_unique<TMultipartBody>(Params, MultipartBoundaryNow());
      BodyType = Multipart->ContentType();
      Body = std::move(Multipart);
    } else {
      Body = std::make_unique<TMemoryBody>(FormBody(Params));
      BodyType = "application/x-www-form-urlencoded";
    }
  } else {
    const std::string Query = FormBody(Params);
    if (!Query.empty())
      Url += (Url.find('?') == std::string::npos ? "?" : "&") + Query;
  }

  I.SendTimeout = Client.SendTimeout();
  I.ReadTimeout = Client.ReadTimeout();
  Curl().easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Client.ConnectTimeout()));
  // The extra authority in the file, if any; the system's roots from the hashed directory.
  const std::string CAFile = IsBlank(Client.CAFile()) ? I.DefaultCAInfo : Utf16ToUtf8(Client.CAFile());
  if (!I.CASet || CAFile != I.CAFileSet) {
    Curl().easy_setopt(H, CURLOPT_CAINFO, CAFile.empty() ? nullptr : CAFile.c_str());
    Curl().easy_setopt(H, CURLOPT_CAPATH, I.DefaultCAPath.c_str());
    I.CAFileSet = CAFile;
    I.CASet = true;
  }

  // Clears the transfer state even when a hop raises.
  struct TStateGuard {
    TImpl& I;
    ~TStateGuard() {
      I.Request = nullptr;
      I.Body = nullptr;
      I.CallbackError = nullptr;
      // A large reply's buffer is not kept for the client's whole life.
      if (I.ReplyBody.capacity() > 1024 * 1024)
        std::string().swap(I.ReplyBody);
    }
  } Guard{I};
  I.Request = &Request;
  I.Aborted = false;

  for (int Redirects = 0;; ++Redirects) {
    const TOrigin Origin = Redirects == 0 ? FirstOrigin : OriginOf(Url);
    const bool SameOrigin = Origin == FirstOrigin;

    // The header lines, one per line of Block; the handle's list is rebuilt only when they differ
    // from the last exchange's, which for a component sending again and again they seldom do.
    std::string& Block = I.HeaderBlock;
    Block.clear();
    auto Add = [&Block](std::string_view A, std::string_view B = {}) { Block.append(A).append(B) += '\n'; };
    for (const auto& Hd : ParamHeaders)
      if (SameOrigin || !Hd.OriginOnly)
        Add(Hd.Line);
    if (!ParamOverrides("Accept"))
      Add("Accept: ", AcceptValue);
    if (!ParamOverrides("Accept-Charset"))
      Add("Accept-Charset: ", AcceptCharsetValue);
    if (!ParamOverrides("User-Agent"))
      Add("User-Agent: ", UserAgentValue);
    if (Body)
      Add("Content-type: ", BodyType);
    Add("Expect:"); // libcurl would ask for 100-continue on bodies over 1 MiB
    if (Block != I.HeaderBlockSet) {
      TSlist Headers;
      for (size_t Start = 0, End; (End = Block.find('\n', Start)) != std::string::npos; Start = End + 1)
        Headers.Append(Block.substr(Start, End - Start));
      I.Easy.SetHeaders(Headers.Release());
      I.HeaderBlockSet = Block;
    }

    Curl().easy_setopt(H, CURLOPT_URL, Url.c_str());
    const std::string Proxy = I.ProxyFor(Client, Url);
    Curl().easy_setopt(H, CURLOPT_PROXY, Proxy.c_str()); // "" means no proxy, environment included

    if (Body) {
      Body->Rewind();
      Curl().easy_setopt(H, CURLOPT_POST, 1L);
      Curl().easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->Size()));
      // A body in memory is handed over whole: libcurl then sends a small one in the same write as
      // the request head, where the read callback would cost a second TLS record and round of
      // system calls on every send. A file body is read piece by piece through the callback.
      const auto* Memory = dynamic_cast<const TMemoryBody*>(Body.get());
      Curl().easy_setopt(H, CURLOPT_POSTFIELDS, Memory ? Memory->Bytes().data() : nullptr);
    } else {
      Curl().easy_setopt(H, CURLOPT_HTTPGET, 1L);
    }
    const bool Standard = Method == rmGET || Method == rmPOST;
    const std::string MethodText = Standard ? std::string() : CharsToBytes(MethodName(Method));
    Curl().easy_setopt(H, CURLOPT_CUSTOMREQUEST, Standard ? nullptr : MethodText.c_str());

    I.Body = Body.get();
    I.CallbackError = nullptr;
    I.StatusLine.clear();
    I.HeaderLines.clear();
    I.HeaderBytes = 0;
    I.HeadersEnded = false;
    I.ReplyBody.clear();
    I.Ready = false;
    I.TimedOut = TImpl::NoTimeout;
    I.ErrorBuffer[0] = '\0';
    I.Touch();

    const CURLcode Code = Curl().easy_perform(H);
    I.Body = nullptr;
    if (Code != CURLE_OK)
      I.RaiseTransferError(Code, Client, Secret);
    // libcurl takes a reply whose connection closes in the middle of its header lines (when no
    // Content-Length has come yet) for a whole reply without a body; it is a broken one.
    if (!I.HeadersEnded)
      throw Exception(u"The connection failed during the exchange: it closed before the reply's header "
                      u"lines ended");

    long Status = 0;
    Curl().easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Status);
    char* Location = nullptr;
    Curl().easy_getinfo(H, CURLINFO_REDIRECT_URL, &Location);

    if ((Status == 301 || Status == 302 || Status == 303 || Status == 307) && Location && *Location) {
      if (Redirects >= MaxRedirects)
        throw Exception(u"Too many redirects: more than " + IntToStr(MaxRedirects));
      const std::string Next = Location;
      const TOrigin NextOrigin = OriginOf(Next);
      if (!NextOrigin.Valid || (NextOrigin.Scheme != "https" && NextOrigin.Scheme != "http"))
        throw Exception(u"The server redirected to an address that cannot be used");
      if (Origin.Scheme == "https" && NextOrigin.Scheme != "https")
        throw Exception(u"Refused a redirect from https to plain http: the request would travel unencrypted");
      if ((Status == 303 && Method != rmGET) || (Method == rmPOST && Status != 307)) {
        Method = rmGET;
        Body.reset();
      }
      Url = Next;
      continue;
    }

    const std::string StatusLine = I.StatusLine;
    Response.SetReply(static_cast<int>(Status), ReasonPhrase(StatusLine), ShapeHeaderLines(I.HeaderLines),
                      ShapeContent(static_cast<int>(Status), I.HeaderLines, I.ReplyBody));
    I.ReplyBody.clear();
    if (Status >= 500)
      throw Exception(Utf8ToUtf16(Scrub(StatusLine, Secret)));
    return;
  }
}

} // namespace kv
