// Proxies as users set them, read from the proxy's own log: tinyproxy in front of the loopback TLS
// server, every environment form and no_proxy form, the client's fixed proxy, credentials, a proxy
// that wants them, a dead one. The table runs twice: with libproxy, and again in a child process
// that a private mount namespace keeps from loading libproxy.
#include "KvProxyChoice.h"
#include "KvRest.h"
#include "KvProxyChoice.h"
#include "KvTestRest.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"
#include "KvTinyProxy.h"
#include "KvTransport.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace kv;

namespace {

using TVars = std::vector<std::pair<std::string, std::string>>;

/// Sets the proxy variables of one case, every other one unset, and puts the old values back.
class TProxyEnvironment {
public:
  explicit TProxyEnvironment(const TVars& Vars) {
    for (const char* Name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "PX_MODULE_PATH"}) {
      if (const char* Value = std::getenv(Name))
        FSaved.emplace_back(Name, Value);
      FNames.push_back(Name);
      ::unsetenv(Name);
    }
    for (const auto& [Name, Value] : Vars)
      ::setenv(Name.c_str(), Value.c_str(), 1);
  }
  ~TProxyEnvironment() {
    for (const auto& Name : FNames)
      ::unsetenv(Name.c_str());
    for (const auto& [Name, Value] : FSaved)
      ::setenv(Name.c_str(), Value.c_str(), 1);
  }

private:
  std::vector<std::string> FNames;
  TVars FSaved;
};

std::string Replace(std::string Text, const std::string& What, const std::string& With) {
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + With.size()))
    Text.replace(At, What.size(), With);
  return Text;
}

bool Mapped(const std::string& Library) {
  std::ifstream Maps("/proc/self/maps");
  for (std::string Line; std::getline(Maps, Line);)
    if (Line.find(Library) != std::string::npos)
      return true;
  return false;
}

constexpr const char* HideLibproxyVariable = "KV_TEST_LIBPROXY_HIDDEN";

struct TProxyCase {
  const char* Form;
  TVars Vars; // "{proxy}" stands for 127.0.0.1:PORT of the proxy, "{port}" for the server's port
  const char* Host = "127.0.0.1";
  bool PlainHttp = false; // an http:// address, which the proxy forwards without CONNECT
  bool Proxied = true;
  bool ProxiedWithoutLibproxy = true;
};

const std::vector<TProxyCase> Cases = {
    {"https_proxy", {{"https_proxy", "http://{proxy}"}}},
    {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://{proxy}"}}},
    {"https_proxy without a scheme", {{"https_proxy", "{proxy}"}}},
    {"all_proxy", {{"all_proxy", "http://{proxy}"}}},
    {"ALL_PROXY without a scheme", {{"ALL_PROXY", "{proxy}"}}},
    {"https_proxy with user and password", {{"https_proxy", "http://someone:pw@{proxy}"}}},
    {"http_proxy, http address", {{"http_proxy", "http://{proxy}"}}, "127.0.0.1", true},
    // libproxy takes http_proxy for every scheme and HTTP_PROXY too; curl does neither.
    {"http_proxy, https address", {{"http_proxy", "http://{proxy}"}}, "127.0.0.1", false, true, false},
    {"HTTP_PROXY, http address", {{"HTTP_PROXY", "http://{proxy}"}}, "127.0.0.1", true, true, false},
    {"no_proxy host",
     {{"https_proxy", "http://{proxy}"}, {"no_proxy", "127.0.0.1"}},
     "127.0.0.1",
     false,
     false,
     false},
    {"NO_PROXY host",
     {{"https_proxy", "http://{proxy}"}, {"NO_PROXY", "127.0.0.1"}},
     "127.0.0.1",
     false,
     false,
     false},
    {"no_proxy list",
     {{"https_proxy", "{proxy}"}, {"no_proxy", "example.org, 127.0.0.1"}},
     "127.0.0.1",
     false,
     false,
     false},
    {"no_proxy .domain",
     {{"https_proxy", "http://{proxy}"}, {"no_proxy", ".localhost"}},
     "localhost",
     false,
     false,
     false},
    {"no_proxy other domain", {{"https_proxy", "http://{proxy}"}, {"no_proxy", ".example.org"}}, "localhost"},
    // curl 7.88 takes "host:port" for a host name that never matches.
    {"no_proxy host:port", {{"https_proxy", "http://{proxy}"}, {"no_proxy", "127.0.0.1:{port}"}}},
    {"no_proxy CIDR",
     {{"https_proxy", "http://{proxy}"}, {"no_proxy", "127.0.0.0/8"}},
     "127.0.0.1",
     false,
     false,
     false},
    {"no_proxy *", {{"https_proxy", "http://{proxy}"}, {"no_proxy", "*"}}, "127.0.0.1", false, false, false},
    {"nothing set", {}, "127.0.0.1", false, false, false},
};

class Proxy : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Tiny.Start();
  }
  std::string Expand(const std::string& Text) const {
    return Replace(Replace(Text, "{proxy}", Tiny.HostPort()), "{port}", std::to_string(Server.Port()));
  }
  /// GET /api/status of the server at Host through a new client; the proxy's requests it caused.
  std::vector<std::string> Get(TWiredRest& Rest, const std::string& Host, bool PlainHttp = false) {
    const size_t Before = Tiny.Requests().size();
    const std::string Origin =
        (PlainHttp ? "http://" : "https://") + Host + ":" + std::to_string(Server.Port());
    Rest.Aim(Utf8ToUtf16(Origin + "/api/status"), rmGET);
    try {
      Rest.Request.Execute();
    } catch (const Exception& E) {
      // The TLS server does not speak plain http: such an exchange fails once it got there.
      if (!PlainHttp)
        ADD_FAILURE() << E.what();
    }
    std::vector<std::string> Caused = Tiny.Requests();
    Caused.erase(Caused.begin(), Caused.begin() + static_cast<long>(Before));
    return Caused;
  }

  TTestTlsServer Server;
  TTinyProxy Tiny;
};

