// kvnotify run as a separate process against the loopback TLS server: exit codes, token sources,
// text from standard input, the offline case in a network namespace, hostile local input, a reply
// shown on a terminal, and the bound on the whole run.
#include "KV_SysUtils.h"
#include "KvConfig.h"
#include "KvIniFile.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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

// The command line is read whole before anything is sent: each fault gets its command's usage on
// standard error, exit 64, nothing on standard output (no reply that looks like the service's) and no
// request. The parser's own table (KvCliOptionsTests) holds every case; these are the program's.
TEST_F(KvNotify, CommandLineFaultsAreRefusedBeforeAnythingIsSent) {
  const std::string Nul = (Dir.Path() / "nul.txt").string();
  kvtest::WriteFile(Nul, std::string("line1\0line2", 11));
  const std::string At = "--api-origin " + ShellQuote(Server.Origin()) + " --ca-file " +
                         ShellQuote(TTestTlsServer::CAFile()) + " ";
  const struct {
    std::string Args, Stdin, Said;
  } Cases[] = {
      {At + "push hi", "/dev/null", "kvnotify push: a recipient is needed: --to ID or --to-file PATH\n"},
      {At + "Push --to U1 hi", "/dev/null", "kvnotify: unknown command 'Push'\n"},
      {At + "--proxy ftp://x send hi", "/dev/null",
       "kvnotify send: --proxy ftp://x: libcurl speaks no ftp://"},
      {At + "send --outbox " + ShellQuote(Dir.Path().string()) + " hi", "/dev/null",
       "kvnotify send: --outbox does nothing without --queue\n"},
      {"--api-origin https://x flush", "/dev/null",
       "kvnotify flush: --api-origin is not an option of flush\n"},
      {"queue --drop A --drop B", "/dev/null", "kvnotify queue: --drop is given more than once\n"},
      {At + "push --to U1", Nul,
       "kvnotify: the message on standard input holds a NUL byte at offset 5; nothing was sent\n"},
      {At + "send", Nul,
       "kvnotify: the message on standard input holds a NUL byte at offset 5; nothing was sent\n"},
  };
  const std::string ErrFile = (Dir.Path() / "stderr").string();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    const auto R = RunCommand("(KV_LINE_NOTIFY_TOKEN=t KV_LINE_CHANNEL_TOKEN=t " + ShellQuote(Binary) + " " +
                              C.Args + " <" + ShellQuote(C.Stdin) + " 2>" + ShellQuote(ErrFile) + ")");
    EXPECT_EQ(R.ExitCode, 64);
    EXPECT_EQ(R.Output, "");
    EXPECT_EQ(kvtest::ReadFile(ErrFile).rfind(C.Said, 0), 0u) << kvtest::ReadFile(ErrFile);
  }
  EXPECT_TRUE(Server.Requests().empty());

  for (const char* Args : {"flush --help", "queue -h", "help push", "push --to -h"}) {
    const auto Help = RunCommand(ShellQuote(Binary) + " " + Args);
    EXPECT_EQ(Help.ExitCode, 0) << Args << "\n" << Help.Output;
    const std::string Command = std::string(Args).substr(0, 5) == "help " ? "push" : Args;
    EXPECT_EQ(Help.Output.rfind("usage: kvnotify [OPTIONS] " + Command.substr(0, Command.find(' ')), 0), 0u)
        << Help.Output;
  }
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

  // No token anywhere (or a blank one): nothing is sent or asked with an empty bearer token.
  Server.ClearRequests();
  for (const char* Args : {"send x", "status", "send --queue x"}) {
    for (const char* Env : {"env -u KV_LINE_NOTIFY_TOKEN", "KV_LINE_NOTIFY_TOKEN=' '"}) {
      R = Run(Args, Env);
      EXPECT_EQ(R.ExitCode, 64) << Args << " " << Env << "\n" << R.Output;
      EXPECT_EQ(R.Output,
                "kvnotify: no access token: set KV_LINE_NOTIFY_TOKEN, give --token-file, or save one "
                "in KvLineNotify\n");
    }
  }
  EXPECT_TRUE(Server.Requests().empty());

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

