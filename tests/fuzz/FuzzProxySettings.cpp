// The proxy settings: a proxy address with a user name and password, given as the client's proxy
// (kvnotify's --proxy, the program's setting), as the system's answer or in the environment beside a
// no_proxy list. Whatever the address, no message made of it (the failure of an exchange through it,
// the proxy shown for the last exchange, a refused --proxy) carries the password.
#include "KvCliOptions.h"
#include "KvProxyChoice.h"
#include "KvText.h"

#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// S with its bytes outside printable ASCII as \xNN, for the report of a failure.
std::string Escaped(const std::string& S) {
  std::string Out;
  for (const unsigned char C : S) {
    char Hex[8];
    std::snprintf(Hex, sizeof Hex, "\\x%02x", C);
    Out += C >= 0x20 && C < 0x7f && C != '\\' ? std::string(1, static_cast<char>(C)) : std::string(Hex);
  }
  return Out;
}

/// Where the address is set.
enum class TPlace { Fixed, System, Environment };

struct TSetting {
  TPlace Place = TPlace::Fixed;
  std::string Variable; ///< for the environment
  std::string NoProxy;
  bool HasNoProxy = false;
  int Code = 0;
  long Tunnel = 0;
  std::string StatusLine;
  std::string DetailBefore, DetailAfter; ///< libcurl's text, around the address when it names it
  int DetailForm = 0;
};

/// Every message the address goes into, one text for each kind (empty when none is made).
std::vector<std::string> Messages(const TSetting& S, const std::string& Proxy) {
  std::map<std::string, std::string> Env;
  if (S.Place == TPlace::Environment)
    Env[S.Variable] = Proxy;
  if (S.HasNoProxy)
    Env["no_proxy"] = S.NoProxy;
  const kv::TGetEnv GetEnv = [&Env](const char* Name) -> const char* {
    const auto It = Env.find(Name);
    return It == Env.end() ? nullptr : It->second.c_str();
  };
  const std::u16string Fixed = S.Place == TPlace::Fixed ? kv::Utf8ToUtf16(Proxy) : std::u16string();
  const std::optional<std::string> Answer =
      S.Place == TPlace::System ? std::optional<std::string>(Proxy) : std::nullopt;
  const kv::TProxyChoice Choice = kv::ChooseProxy("https", Fixed, Answer, GetEnv);

  // libcurl's own text names the proxy as it was given to libcurl, or its host alone.
  std::string Detail = S.DetailBefore;
  if (S.DetailForm == 1)
    Detail += Choice.Proxy;
  else if (S.DetailForm == 2)
    Detail += kv::ProxyHost(Choice.Proxy);
  Detail += S.DetailAfter;

  std::vector<std::string> Out = {
      kv::Utf16ToUtf8(kv::ProxyFailure(Choice, S.Code, S.Tunnel, S.StatusLine, Detail)),
      kv::ProxyForDisplay(Choice.Proxy)};
  Out.emplace_back(); // the usage error of a refused --proxy, when there is one
  if (S.Place == TPlace::Fixed) {
    try {
      // Joined to its option, the address is read as the option's value even when it begins with "-".
      kvcli::ParseCommandLine({"--proxy=" + Proxy, "status"});
    } catch (const kvcli::TUsageError& E) {
      Out.back() = kvcli::UsageErrorText(E);
    }
  }
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  static const std::array<std::string, 7> Schemes = {"",         "http://", "https://", "socks5h://",
                                                     "socks://", "HTTP://", "ftp://"};
  static const std::array<std::string, 5> Variables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                       "all_proxy", "ALL_PROXY"};
  static const std::array<int, 5> Codes = {CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT,
                                           CURLE_OPERATION_TIMEDOUT, CURLE_PROXY, CURLE_SEND_ERROR};
  std::string Scheme = In.PickValueInArray(Schemes);
  if (In.ConsumeBool())
    Scheme = In.ConsumeRandomLengthString(12) + "://";
  const std::string User = In.ConsumeRandomLengthString(16);
  const std::string Password = In.ConsumeRandomLengthString(16); // so a letter is always left over
  const std::string Host = In.ConsumeRandomLengthString(40);

  TSetting S;
  S.Place = static_cast<TPlace>(In.ConsumeIntegralInRange(0, 2));
  S.Variable = In.PickValueInArray(Variables);
  S.HasNoProxy = In.ConsumeBool();
  S.NoProxy = In.ConsumeRandomLengthString(40);
  S.Code = In.PickValueInArray(Codes);
  S.Tunnel = In.ConsumeBool() ? In.ConsumeIntegralInRange<long>(100, 599) : 0;
  S.StatusLine = In.ConsumeRandomLengthString(40);
  S.DetailForm = In.ConsumeIntegralInRange(0, 2);
  S.DetailBefore = In.ConsumeRandomLengthString(40);
  S.DetailAfter = In.ConsumeRemainingBytesAsString();
  // No setting carries a NUL byte: not the environment, a command line or libproxy's C strings.
  for (const std::string_view Part : std::initializer_list<std::string_view>{Scheme, User, Password, Host})
    if (Part.find('\0') != std::string_view::npos)
      return 0;
  // Without a scheme, "user://rest" names the scheme "user": the password is then no password.
  if (Password.empty() || (Scheme.empty() && (User + ":" + Password).find("://") != std::string::npos))
    return 0;

  const std::vector<std::string> With = Messages(S, Scheme + User + ":" + Password + "@" + Host);
  // The same setting with another password of the same length, of a letter that appears nowhere in
  // the setting: a message that holds the password's bytes even then has them from elsewhere (the
  // host, libcurl's text), and says nothing about this rule. The letter must be foreign to libcurl's
  // text too, or that text could hold the other credentials by chance and lose them to the stripping.
  const std::string Everything =
      Scheme + User + Password + Host + S.NoProxy + S.StatusLine + S.DetailBefore + S.DetailAfter;
  char Letter = 'a';
  while (Letter <= 'z' && Everything.find(Letter) != std::string::npos)
    ++Letter;
  if (Letter > 'z')
    return 0;
  const std::vector<std::string> Without =
      Messages(S, Scheme + User + ":" + std::string(Password.size(), Letter) + "@" + Host);
  for (size_t I = 0; I < With.size(); ++I)
    if (Without[I].find(Password) == std::string::npos && With[I].find(Password) != std::string::npos) {
      std::fprintf(stderr, "the password \"%s\" is in message %zu: \"%s\" (with another password: \"%s\")\n",
                   Escaped(Password).c_str(), I, Escaped(With[I]).c_str(), Escaped(Without[I]).c_str());
      std::abort();
    }
  return 0;
}
