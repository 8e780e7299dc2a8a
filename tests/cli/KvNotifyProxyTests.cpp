// kvnotify --proxy: a proxy, or "direct", for one run in place of the system's choice, read from
// tinyproxy's own log.
#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"
#include "KvTinyProxy.h"

#include <gtest/gtest.h>

using namespace kv;
using kvtest::ShellQuote;

// Runs kvnotify beside two proxies, one named by --proxy and one by https_proxy, and tells the
// route of a run from the CONNECT lines each proxy logged. The server's own request count shows
// that the run arrived, also when it went direct. The counts add up over the whole test, so a run
// added or moved changes the numbers expected after it.
TEST(KvNotifyProxy, TheProxyOptionOverridesTheEnvironment) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  TTestTlsServer Server;
  Server.Start();
  TTinyProxy Chosen, FromEnvironment;
  Chosen.Start();
  FromEnvironment.Start();
  // The line a proxy logs when kvnotify asks it for a tunnel to the test server.
  const std::string Connect = "CONNECT 127.0.0.1:" + std::to_string(Server.Port()) + " HTTP/1.1";
  kvtest::TTempDir Dir;
  const std::string Outbox = " --outbox " + ShellQuote(Dir.Path().string());
  auto Run = [&](const std::string& Option, const std::string& Command = " status") {
    return kvtest::RunCommand(
        "env KV_LINE_NOTIFY_TOKEN=t KV_LINE_CHANNEL_TOKEN=c https_proxy=" + FromEnvironment.HostPort() + " " +
        ShellQuote(KV_NOTIFY) + " --api-origin " + ShellQuote(Server.Origin()) + " --ca-file " +
        ShellQuote(TTestTlsServer::CAFile()) + Option + Command + " </dev/null");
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

  // Every command takes it, before or after the command word; flush for each notification it sends.
  R = Run(" --proxy " + ShellQuote(Chosen.Origin()), " push --to U1 x");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  R = Run("", " bot-info --proxy " + ShellQuote(Chosen.Origin()));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  // The 503 makes this send fail for now, so --queue keeps it (exit 75) and the flush below has
  // something to deliver.
  Server.PushReply(HttpReply(503, "Busy"));
  R = Run(" --proxy direct" + Outbox, " send --queue x");
  EXPECT_EQ(R.ExitCode, 75) << R.Output;
  R = kvtest::RunCommand("env KV_LINE_NOTIFY_TOKEN=t https_proxy=" + FromEnvironment.HostPort() + " " +
                         ShellQuote(KV_NOTIFY) + " --proxy " + ShellQuote(Chosen.Origin()) + Outbox +
                         " flush </dev/null"); // flush sends each to where it was queued for
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  // Four tunnels: the first status, the push, the bot-info and the flush.
  EXPECT_EQ(Chosen.Requests(), std::vector<std::string>(4, Connect));
  EXPECT_EQ(FromEnvironment.Requests().size(), 1u);
  // Three from the status runs, then the push, the bot-info, the send answered 503 and its
  // delivery by flush.
  EXPECT_EQ(Server.Requests().size(), 7u);

  R = kvtest::RunCommand(ShellQuote(KV_NOTIFY) + " status --proxy </dev/null");
  EXPECT_EQ(R.ExitCode, 64) << R.Output;
  EXPECT_NE(R.Output.find("--proxy needs a value"), std::string::npos) << R.Output;
  EXPECT_NE(Run(" --help").Output.find("--proxy URL|direct"), std::string::npos);
}
