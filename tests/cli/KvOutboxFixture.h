// What the outbox tests of kvnotify share: kvnotify run as a separate process with an outbox of its
// own and both tokens, against the loopback TLS server.
//
// KV_TEST_KVNOTIFY, when set, names another kvnotify to run (an earlier build, to see which tests
// it fails).
#pragma once

#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

inline const std::string NotifyToken = "notify-secret-41";
inline const std::string ChannelToken = "channel-secret-42";

inline std::string Busy() {
  return kv::HttpReply(503, "Service Unavailable", {}, "");
}

inline unsigned ModeOf(const std::filesystem::path& P) {
  struct stat St {};
  EXPECT_EQ(::stat(P.c_str(), &St), 0) << P;
  return St.st_mode & 07777;
}

/// The kvnotify under test.
inline std::string Kvnotify() {
  const char* Other = std::getenv("KV_TEST_KVNOTIFY");
  return Other && *Other ? Other : KV_NOTIFY;
}

class TKvnotifyOutbox : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kv::IsInternetConnected())
      GTEST_SKIP() << "this machine reports no network interface up";
    Server.Start();
  }

  /// The command line of kvnotify with the outbox and both tokens in the environment.
  std::string Command(const std::string& Args) const { return Command(Args, Outbox); }
  /// The same with the outbox Box, or none when Box is empty (a send or push without --queue takes
  /// none).
  std::string Command(const std::string& Args, const std::filesystem::path& Box) const {
    return "env -u KV_LINE_NOTIFY_TOKEN -u KV_LINE_CHANNEL_TOKEN KV_LINE_NOTIFY_TOKEN=" + NotifyToken +
           " KV_LINE_CHANNEL_TOKEN=" + ChannelToken + " " + ShellQuote(Kvnotify()) +
           (Box.empty() ? std::string() : " --outbox " + ShellQuote(Box.string())) + " " + Args +
           " </dev/null";
  }
  /// Options that point a send or push at the server, trusting CAFile.
  std::string AtServer(const std::string& CAFile = kv::TTestTlsServer::CAFile()) const {
    return "--api-origin " + ShellQuote(Server.Origin()) + " --ca-file " + ShellQuote(CAFile) + " ";
  }
  TRunResult Run(const std::string& Args) const { return RunCommand(Command(Args)); }

  /// Queues one notify text, trusting CAFile: the server answers 503 to its first try.
  void Queue(const std::string& Text, const std::string& CAFile = kv::TTestTlsServer::CAFile()) {
    Server.PushReply(Busy());
    const auto R = Run(AtServer(CAFile) + "send --queue " + ShellQuote(Text));
    ASSERT_EQ(R.ExitCode, 75) << R.Output;
  }

  /// The ids in Folder (the outbox unless given), oldest first.
  std::vector<std::string> Waiting(const std::filesystem::path& Folder = {}) const {
    std::vector<std::string> Ids;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Folder.empty() ? Outbox : Folder, Ec))
      if (E.path().extension() == ".json")
        Ids.push_back(E.path().stem().string());
    std::sort(Ids.begin(), Ids.end());
    return Ids;
  }
  std::filesystem::path Failed() const { return Outbox.parent_path() / "failed"; }

  /// The bodies of the requests received so far.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> Out;
    for (const auto& R : Server.Requests())
      Out.push_back(R.Body);
    return Out;
  }

  /// Starts kvnotify with Args in a process of its own, its output dropped; gives its process id.
  pid_t Start(const std::string& Args) const {
    const std::string Line = "exec " + Command(Args) + " >/dev/null 2>&1";
    const pid_t Pid = ::fork();
    if (Pid == 0) {
      ::execl("/bin/sh", "sh", "-c", Line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return Pid;
  }
  static int Wait(pid_t Pid) {
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  kv::TTestTlsServer Server;
  TTempDir Dir;
  std::filesystem::path Outbox = Dir.Path() / "state" / "outbox";
};

} // namespace kvtest