// Each row answers the same whether or not a desktop session is there to make libproxy worth
// asking: without one, libproxy is loaded only for the rows where it reads the environment otherwise
// than libcurl does (LazyLoadTests.cpp checks that it stays unloaded for the others).
TEST_F(Proxy, EveryFormOfTheEnvironment) {
  const bool Hidden = std::getenv(HideLibproxyVariable) != nullptr;
  // libproxy's desktop modules know no such desktop, so its answer still comes from the environment.
  const std::vector<std::pair<const char*, TVars>> Sessions = {
      {"no desktop session", {}}, {"a desktop session", {{"XDG_CURRENT_DESKTOP", "X-KvTest"}}}};
  for (const auto& [Session, SessionVars] : Sessions) {
    for (const TProxyCase& C : Cases) {
      SCOPED_TRACE(std::string(Session) + ": " + C.Form);
      TVars Vars = SessionVars;
      for (const auto& [Name, Value] : C.Vars)
        Vars.emplace_back(Name, Expand(Value));
      TProxyEnvironment Environment(Vars);
      TWiredRest Rest;
      const int ConnectionsBefore = Server.Connections();
      const size_t RequestsBefore = Server.Requests().size();
      const std::vector<std::string> Caused = Get(Rest, C.Host, C.PlainHttp);
      const bool Expected = Hidden ? C.ProxiedWithoutLibproxy : C.Proxied;
      const std::string Target = std::string(C.Host) + ":" + std::to_string(Server.Port());
      const std::string Line =
          C.PlainHttp ? "GET http://" + Target + "/api/status HTTP/1.1" : "CONNECT " + Target + " HTTP/1.1";
      EXPECT_EQ(Caused, Expected ? std::vector<std::string>{Line} : std::vector<std::string>{});
      // The exchange reached the server either way.
      if (C.PlainHttp) {
        EXPECT_GT(Server.Connections(), ConnectionsBefore);
      } else {
        EXPECT_EQ(Rest.Response.StatusCode(), 200);
        EXPECT_EQ(Server.Requests().size(), RequestsBefore + 1);
      }
      std::cout << "[proxy table] " << (Hidden ? "libproxy hidden" : "libproxy") << " | " << Session << " | "
                << C.Form << " -> " << (Caused.empty() ? "direct" : "proxy used") << std::endl;
    }
  }
  EXPECT_EQ(Mapped("libproxy.so"), !Hidden);
}