// Installed (here in /usr/local/games, an installed program's folder, through a bind mount in a
// private mount namespace), kvnotify reads the store from the user's configuration folder, unless a
// store is beside it: the desktop program's rule. Being able to write the folder, as root can, does
// not change that.
TEST_F(KvNotify, StoreOfAnInstalledProgramIsInTheConfigFolder) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  const std::string Unshare = kvtest::UnshareCommand("m");
  if (Unshare.empty())
    GTEST_SKIP() << "no private mount namespace here";
  const std::string Installed = "/usr/local/games";
  if (!std::filesystem::is_directory(Installed))
    GTEST_SKIP() << Installed << " is missing here";
  const kvtest::TTempDir Program, Config;
  std::filesystem::copy_file(KV_NOTIFY, Program.Path() / "kvnotify");
  std::filesystem::create_directory(Config.Path() / "KvLineNotify");
  WriteStoredToken(Config.Path() / "KvLineNotify" / "Kv1.cfg", u"config-token");
  Binary = Installed + "/kvnotify";
  const std::string Mounted =
      "env -u KV_LINE_NOTIFY_TOKEN XDG_CONFIG_HOME=" + ShellQuote(Config.Path().string()) + " " + Unshare +
      " sh -c " +
      ShellQuote("mount --bind " + ShellQuote(Program.Path().string()) + " " + Installed +
                 " && exec \"$@\"") +
      " sh";
  auto R = Run("send x", Mounted);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(LastAuthorization(), "Bearer config-token");

  WriteStoredToken(Program.Path() / "Kv1.cfg", u"beside-token");
  R = Run("send x", Mounted);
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

// Every input of the user's that could hold kvnotify up or fill its memory is refused before anything
// is sent: the run ends (the bound is a generous guard against a hang), by an exit and not a signal,
// with one line saying what was refused and why, and small.
TEST_F(KvNotify, HostileLocalInputIsRefusedQuicklyAndCheaply) {
  const auto D = Dir.Path();
  const std::string Fifo = (D / "fifo").string(), Folder = (D / "folder").string();
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(Folder);
  const std::string BigToken = (D / "big-token").string(), BigText = (D / "big-text").string();
  kvtest::WriteFile(BigToken, std::string(64 * 1024 + 1, 't'));
  kvtest::WriteFile(BigText, std::string(1024 * 1024 + 1, 'm'));

  const struct {
    std::string Input; // standard input: a redirection, or a command piped in ("yes |")
    std::string Args;
    std::string Said;
  } Cases[] = {
      {"</dev/null", "--token-file " + Folder + " send x",
       "the token file " + Folder + " is a directory, not a regular file"},
      {"</dev/null", "--token-file " + Fifo + " send x",
       "the token file " + Fifo + " is a FIFO, not a regular file"},
      {"</dev/null", "--token-file /dev/zero send x",
       "the token file /dev/zero is a character device, not a regular file"},
      {"</dev/null", "--token-file " + BigToken + " send x",
       "the token file " + BigToken + " is larger than 64 KiB"},
      {"<" + BigText, "send", "the message on standard input is larger than 1 MiB and was refused"},
      {"yes 2>/dev/null |", "send", "the message on standard input is larger than 1 MiB and was refused"},
      {"</dev/null", "send --image-file " + Fifo + " x",
       "the image file " + Fifo + " is a FIFO, not a regular file"},
      {"</dev/null", "send --image-file /dev/zero x",
       "the image file /dev/zero is a character device, not a regular file"},
      {"</dev/null", "send --image-file " + Folder + " x",
       "the image file " + Folder + " is a directory, not a regular file"},
      {"</dev/null", "--ca-file " + Fifo + " status",
       "the CA file " + Fifo + " is a FIFO, not a regular file"},
      {"</dev/null", "--ca-file " + Folder + " status",
       "the CA file " + Folder + " is a directory, not a regular file"},
  };
  const std::string Peak = (D / "peak").string();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Input + " kvnotify " + C.Args);
    // A --ca-file in the case's arguments stands for the test authority.
    const bool OwnCA = C.Args.find("--ca-file") != std::string::npos;
    const std::string Kvnotify = "timeout -s KILL 20 /usr/bin/time -o " + ShellQuote(Peak) + " -f peak=%M " +
                                 ShellQuote(Binary) + " --api-origin " + ShellQuote(Server.Origin()) +
                                 (OwnCA ? "" : " --ca-file " + ShellQuote(TTestTlsServer::CAFile())) + " " +
                                 C.Args;
    const bool Piped = C.Input.back() == '|';
    const auto R = RunCommand(Piped ? C.Input + " KV_LINE_NOTIFY_TOKEN=t " + Kvnotify
                                    : "KV_LINE_NOTIFY_TOKEN=t " + Kvnotify + " " + C.Input);
    EXPECT_EQ(R.ExitCode, 64) << R.Output;
    EXPECT_EQ(R.Output, "kvnotify: " + C.Said + "\n");
    const std::string Measured = kvtest::ReadFile(Peak); // "[Command exited with ...\n]peak=KiB\n"
    const long PeakKiB = std::atol(Measured.c_str() + Measured.rfind("peak=") + 5);
    EXPECT_GT(PeakKiB, 0);
    EXPECT_LT(PeakKiB, 50 * 1024) << "peak resident size in KiB";
  }
  EXPECT_TRUE(Server.Requests().empty());
}

