// kvnotify run as a separate process against the loopback TLS server: exit codes, token sources,
// text from standard input, and the offline case in a network namespace.
#include "KV_SysUtils.h"
#include "KvConfig.h"
#include "KvIniFile.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kv;
using kvtest::RunCommand;
using kvtest::ShellQuote;

namespace {

class KvNotify : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Binary = KV_NOTIFY;
  }

  /// Runs kvnotify with the server's origin and CA; Env is put in front ("NAME=value ...").
  kvtest::TRunResult Run(const std::string& Args, const std::string& Env = "env -u KV_LINE_NOTIFY_TOKEN",
                         const std::string& Stdin = "") {
    std::string Command = Env + " " + ShellQuote(Binary) + " --api-origin " + ShellQuote(Server.Origin()) +
                          " --ca-file " + ShellQuote(TTestTlsServer::CAFile()) + " " + Args;
    Command += Stdin.empty() ? " </dev/null" : " <" + ShellQuote(Stdin);
    return RunCommand(Command);
  }

  std::string LastAuthorization() {
    EXPECT_TRUE(Server.WaitForRequests(1));
    return Server.Requests().back().Header("Authorization");
  }

  TTestTlsServer Server;
  std::string Binary;
  kvtest::TTempDir Dir;
};

TEST_F(KvNotify, UsageErrorsExitWith64AndHelpExplains) {
  const char* const Bad[] = {"",
                             "bogus",
                             "send --no-such-option x",
                             "send --sticker 1",
                             "send a b",
                             "status --sticker 1 2",
                             "send --sticker one 2"};
  for (const char* Args : Bad) {
    const auto R = Run(Args);
    EXPECT_EQ(R.ExitCode, 64) << Args << "\n" << R.Output;
    EXPECT_NE(R.Output.find("usage: kvnotify"), std::string::npos) << Args;
  }
  EXPECT_TRUE(Server.Requests().empty());
  const auto Help = RunCommand(ShellQuote(Binary) + " --help");
  EXPECT_EQ(Help.ExitCode, 0);
  for (const char* Word :
       {"--token-file", "KV_LINE_NOTIFY_TOKEN", "Kv1.cfg", "XDG_CONFIG_HOME", "Exit status", "64"})
    EXPECT_NE(Help.Output.find(Word), std::string::npos) << Word;
  const auto Version = RunCommand(ShellQuote(Binary) + " --version");
  EXPECT_EQ(Version.ExitCode, 0);
  EXPECT_EQ(Version.Output, std::string("kvnotify ") + ProgramVersion + "\n");
}

TEST_F(KvNotify, ExitCodesFollowTheOutcome) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  auto R = Run("send 'Hello'", "KV_LINE_NOTIFY_TOKEN=env-token");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output.rfind("200 OK\n", 0), 0u) << R.Output;
  EXPECT_NE(R.Output.find("{\"status\":200,\"message\":\"ok\"}"), std::string::npos);
  EXPECT_EQ(Server.Requests().back().Body, "message=Hello%0D%0A");

  Server.PushReply(HttpReply(401, "Invalid access token", {}, "{}"));
  R = Run("send x", "KV_LINE_NOTIFY_TOKEN=env-token");
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(R.Output.rfind("401 Invalid access token\n", 0), 0u) << R.Output;

  Server.PushReply(HttpReply(503, "Service Unavailable", {}, ""));
  R = Run("send x", "KV_LINE_NOTIFY_TOKEN=env-token");
  EXPECT_EQ(R.ExitCode, 2) << R.Output;
  EXPECT_NE(R.Output.find("Can not send message to Line server."), std::string::npos);

  R = Run("send x"); // no token anywhere: nothing is sent
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(R.Output, "0 -\nAccess Token can not be Empty!\n\n");

  Server.PushReply(HttpReply(200, "OK", {}, "{\"status\":200}"));
  R = Run("status", "KV_LINE_NOTIFY_TOKEN=env-token");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Server.Requests().back().RequestLine, "GET /api/status HTTP/1.1");

  Server.Stop();
  R = Run("status", "KV_LINE_NOTIFY_TOKEN=env-token");
  EXPECT_EQ(R.ExitCode, 2) << R.Output;
  EXPECT_NE(R.Output.find("Cann not get status from LINE API Services."), std::string::npos);
}