// When libproxy is worth asking at all: a desktop session, its own module path, or a variable it
// reads for the scheme that names a script, a SOCKS proxy of no version, or another proxy than curl's
// rules take. The proxy table above shows that the answers stay the same either way.
TEST(ProxyChoice, WhenTheSystemMayAnswerOtherwiseThanTheEnvironment) {
  struct TRow {
    const char* Scheme;
    TVars Vars;
    bool MayDiffer;
  };
  const std::vector<TRow> Rows = {
      {"https", {}, false},
      {"https", {{"https_proxy", "http://p:3128"}}, false},
      {"https", {{"HTTPS_PROXY", "p:3128"}, {"no_proxy", "*"}}, false},
      {"https", {{"all_proxy", "http://p:3128"}}, false},
      {"http", {{"http_proxy", "http://p:3128"}}, false},
      {"https", {{"https_proxy", ""}}, false},
      {"https", {{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}}, false},
      // libproxy takes http_proxy for every scheme, and HTTP_PROXY; curl does neither.
      {"https", {{"http_proxy", "http://p:3128"}}, true},
      {"http", {{"HTTP_PROXY", "http://p:3128"}}, true},
      {"https", {{"http_proxy", "http://p:3128"}, {"all_proxy", "http://p:3128"}}, false},
      {"https", {{"http_proxy", "http://a:1"}, {"all_proxy", "http://b:2"}}, true},
      {"https", {{"https_proxy", "pac+http://config.example/proxy.pac"}}, true},
      {"https", {{"https_proxy", "wpad://"}}, true},
      {"https", {{"https_proxy", "SOCKS://p:1080"}}, true},
      {"https", {{"https_proxy", "socks5://p:1080"}}, false},
      {"https", {{"XDG_CURRENT_DESKTOP", "GNOME"}}, true},
      {"https", {{"DESKTOP_SESSION", "plasma"}}, true},
      {"https", {{"GNOME_DESKTOP_SESSION_ID", "this-is-deprecated"}}, true},
      {"https", {{"KDE_FULL_SESSION", "true"}}, true},
      {"https", {{"PX_MODULE_PATH", "/opt/px"}}, true},
      {"https", {{"XDG_CURRENT_DESKTOP", ""}}, false},
  };
  for (const TRow& R : Rows) {
    std::string Shown = R.Scheme;
    for (const auto& [Name, Value] : R.Vars)
      Shown += " " + Name + "=" + Value;
    SCOPED_TRACE(Shown);
    const TGetEnv GetEnv = [&R](const char* Name) -> const char* {
      for (const auto& [N, Value] : R.Vars)
        if (N == Name)
          return Value.c_str();
      return nullptr;
    };
    EXPECT_EQ(SystemProxyMayDiffer(R.Scheme, GetEnv), R.MayDiffer);
  }
}

/// The path of the libproxy this process would load, or empty.
std::string LibproxyPath() {
  void* Library = ::dlopen("libproxy.so.1", RTLD_LAZY | RTLD_LOCAL);
  link_map* Map = nullptr;
  std::string Path;
  if (Library && ::dlinfo(Library, RTLD_DI_LINKMAP, &Map) == 0 && Map)
    Path = Map->l_name;
  if (Library)
    ::dlclose(Library);
  return Path;
}

// HTTP_PROXY is what a web server's CGI environment lets a client set through its "Proxy:" header:
// curl never takes it, and no proxy is named for it either, so no message blames one.
TEST(ProxyChoice, NoProxyIsNamedForHttpProxyInCapitals) {
  const TGetEnv Capitals = [](const char* Name) -> const char* {
    return std::string_view(Name) == "HTTP_PROXY" ? "http://evil.test:3128" : nullptr;
  };
  EXPECT_EQ(EnvironmentProxy("http", Capitals), "");
  EXPECT_EQ(ChooseProxy("http", u"", std::nullopt, Capitals), (TProxyChoice{"", "", "", false}));
  // The capital form of any other scheme is curl's too.
  const TGetEnv Https = [](const char* Name) -> const char* {
    return std::string_view(Name) == "HTTPS_PROXY" ? "http://proxy.test:3128" : nullptr;
  };
  EXPECT_EQ(EnvironmentProxy("https", Https), "http://proxy.test:3128");
  EXPECT_EQ(ChooseProxy("https", u"", std::nullopt, Https).Proxy, "http://proxy.test:3128");
}