// A token store that is there but cannot be read stops the run with its name, rather than sending
// without a token or with another one.
TEST_F(KvNotify, AStoreThatCannotBeReadIsAnErrorNamingIt) {
  // The program and its store in a folder that everyone may enter, so that an unprivileged user can
  // run it there.
  ::chmod(Dir.Path().c_str(), 0755);
  Binary = (Dir.Path() / "kvnotify").string();
  std::filesystem::copy_file(KV_NOTIFY, Binary);
  const auto Store = Dir.Path() / "Kv1.cfg";
  const auto CAFile = Dir.Path() / "ca.pem";
  std::filesystem::copy_file(TTestTlsServer::CAFile(), CAFile);
  ::chmod(CAFile.c_str(), 0644);
  // Root reads every file: the unreadable case runs as nobody then.
  const std::string AsOther =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups env" : "env";
  const struct {
    const char* Name;
    std::function<void()> Make;
    std::string Env;
    std::string Said;
  } Cases[] = {
      {"over 1 MiB",
       [&] {
         WriteStoredToken(Store, u"store-token");
         kvtest::WriteFile(Store, kvtest::ReadFile(Store) + std::string(IniMaxFileSize, '\n'));
       },
       "env -u KV_LINE_NOTIFY_TOKEN", "is larger than 1 MiB"},
      {"a folder", [&] { std::filesystem::create_directory(Store); }, "env -u KV_LINE_NOTIFY_TOKEN",
       "is a directory, not a regular file"},
      {"not readable by this user",
       [&] {
         WriteStoredToken(Store, u"store-token");
         ::chmod(Store.c_str(), 0);
       },
       AsOther + " -u KV_LINE_NOTIFY_TOKEN", "cannot be read: Permission denied"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Store);
    C.Make();
    const auto R =
        RunCommand(C.Env + " " + ShellQuote(Binary) + " --api-origin " + ShellQuote(Server.Origin()) +
                   " --ca-file " + ShellQuote(CAFile.string()) + " send x </dev/null");
    EXPECT_EQ(R.ExitCode, 64) << R.Output;
    EXPECT_EQ(R.Output, "kvnotify: the token store " + Store.string() + " " + C.Said + "\n");
  }
  EXPECT_TRUE(Server.Requests().empty());
}

