#include "KvProxyChoice.h"

#include "KvNetLibraries.h"
#include "KvText.h"

#include <cstdlib>
#include <utility>

namespace kv {

namespace {

bool IsAsciiLetter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}

const char* FirstSet(const TGetEnv& GetEnv, const char* A, const char* B) {
  const char* Value = GetEnv(A);
  return Value ? Value : GetEnv(B);
}

bool IsDirect(std::u16string_view Fixed) {
  return SameText(Fixed, u"direct") || SameText(Fixed, u"direct://");
}

/// Where what follows the scheme of Proxy begins ("http://"), 0 without one. What stands before a
/// "://" is a scheme only when it is a scheme's name: "user:pw://x@host" has none, and all of it
/// is user information.
size_t AfterScheme(std::string_view Proxy) {
  const std::string_view Scheme = ProxyScheme(Proxy);
  return Scheme.empty() ? 0 : Scheme.size() + 3;
}

/// Where the host (with its port) of Proxy begins and ends, past any scheme and user information.
/// The user information ends at the last "@": a password may hold "/", "?" or "#" as typed, and a
/// proxy's address has no path that could hold an "@" of its own.
std::pair<size_t, size_t> Authority(std::string_view Proxy) {
  const size_t Start = AfterScheme(Proxy);
  const size_t At = Proxy.rfind('@');
  const size_t HostStart = At == std::string_view::npos || At < Start ? Start : At + 1;
  size_t End = Proxy.find_first_of("/?#", HostStart);
  if (End == std::string_view::npos)
    End = Proxy.size();
  return {HostStart, End};
}

} // namespace