TEST(ProxyChoice, APasswordStaysOutOfEveryMessage) {
  // As the fuzz target found them: the user information ended at the first "/", "?" or "#", so a
  // password holding one was shown; and libcurl's own text, which quotes the proxy as given, was
  // passed on whole.
  for (const std::string Proxy : {"http://alice:pa/ss@proxy.test:3128", "http://alice:p?w#x@proxy.test:3128",
                                  "http://alice:p@ss@proxy.test:3128"}) {
    EXPECT_EQ(ProxyForDisplay(Proxy), "http://proxy.test:3128") << Proxy;
    EXPECT_EQ(ProxyHost(Proxy), "proxy.test") << Proxy;
  }
  EXPECT_EQ(ProxyForDisplay("http://proxy.test:3128/"), "http://proxy.test:3128/");
  // Without a scheme a "://" belongs to the password.
  EXPECT_EQ(ProxyForDisplay("alice:pw://x@proxy.test:3128"), "proxy.test:3128");
  EXPECT_EQ(ProxyScheme("alice:pw://x@proxy.test:3128"), "");
  EXPECT_EQ(ProxyScheme("SOCKS5H://proxy.test:1080"), "SOCKS5H");
  const std::string Proxy = "foo://alice:s3cret@proxy.test:1";
  const TProxyChoice Choice{Proxy, "", Proxy, false};
  EXPECT_EQ(
      ProxyFailure(Choice, CURLE_COULDNT_CONNECT, 0, "", "Unsupported proxy scheme for '" + Proxy + "'"),
      u"Could not connect to the proxy foo://proxy.test:1: Unsupported proxy scheme for "
      u"'foo://proxy.test:1'");
  EXPECT_EQ(ProxyFailure(Choice, CURLE_COULDNT_RESOLVE_PROXY, 0, "",
                         "Unsupported proxy syntax in '" + Proxy + "': Bad scheme"),
            u"The proxy foo://proxy.test:1 could not be found: Unsupported proxy syntax in "
            u"'foo://proxy.test:1': Bad scheme");
  EXPECT_EQ(WithoutProxyCredentials("as 'alice:s3cret@' said", Proxy), "as '' said");
  EXPECT_EQ(WithoutProxyCredentials("no credentials here", "http://proxy.test:3128"), "no credentials here");
}

TEST(ProxyWithoutLibproxy, EveryFormOfTheEnvironment) {
  const std::string Unshare = kvtest::UnshareCommand("m");
  const std::string Library = LibproxyPath();
  if (Unshare.empty() || Library.empty())
    GTEST_SKIP() << "mount namespaces are not permitted here, or libproxy is not installed";
  char Self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", Self, sizeof Self - 1), 0);
  // In its own mount namespace the child finds /dev/null where libproxy was: dlopen fails there.
  const std::string Script = "mount --bind /dev/null " + kvtest::ShellQuote(Library) + " && exec env " +
                             HideLibproxyVariable + "=1 " + kvtest::ShellQuote(Self) +
                             " --gtest_filter=Proxy.EveryFormOfTheEnvironment";
  const kvtest::TRunResult R = kvtest::RunCommand(Unshare + " sh -c " + kvtest::ShellQuote(Script));
  std::cout << R.Output;
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Output.find("[  PASSED  ] 1 test"), std::string::npos);
}

TEST_F(Proxy, TheClientsOwnProxyOverridesTheSystemOnTheSameHandle) {
  TTinyProxy Other;
  Other.Start();
  TProxyEnvironment Environment({{"https_proxy", Other.HostPort()}, {"no_proxy", "*"}});
  TWiredRest Rest;
  const std::string Connect = "CONNECT 127.0.0.1:" + std::to_string(Server.Port()) + " HTTP/1.1";
  const std::vector<std::string> One = {Connect}, None = {};
  struct TStep {
    const char16_t* Setting;
    const TTinyProxy* Used;
  };
  // One client, so one libcurl handle: each step's setting must replace the last one's.
  const std::u16string Fixed = Utf8ToUtf16(Tiny.Origin());
  // (Back to the first proxy would reuse its kept-alive tunnel, which its log cannot show.)
  for (const TStep& S : {TStep{Fixed.c_str(), &Tiny}, TStep{u"direct", nullptr}, TStep{u"", nullptr},
                         TStep{u"DIRECT", nullptr}}) {
    SCOPED_TRACE(Utf16ToUtf8(S.Setting));
    Rest.Client.SetProxyServer(S.Setting);
    const size_t OtherBefore = Other.Requests().size();
    EXPECT_EQ(Get(Rest, "127.0.0.1"), S.Used == &Tiny ? One : None); // no_proxy does not apply to it
    EXPECT_EQ(Other.Requests().size(), OtherBefore); // "*" exempts every host from the variable's
    EXPECT_EQ(Rest.Response.StatusCode(), 200);
  }
  // The environment's proxy once no_proxy no longer exempts the host, after a fixed one was set.
  TProxyEnvironment Unexempt({{"https_proxy", Other.HostPort()}});
  Rest.Client.SetProxyServer(u"");
  Get(Rest, "127.0.0.1");
  EXPECT_EQ(Other.Requests(), One);
  EXPECT_EQ(Rest.Client.Transport().LastProxy(), Other.HostPort());
  Rest.Client.SetProxyServer(u"direct");
  Get(Rest, "127.0.0.1");
  EXPECT_EQ(Other.Requests(), One);
  EXPECT_EQ(Rest.Client.Transport().LastProxy(), "");
}

