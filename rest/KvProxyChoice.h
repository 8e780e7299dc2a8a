// Which proxy an exchange goes through, decided the way users expect from their settings.
//
// In order: the client's fixed proxy ("direct" for none at all); else the system's answer through
// libproxy (desktop settings, a configuration script, the environment); else, when libproxy is
// missing or answers direct while a proxy variable is set, libcurl's own reading of the environment.
// libproxy reads the variables by rules of its own (no all_proxy, no value without a scheme), and
// a user who sets them expects curl's: handing that case to libcurl means a configured proxy is never
// silently skipped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

/// Reads one environment variable; null when it is not set.
using TGetEnv = std::function<const char*(const char* Name)>;

/// What libcurl is told for one exchange, and which proxy that means.
struct TProxyChoice {
  /// Given as CURLOPT_PROXY: null lets libcurl read https_proxy, http_proxy, all_proxy and their
  /// kin itself; "" is no proxy at all; else the proxy.
  std::optional<std::string> CurlProxy;
  /// Given as CURLOPT_NOPROXY: null lets libcurl apply the no_proxy variable; "" exempts nothing.
  std::optional<std::string> CurlNoProxy;
  /// The proxy this choice sends through, as configured (credentials included); empty for none.
  std::string Proxy;
  /// True when the no_proxy variable may still exempt the host from Proxy.
  bool MayBeExempt = false;

  bool operator==(const TProxyChoice&) const = default;
};

/// The proxy libcurl takes from the environment for an address of Scheme, by curl's rules: the
/// lower-case <scheme>_proxy, then its upper-case form (never HTTP_PROXY, which a web server's CGI
/// environment lets a client set), then all_proxy, ALL_PROXY. The first one set decides, even when
/// empty. Empty when there is none.
std::string EnvironmentProxy(std::string_view Scheme, const TGetEnv& GetEnv);

/// True when libproxy may answer otherwise than the environment read by curl's rules (EnvironmentProxy)
/// for an address of Scheme, so that it is worth loading and asking: in a desktop session, whose
/// settings libproxy reads (XDG_CURRENT_DESKTOP, DESKTOP_SESSION, GNOME_DESKTOP_SESSION_ID,
/// KDE_FULL_SESSION); when libproxy is pointed at modules of its own (PX_MODULE_PATH); or when the
/// variable libproxy reads for Scheme (https_proxy, HTTPS_PROXY, then http_proxy, HTTP_PROXY for
/// every scheme) names a configuration script ("pac+...", "wpad:"), a SOCKS proxy of no version, or
/// another proxy than curl's rules give. Elsewhere libproxy would read the same variable as libcurl:
/// a process without a desktop session does not load it at all.
bool SystemProxyMayDiffer(std::string_view Scheme, const TGetEnv& GetEnv);

/// The decision for an address of Scheme. FixedProxy is the client's setting (blank for the
/// system's choice, "direct" for no proxy with the environment ignored); SystemAnswer is libproxy's
/// first answer ("direct://", "http://host:port"...), or null when libproxy is not available.
TProxyChoice ChooseProxy(std::string_view Scheme, std::u16string_view FixedProxy,
                         const std::optional<std::string>& SystemAnswer, const TGetEnv& GetEnv);

/// The scheme Proxy begins with ("socks5h" of "socks5h://host:1080"); empty when it has none, or
/// when what stands before "://" is not a scheme's name (letters, digits, "+", "-", ".").
std::string_view ProxyScheme(std::string_view Proxy);
/// Proxy with any user name and password taken out ("http://user:pw@host:3128" gives
/// "http://host:3128"), for messages.
std::string ProxyForDisplay(std::string_view Proxy);
/// Text with the user name and password of Proxy, as Proxy writes them ("user:pw@"), taken out
/// wherever they stand: for libcurl's error texts, which may quote the proxy as it was given.
std::string WithoutProxyCredentials(std::string_view Text, std::string_view Proxy);
/// The host part of Proxy ("host" of "user:pw@host:3128", "::1" of "http://[::1]:3128").
std::string ProxyHost(std::string_view Proxy);

/// The message for a failed exchange when the proxy of Choice was the problem: it could not be found
/// or reached, or it refused the tunnel (TunnelStatus, its reply to CONNECT, with StatusLine). Empty
/// when the proxy is not to blame. Code is libcurl's result, Detail its error text.
std::u16string ProxyFailure(const TProxyChoice& Choice, int Code, long TunnelStatus,
                            std::string_view StatusLine, std::string_view Detail);

/// The system's proxy configuration through libproxy, asked once per address and then again only
/// when its answer is 30 seconds old, so a change of settings takes effect within that time: each
/// lookup reads the configuration afresh (files, environment, /etc/services), which costs more than
/// a whole exchange on a kept-alive connection, and settings rarely change.
class TSystemProxy {
public:
  TSystemProxy();
  ~TSystemProxy();
  TSystemProxy(const TSystemProxy&) = delete;
  TSystemProxy& operator=(const TSystemProxy&) = delete;

  /// libproxy's first answer for Url, or null when libproxy cannot be loaded.
  std::optional<std::string> AnswerFor(const std::string& Url);

  /// The choice for Url, of scheme Scheme, with the client's FixedProxy and the process environment.
  TProxyChoice ChoiceFor(std::u16string_view FixedProxy, const std::string& Url, std::string_view Scheme);

  static constexpr std::chrono::seconds AnswerLifetime{30};

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace kv