std::string EnvironmentProxy(std::string_view Scheme, const TGetEnv& GetEnv) {
  std::string Lower(Scheme), Upper(Scheme);
  for (char& C : Lower)
    C = (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
  Lower += "_proxy";
  for (char& C : Upper)
    C = (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
  Upper += "_PROXY";
  const char* Value = GetEnv(Lower.c_str());
  if (!Value && Lower != "http_proxy")
    Value = GetEnv(Upper.c_str());
  if (!Value)
    Value = FirstSet(GetEnv, "all_proxy", "ALL_PROXY");
  return Value ? Value : "";
}

bool SystemProxyMayDiffer(std::string_view Scheme, const TGetEnv& GetEnv) {
  for (const char* Name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "KDE_FULL_SESSION", "PX_MODULE_PATH"})
    if (const char* Value = GetEnv(Name); Value && *Value)
      return true;
  // The variables libproxy's own environment reading takes, in its order.
  const char* Read = Scheme == "https" ? FirstSet(GetEnv, "https_proxy", "HTTPS_PROXY") : nullptr;
  if (!Read)
    Read = FirstSet(GetEnv, "http_proxy", "HTTP_PROXY");
  if (!Read)
    return false; // libproxy answers direct, and the environment is read by curl's rules after all
  const std::string Value = LowerCaseBytes(std::string(TrimBytes(Read)));
  for (const std::string_view Special : {"pac+", "wpad:", "socks:"})
    if (Value.starts_with(Special))
      return true;
  return Read != EnvironmentProxy(Scheme, GetEnv);
}

TProxyChoice ChooseProxy(std::string_view Scheme, std::u16string_view FixedProxy,
                         const std::optional<std::string>& SystemAnswer, const TGetEnv& GetEnv) {
  const TProxyChoice Direct{std::string(), std::string(), std::string(), false};
  const std::u16string Fixed = Trim(FixedProxy);
  if (IsDirect(Fixed))
    return Direct;
  if (!Fixed.empty()) {
    // The client's own proxy for every address: the no_proxy variable is not asked either.
    const std::string Proxy = Utf16ToUtf8(Fixed);
    return {Proxy, std::string(), Proxy, false};
  }
  const char* NoProxy = FirstSet(GetEnv, "no_proxy", "NO_PROXY");
  const bool MayBeExempt = NoProxy && *NoProxy;
  std::string Answer = SystemAnswer.value_or("direct://");
  if (!Answer.empty() && !Answer.starts_with("direct://")) {
    if (Answer.starts_with("socks://")) // libproxy's generic SOCKS; libcurl wants a version
      Answer = "socks5://" + Answer.substr(8);
    // no_proxy stays libcurl's to apply, by curl's rules, as for the environment's own proxies.
    return {Answer, std::nullopt, Answer, MayBeExempt};
  }
  std::string FromEnvironment = EnvironmentProxy(Scheme, GetEnv);
  if (!FromEnvironment.empty())
    return {std::nullopt, std::nullopt, std::move(FromEnvironment), MayBeExempt};
  return Direct;
}

std::string_view ProxyScheme(std::string_view Proxy) {
  const size_t End = Proxy.find("://");
  if (End == std::string_view::npos || End == 0 || !IsAsciiLetter(Proxy[0]))
    return {};
  for (const char C : Proxy.substr(0, End))
    if (!IsAsciiLetter(C) && !(C >= '0' && C <= '9') && C != '+' && C != '-' && C != '.')
      return {};
  return Proxy.substr(0, End);
}

std::string ProxyForDisplay(std::string_view Proxy) {
  const size_t Start = AfterScheme(Proxy);
  const size_t HostStart = Authority(Proxy).first;
  return std::string(Proxy.substr(0, Start)).append(Proxy.substr(HostStart));
}

std::string WithoutProxyCredentials(std::string_view Text, std::string_view Proxy) {
  const size_t Start = AfterScheme(Proxy);
  const std::string_view UserInfo = Proxy.substr(Start, Authority(Proxy).first - Start);
  std::string Out(Text);
  if (!UserInfo.empty())
    for (size_t At; (At = Out.find(UserInfo)) != std::string::npos;)
      Out.erase(At, UserInfo.size());
  return Out;
}

std::string ProxyHost(std::string_view Proxy) {
  const auto [Start, End] = Authority(Proxy);
  const std::string_view HostPort = Proxy.substr(Start, End - Start);
  if (HostPort.starts_with('[')) {
    const size_t Close = HostPort.find(']');
    return std::string(HostPort.substr(1, Close == std::string_view::npos ? Close : Close - 1));
  }
  return std::string(HostPort.substr(0, HostPort.find(':')));
}

std::u16string ProxyFailure(const TProxyChoice& Choice, int Code, long TunnelStatus,
                            std::string_view StatusLine, std::string_view CurlDetail) {
  if (Choice.Proxy.empty())
    return {};
  const std::string Shown = ProxyForDisplay(Choice.Proxy);
  // libcurl's text may name the proxy as it was given, credentials and all.
  const std::string Detail = WithoutProxyCredentials(CurlDetail, Choice.Proxy);
  std::string Text;
  if (TunnelStatus >= 300) {
    const size_t Space = StatusLine.find(' ');
    const std::string_view Reply =
        Space == std::string_view::npos ? StatusLine : StatusLine.substr(Space + 1);
    Text = "The proxy " + Shown + " refused the tunnel to the server: " +
           (Reply.empty() ? std::to_string(TunnelStatus) : std::string(Reply));
  } else if (Code == CURLE_COULDNT_RESOLVE_PROXY) {
    Text = "The proxy " + Shown + " could not be found: " + std::string(Detail);
  } else if (Code == CURLE_COULDNT_CONNECT || Code == CURLE_OPERATION_TIMEDOUT || Code == CURLE_PROXY) {
    // With no_proxy set the connection may have gone straight to the server; libcurl's text names
    // the host it tried.
    if (Choice.MayBeExempt &&
        Detail.find(" to " + ProxyHost(Choice.Proxy) + " port ") == std::string_view::npos)
      return {};
    Text = "Could not connect to the proxy " + Shown + ": " + std::string(Detail);
  } else {
    return {};
  }
  return Utf8ToUtf16(Text);
}

namespace {

struct TProxyFactoryDeleter {
  void operator()(pxProxyFactory* F) const { ProxyLibrary()->factory_free(F); }
};

using TClock = std::chrono::steady_clock;

} // namespace

struct TSystemProxy::TImpl {
  std::unique_ptr<pxProxyFactory, TProxyFactoryDeleter> Factory;
  struct TAnswer {
    std::string Proxy;
    TClock::time_point When;
  };
  std::unordered_map<std::string, TAnswer> Answers;

  std::optional<std::string> Ask(const std::string& Url) {
    const TProxyLibrary* Px = ProxyLibrary();
    if (!Px)
      return std::nullopt;
    if (!Factory)
      Factory.reset(Px->factory_new());
    if (!Factory)
      return std::nullopt;
    char** Proxies = Px->get_proxies(Factory.get(), Url.c_str());
    std::string First = Proxies && Proxies[0] ? Proxies[0] : "direct://";
    Px->free_proxies(Proxies);
    return First;
  }
};

TSystemProxy::TSystemProxy() : FImpl(std::make_unique<TImpl>()) {}

TSystemProxy::~TSystemProxy() = default;

std::optional<std::string> TSystemProxy::AnswerFor(const std::string& Url) {
  auto& Answers = FImpl->Answers;
  const auto Now = TClock::now();
  if (const auto It = Answers.find(Url); It != Answers.end() && Now - It->second.When < AnswerLifetime)
    return It->second.Proxy;
  std::optional<std::string> Answer = FImpl->Ask(Url);
  if (!Answer)
    return Answer;          // no libproxy: nothing worth keeping
  if (Answers.size() >= 64) // redirects to many addresses: start afresh rather than grow
    Answers.clear();
  Answers[Url] = {*Answer, Now};
  return Answer;
}

TProxyChoice TSystemProxy::ChoiceFor(std::u16string_view FixedProxy, const std::string& Url,
                                     std::string_view Scheme) {
  const TGetEnv GetEnv = [](const char* Name) { return static_cast<const char*>(std::getenv(Name)); };
  // Without a desktop session libproxy reads the same variables as libcurl: loading it and its
  // modules would cost a new process more than its whole exchange.
  const bool AskSystem = IsBlank(FixedProxy) && SystemProxyMayDiffer(Scheme, GetEnv);
  const std::optional<std::string> Answer = AskSystem ? AnswerFor(Url) : std::nullopt;
  return ChooseProxy(Scheme, FixedProxy, Answer, GetEnv);
}

} // namespace kv