TEST_F(KvNotify, TokenComesFromFileThenEnvironmentThenTheStoreBesideTheExecutable) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  // A copy of the program in a folder of its own, with a token store beside it.
  Binary = (Dir.Path() / "kvnotify").string();
  std::filesystem::copy_file(KV_NOTIFY, Binary);
  WriteStoredToken(Dir.Path() / "Kv1.cfg", u"store-token");
  const auto TokenFile = Dir.Path() / "token.txt";
  kvtest::WriteFile(TokenFile, "  file-token\n");

  EXPECT_EQ(
      Run("--token-file " + ShellQuote(TokenFile.string()) + " send x", "KV_LINE_NOTIFY_TOKEN=env-token")
          .ExitCode,
      0);
  EXPECT_EQ(LastAuthorization(), "Bearer file-token");
  EXPECT_EQ(Run("send x", "KV_LINE_NOTIFY_TOKEN=env-token").ExitCode, 0);
  EXPECT_EQ(LastAuthorization(), "Bearer env-token");
  EXPECT_EQ(Run("send x").ExitCode, 0);
  EXPECT_EQ(LastAuthorization(), "Bearer store-token");

  const auto R = Run("--token-file " + ShellQuote((Dir.Path() / "missing").string()) + " send x");
  EXPECT_EQ(R.ExitCode, 64) << R.Output;
}

// Installed where it cannot write (a read-only folder, as /usr/bin is for users), kvnotify reads the
// store from the user's configuration folder, unless a store is beside it: the desktop program's rule.
TEST_F(KvNotify, StoreOfAnInstalledProgramIsInTheConfigFolder) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  const std::string Unshare = kvtest::UnshareCommand("m");
  if (Unshare.empty())
    GTEST_SKIP() << "no private mount namespace here";
  const kvtest::TTempDir Program, Config;
  Binary = (Program.Path() / "kvnotify").string();
  std::filesystem::copy_file(KV_NOTIFY, Binary);
  std::filesystem::create_directory(Config.Path() / "KvLineNotify");
  WriteStoredToken(Config.Path() / "KvLineNotify" / "Kv1.cfg", u"config-token");
  const std::string Dir = ShellQuote(Program.Path().string());
  const std::string ReadOnly =
      "env -u KV_LINE_NOTIFY_TOKEN XDG_CONFIG_HOME=" + ShellQuote(Config.Path().string()) + " " + Unshare +
      " sh -c " +
      ShellQuote("mount --bind " + Dir + " " + Dir + " && mount -o remount,bind,ro " + Dir +
                 " && exec \"$@\"") +
      " sh";
  auto R = Run("send x", ReadOnly);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(LastAuthorization(), "Bearer config-token");

  WriteStoredToken(Program.Path() / "Kv1.cfg", u"beside-token");
  R = Run("send x", ReadOnly);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(LastAuthorization(), "Bearer beside-token");
}

TEST_F(KvNotify, TextComesFromStandardInputWhenAbsentOrDash) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  const auto Input = Dir.Path() / "in.txt";
  kvtest::WriteFile(Input, "line one\nl\xC3\xA9ne two\n\n");
  for (const char* Args : {"send", "send -", "send --sticker 1 2 -"}) {
    SCOPED_TRACE(Args);
    const auto R = Run(Args, "KV_LINE_NOTIFY_TOKEN=t", Input.string());
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    const std::string Body = Server.Requests().back().Body;
    EXPECT_EQ(Body.rfind("message=line%20one%0D%0Al%C3%A9ne%20two%0D%0A", 0), 0u) << Body;
  }
  EXPECT_EQ(Server.Requests().back().Body,
            "message=line%20one%0D%0Al%C3%A9ne%20two%0D%0A&stickerPackageId=1&stickerId=2");
}

TEST_F(KvNotify, OfflineSendsNothingAndSaysWhy) {
  const std::string Unshare = kvtest::UnshareCommand("n");
  if (Unshare.empty())
    GTEST_SKIP() << "network namespaces are not permitted here";
  // A new network namespace holds only the loopback interface; bring it up, as on a machine whose
  // network is unplugged.
  const auto R = RunCommand(Unshare + " sh -c " +
                            ShellQuote("ip link set lo up && KV_LINE_NOTIFY_TOKEN=t " + ShellQuote(Binary) +
                                       " send hello </dev/null"));
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(R.Output, "0 -\nNo internet connection or Network connection is unstable!!!.\n\n");
}

} // namespace