TEST_F(Proxy, CredentialsAndAProxyThatWantsThem) {
  TTinyProxy Guarded("user", "secret");
  Guarded.Start();
  TProxyEnvironment Environment({});
  const std::string At = "@" + Guarded.HostPort();
  TWiredRest Rest;

  // Without credentials: the proxy's 407 is the reply, with its header lines, and no exception.
  Rest.Client.SetProxyServer(Utf8ToUtf16(Guarded.Origin()));
  Get(Rest, "127.0.0.1");
  EXPECT_EQ(Rest.Response.StatusCode(), 407);
  EXPECT_EQ(Rest.Response.StatusText(), u"Proxy Authentication Required");
  EXPECT_NE(Rest.Response.Headers().Text().find(u"Proxy-Authenticate=Basic realm=\"Tinyproxy\""),
            std::u16string::npos)
      << Utf16ToUtf8(Rest.Response.Headers().Text());
  EXPECT_TRUE(Server.Requests().empty());

  // A wrong password: tinyproxy answers 401 to it, a refusal whose message names the proxy.
  TWiredRest Wrong;
  Wrong.Client.SetProxyServer(Utf8ToUtf16("http://user:wrong" + At));
  Wrong.Aim(Server.Url("/api/status"), rmGET);
  try {
    Wrong.Request.Execute();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    const std::string Message = E.what();
    EXPECT_EQ(Message,
              "The proxy " + Guarded.Origin() + " refused the tunnel to the server: 401 Unauthorized");
  }
  EXPECT_TRUE(Server.Requests().empty());

  // The right ones, in the environment: through, and the tunnel's own header lines stay out.
  TProxyEnvironment Right({{"https_proxy", "user:secret" + At}});
  TWiredRest Through;
  Get(Through, "127.0.0.1");
  EXPECT_EQ(Through.Response.StatusCode(), 200);
  EXPECT_EQ(Through.Response.StatusText(), u"OK");
  EXPECT_EQ(Through.Response.Headers().Text().find(u"Proxy-agent"), std::u16string::npos)
      << Utf16ToUtf8(Through.Response.Headers().Text());
  EXPECT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Through.Client.Transport().LastProxy(), Guarded.HostPort());
}

TEST_F(Proxy, AProxyThatCannotBeReachedIsNamedWithoutItsCredentials) {
  Tiny.Stop(); // its port is now closed
  const std::string Dead = Tiny.HostPort();
  struct TDead {
    TVars Vars;
    std::u16string Fixed;
    std::string Start;
  };
  const std::vector<TDead> Forms = {
      {{{"https_proxy", "http://user:pw@" + Dead}},
       u"",
       "Could not connect to the proxy http://" + Dead + ": "},
      {{{"ALL_PROXY", "user:pw@" + Dead}, {"no_proxy", "example.org"}},
       u"",
       "Could not connect to the proxy " + Dead + ": "},
      {{}, Utf8ToUtf16("http://user:pw@" + Dead), "Could not connect to the proxy http://" + Dead + ": "},
      {{}, u"http://user:pw@proxy.invalid:3128", "The proxy http://proxy.invalid:3128 could not be found: "},
      // libcurl's text quotes a proxy it cannot use as it was given.
      {{{"https_proxy", "foo://user:pw@" + Dead}},
       u"",
       "Could not connect to the proxy foo://" + Dead + ": "},
  };
  for (const TDead& F : Forms) {
    TProxyEnvironment Environment(F.Vars);
    TWiredRest Rest;
    Rest.Client.SetProxyServer(F.Fixed);
    Rest.Aim(Server.Url("/api/status"), rmGET);
    try {
      Rest.Request.Execute();
      ADD_FAILURE() << "no exception for " << F.Start;
    } catch (const Exception& E) {
      const std::string Message = E.what();
      EXPECT_TRUE(Message.starts_with(F.Start)) << Message;
      EXPECT_EQ(Message.find("pw"), std::string::npos) << Message;
    }
  }
  EXPECT_TRUE(Server.Requests().empty());
}

} // namespace