// What the server sends reaches a terminal with its control characters made visible; a pipe gets it
// byte for byte.
TEST_F(KvNotify, ControlCharactersFromTheServerNeverReachATerminalRaw) {
  if (!IsInternetConnected())
    GTEST_SKIP() << "this machine reports no network interface up";
  const std::string Reply = HttpReply(400, "Bad \x1b]0;retitled\x07Request", {"X-Note: a\x1b[2J\x7f\xc2\x9b"},
                                      "{\"message\":\"\x1b[31mred\ttab\"}");
  Server.PushReply(Reply);
  Server.PushReply(Reply);
  const std::string Kvnotify = "KV_LINE_NOTIFY_TOKEN=t " + ShellQuote(Binary) + " --api-origin " +
                               ShellQuote(Server.Origin()) + " --ca-file " +
                               ShellQuote(TTestTlsServer::CAFile()) + " send x </dev/null";
  // script runs the command on a new terminal and copies everything the terminal was sent.
  const auto OnTerminal = RunCommand("timeout -s KILL 20 script -qec " + ShellQuote(Kvnotify) + " /dev/null");
  EXPECT_EQ(OnTerminal.ExitCode, 1) << OnTerminal.Output;
  EXPECT_EQ(OnTerminal.Output.find('\x1b'), std::string::npos) << OnTerminal.Output;
  EXPECT_EQ(OnTerminal.Output.find('\x7f'), std::string::npos);
  EXPECT_EQ(OnTerminal.Output.find("\xc2\x9b"), std::string::npos);
  for (const char* Shown : {"400 Bad \\x1b]0;retitled\\x07Request", "X-Note=a\\x1b[2J\\x7f\\x9b",
                            "{\"message\":\"\\x1b[31mred\ttab\"}"})
    EXPECT_NE(OnTerminal.Output.find(Shown), std::string::npos) << Shown << "\n" << OnTerminal.Output;

  const auto ToPipe = RunCommand(Kvnotify);
  EXPECT_EQ(ToPipe.ExitCode, 1);
  EXPECT_EQ(ToPipe.Output,
            "400 Bad \x1b]0;retitled\x07Request\nX-Note=a\x1b[2J\x7f\xc2\x9b\nContent-Length=26\n\n"
            "{\"message\":\"\x1b[31mred\ttab\"}\n");
}

// --timeout bounds the run whatever holds it: a server that never answers, or standard input that
// never ends. It ends by an exit with status 2, soon after the time given; the exchange is bounded to
// end before the whole run, so a silent server is reported with its cause.
TEST_F(KvNotify, TimeoutEndsTheWholeRun) {
  const std::string Fifo = (Dir.Path() / "input").string();
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  const int Writer = ::open(Fifo.c_str(), O_RDWR | O_CLOEXEC); // kept open: the input never ends
  ASSERT_GE(Writer, 0);
  struct TCase {
    std::string Command;
    std::string Input;
    std::string Said;
  };
  std::vector<TCase> Cases = {{"send", Fifo, "kvnotify: timed out after 2 s\n"}};
  if (IsInternetConnected()) {
    TScriptedReply Silent;
    Silent.Raw = TTestTlsServer::DefaultReply();
    Silent.StallMs = 60000;
    Server.PushReply(Silent);
    Cases.push_back({"status", "/dev/null",
                     "kvnotify: Cann not get status from LINE API Services.\n"
                     "cause: No reply from the server within 500 ms\n"});
  }
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Command);
    const auto Start = std::chrono::steady_clock::now();
    const auto R = Run("--timeout 2 " + C.Command, "KV_LINE_NOTIFY_TOKEN=t timeout -s KILL 30", C.Input);
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(R.ExitCode, 2) << R.Output;
    EXPECT_EQ(R.Output, C.Said);
    EXPECT_LT(Took, std::chrono::seconds(2 + 5));
  }
  ::close(Writer);
  const auto Bad = Run("--timeout 0 status");
  EXPECT_EQ(Bad.ExitCode, 64) << Bad.Output;
}

} // namespace
