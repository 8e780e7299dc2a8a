// kvnotify --proxy: a proxy, or "direct", for one run in place of the system's choice, read from
// tinyproxy's own log.
#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"
#include "KvTinyProxy.h"

#include <gtest/gtest.h>

using namespace kv;
using kvtest::ShellQuote;

TEST(KvNotifyProxy, TheProxyOptionOverridesTheEnvironment) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  TTestTlsServer Server;
  Server.Start();
  TTinyProxy Chosen, FromEnvironment;
  Chosen.Start();
  FromEnvironment.Start();
  const std::string Connect = "CONNECT 127.0.0.1:" + std::to_string(Server.Port()) + " HTTP/1.1";
  auto Run = [&](const std::string& Option) {
    return kvtest::RunCommand("env KV_LINE_NOTIFY_TOKEN=t https_proxy=" + FromEnvironment.HostPort() + " " +
                              ShellQuote(KV_NOTIFY) + " --api-origin " + ShellQuote(Server.Origin()) +
                              " --ca-file " + ShellQuote(TTestTlsServer::CAFile()) + Option +
                              " status </dev/null");
  };
  auto R = Run(" --proxy " + ShellQuote(Chosen.Origin()));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Chosen.Requests(), std::vector<std::string>{Connect});
  R = Run(" --proxy direct");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  R = Run("");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Chosen.Requests().size(), 1u);
  EXPECT_EQ(FromEnvironment.Requests(), std::vector<std::string>{Connect}); // the last run only
  EXPECT_EQ(Server.Requests().size(), 3u);

  R = kvtest::RunCommand(ShellQuote(KV_NOTIFY) + " status --proxy </dev/null");
  EXPECT_EQ(R.ExitCode, 64) << R.Output;
  EXPECT_NE(R.Output.find("--proxy needs a value"), std::string::npos) << R.Output;
  EXPECT_NE(Run(" --help").Output.find("--proxy URL|direct"), std::string::npos);
}
