// The outbox of kvnotify, run as separate processes against the loopback TLS server: what --queue
// keeps and what it does not, flush in order with its waits and stops, a flush killed midway, two
// flushes at once, the files and their modes, and the retry key of a push across runs.
#include "KvOutboxFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

using namespace kv;
using kvtest::RunCommand;
using kvtest::ShellQuote;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class KvOutbox : public kvtest::TKvnotifyOutbox {};
using kvtest::Busy;
using kvtest::ChannelToken;
using kvtest::ModeOf;
using kvtest::NotifyToken;

std::string Form(const std::string& Text) {
  return "message=" + Text + "%0D%0A";
}

TEST_F(KvOutbox, QueuedOfflineThenFlushedOnline) {
  const std::string Unshare = kvtest::UnshareCommand("n");
  if (Unshare.empty())
    GTEST_SKIP() << "network namespaces are not permitted here";
  // In a network namespace of its own the machine has no interface up: the online probe says offline.
  auto R = RunCommand(Unshare + " sh -c " + ShellQuote(Command(AtServer() + "send --queue offline")));
  EXPECT_EQ(R.ExitCode, 75) << R.Output;
  EXPECT_NE(R.Output.find("queued"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("No internet connection"), std::string::npos) << R.Output;
  EXPECT_TRUE(Server.Requests().empty());
  ASSERT_EQ(Waiting().size(), 1u);

  R = Run("flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Bodies(), std::vector<std::string>{Form("offline")});
  EXPECT_EQ(Server.Requests()[0].Header("Authorization"), "Bearer " + NotifyToken);
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(KvOutbox, TemporaryFailuresAreQueuedAndFailuresForGoodAreNot) {
  const struct {
    const char* Name;
    std::vector<TScriptedReply> Replies;
    std::string Args;
    int Exit;
    bool Kept;
    std::string CAFile = TTestTlsServer::CAFile();
  } Cases[] = {
      {"503", {{Busy()}}, "send --queue t503", 75, true},
      {"429", {{HttpReply(429, "Too Many Requests", {}, "{}")}}, "send --queue t429", 75, true},
      {"a dropped connection", {TScriptedReply{HttpReply(200, "OK"), 0, 0}}, "send --queue tdrop", 75, true},
      {"a push answered 500",
       {{HttpReply(500, "Internal Server Error")}},
       "push --queue --retries 0 --to U1 p500",
       75,
       true},
      {"delivered", {}, "send --queue t200", 0, false},
      {"400", {{HttpReply(400, "Bad Request", {}, "{}")}}, "send --queue t400", 1, false},
      {"401", {{HttpReply(401, "Invalid access token", {}, "{}")}}, "send --queue t401", 1, false},
      {"empty text: nothing sent", {}, "send --queue ''", 1, false},
      // The exchange failed, but trying again later would fail alike.
      {"a certificate from an authority not trusted",
       {},
       "send --queue tcert",
       2,
       false,
       TTestTlsServer::OtherCAFile()},
      {"a push with an image file: refused before anything is sent",
       {},
       "push --queue --to U1 --image-file /etc/hostname p",
       64,
       false},
  };
  size_t Kept = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const auto& Reply : C.Replies)
      Server.PushReply(Reply);
    const auto R = Run(AtServer(C.CAFile) + C.Args);
    EXPECT_EQ(R.ExitCode, C.Exit) << R.Output;
    EXPECT_EQ(R.Output.find("queued") != std::string::npos, C.Kept) << R.Output;
    Kept += C.Kept ? 1 : 0;
    EXPECT_EQ(Waiting().size(), Kept);
  }
  // Flushed online, in the order queued: 503 then 200.
  Server.ClearRequests();
  const auto R = Run("flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  const auto B = Bodies();
  ASSERT_EQ(B.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{B[0], B[1], B[2]}),
            (std::vector<std::string>{Form("t503"), Form("t429"), Form("tdrop")}));
  EXPECT_EQ(json::parse(B[3]).at("messages").at(0).at("text"), "p500");
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(KvOutbox, FlushStopsAtATemporaryFailureKeepsTheOrderAndSetsAsideFailuresForGood) {
  for (const char* Text : {"m1", "m2", "m3", "m4"})
    Queue(Text);
  const auto Ids = Waiting();
  ASSERT_EQ(Ids.size(), 4u);
  Server.ClearRequests();

  Server.PushReply(HttpReply(200, "OK"));
  Server.PushReply(Busy());
  auto R = Run("flush");
  EXPECT_EQ(R.ExitCode, 75) << R.Output;
  EXPECT_NE(R.Output.find("3 notifications wait"), std::string::npos) << R.Output;
  EXPECT_EQ(Waiting(), (std::vector<std::string>{Ids[1], Ids[2], Ids[3]}));

  Server.PushReply(HttpReply(200, "OK"));
  Server.PushReply(HttpReply(400, "Bad Request", {"X-Why: bad"}, R"({"message":"bad m3"})"));
  R = Run("flush");
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("failed for good"), std::string::npos) << R.Output;
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Bodies(), (std::vector<std::string>{Form("m1"), Form("m2"), Form("m2"), Form("m3"), Form("m4")}));

  const fs::path Failed = Outbox.parent_path() / "failed" / (Ids[2] + ".json");
  const json F = json::parse(kvtest::ReadFile(Failed));
  EXPECT_EQ(F.at("text"), "m3");
  EXPECT_EQ(F.at("reply").at("status"), 400);
  EXPECT_EQ(F.at("reply").at("body"), "{\"message\":\"bad m3\"}\r\n");
  EXPECT_NE(F.at("reply").at("headers").dump().find("X-Why=bad"), std::string::npos);
  EXPECT_EQ(ModeOf(Failed), 0600u);
  EXPECT_EQ(ModeOf(Failed.parent_path()), 0700u);

  // A 401 is the token's fault: the flush ends and both keep waiting.
  Queue("m5");
  Queue("m6");
  Server.PushReply(HttpReply(401, "Invalid access token", {}, "{}"));
  R = Run("flush");
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(Waiting().size(), 2u);
}

TEST_F(KvOutbox, FlushHonoursRetryAfterAndTheRateLimitWithinItsWait) {
  Queue("r1");
  Queue("r2");
  Server.ClearRequests();
  // Longer than --max-wait: stop.
  Server.PushReply(HttpReply(429, "Too Many Requests", {"Retry-After: 30"}, "{}"));
  auto R = Run("--max-wait 5 flush");
  EXPECT_EQ(R.ExitCode, 75) << R.Output;
  EXPECT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Waiting().size(), 2u);

  // Short: wait, then the same notification again; the rate limit used up after the first one
  // makes it wait before the second.
  Server.PushReply(HttpReply(429, "Too Many Requests", {"Retry-After: 1"}, "{}"));
  Server.PushReply(HttpReply(
      200, "OK",
      {"X-RateLimit-Remaining: 0", "X-RateLimit-Reset: " + std::to_string(std::time(nullptr) + 3)}));
  const auto Began = std::chrono::steady_clock::now();
  R = Run("flush");
  const auto Took = std::chrono::steady_clock::now() - Began;
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("waiting 1 s"), std::string::npos) << R.Output;
  // The reset is 3 s after the reply was made, the flush reads it 1 s or more later.
  std::smatch RateWait;
  ASSERT_TRUE(
      std::regex_search(R.Output, RateWait, std::regex("the rate limit is used up: waiting ([12]) s")))
      << R.Output;
  EXPECT_GE(Took, std::chrono::seconds(1 + std::stoi(RateWait[1].str())));
  EXPECT_EQ(Bodies(), (std::vector<std::string>{Form("r1"), Form("r1"), Form("r1"), Form("r2")}));
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(KvOutbox, AFlushKilledMidwayLosesNothing) {
  for (const char* Text : {"k1", "k2", "k3"})
    Queue(Text);
  Server.ClearRequests();
  Server.PushReply(HttpReply(200, "OK"));
  Server.PushReply(TScriptedReply{HttpReply(200, "OK"), 8000}); // stalls
  const pid_t Flush = Start("flush");
  ASSERT_TRUE(Server.WaitForRequests(2));
  ::kill(Flush, SIGKILL);
  EXPECT_EQ(Wait(Flush), -1);
  EXPECT_EQ(Waiting().size(), 2u);

  const auto R = Run("flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  // k2 had reached the service when the flush died: the notify service has no retry key, so it
  // arrives again. Every one at least once, in order.
  EXPECT_EQ(Bodies(), (std::vector<std::string>{Form("k1"), Form("k2"), Form("k2"), Form("k3")}));
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(KvOutbox, TwoFlushesAtOnceSendEachNotificationOnce) {
  for (const char* Text : {"d1", "d2", "d3"})
    Queue(Text);
  Server.ClearRequests();
  Server.PushReply(TScriptedReply{HttpReply(200, "OK"), 1500});
  const pid_t First = Start("flush");
  ASSERT_TRUE(Server.WaitForRequests(1));
  const auto Second = Run("flush");
  EXPECT_EQ(Second.ExitCode, 0) << Second.Output;
  EXPECT_NE(Second.Output.find("another flush is running"), std::string::npos) << Second.Output;
  EXPECT_EQ(Wait(First), 0);
  EXPECT_EQ(Bodies(), (std::vector<std::string>{Form("d1"), Form("d2"), Form("d3")}));
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(KvOutbox, FilesArePrivateHoldEveryParameterAndNoToken) {
  const fs::path Image = Dir.Path() / "chart.png";
  const std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  kvtest::WriteFile(Image, Png);
  const fs::path TokenFile = Dir.Path() / "token.txt";
  kvtest::WriteFile(TokenFile, "file-secret-43\n");
  Server.PushReply(Busy());
  auto R = Run(AtServer() + "--token-file " + ShellQuote(TokenFile.string()) + " send --queue --image-file " +
               ShellQuote(Image.string()) +
               " --thumbnail https://i.test/s.jpg --fullsize https://i.test/f.jpg --sticker 11 22 " +
               ShellQuote("two\nlines"));
  ASSERT_EQ(R.ExitCode, 75) << R.Output;
  Server.PushReply(Busy());
  R = Run(AtServer() + "push --queue --retries 0 --to Cgroup7 pushed");
  ASSERT_EQ(R.ExitCode, 75) << R.Output;
  fs::remove(Image); // the outbox holds its own copy

  const auto Ids = Waiting();
  ASSERT_EQ(Ids.size(), 2u);
  EXPECT_EQ(ModeOf(Outbox), 0700u);
  for (const auto& E : fs::recursive_directory_iterator(Outbox)) {
    SCOPED_TRACE(E.path().string());
    EXPECT_EQ(ModeOf(E.path()), E.is_directory() ? 0700u : 0600u);
    const std::string Content = E.is_directory() ? std::string() : kvtest::ReadFile(E.path());
    for (const auto& Token : {NotifyToken, ChannelToken, std::string("file-secret-43")})
      EXPECT_EQ(Content.find(Token), std::string::npos) << Token;
    EXPECT_EQ(E.path().filename().string().rfind(".", 0) == 0 && E.path().filename() != ".lock", false)
        << "a temporary file is left";
  }
  const json N = json::parse(kvtest::ReadFile(Outbox / (Ids[0] + ".json")));
  EXPECT_EQ(N.at("service"), "notify");
  EXPECT_EQ(N.at("text"), "two\nlines");
  EXPECT_EQ(N.at("thumbnail"), "https://i.test/s.jpg");
  EXPECT_EQ(N.at("fullsize"), "https://i.test/f.jpg");
  EXPECT_EQ(N.at("sticker_package_id"), 11);
  EXPECT_EQ(N.at("sticker_id"), 22);
  EXPECT_EQ(N.at("api_origin"), Server.Origin());
  EXPECT_EQ(kvtest::ReadFile(Outbox / (Ids[0] + ".files") / "chart.png"), Png);
  const json P = json::parse(kvtest::ReadFile(Outbox / (Ids[1] + ".json")));
  EXPECT_EQ(P.at("service"), "messaging");
  EXPECT_EQ(P.at("to"), "Cgroup7");

  Server.ClearRequests();
  R = Run("--token-file " + ShellQuote(TokenFile.string()) + " flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Header("Authorization"), "Bearer file-secret-43");
  EXPECT_NE(Requests[0].Body.find("filename=\"chart.png\""), std::string::npos);
  EXPECT_NE(Requests[0].Body.find(Png), std::string::npos);
  EXPECT_NE(Requests[0].Body.find("two\r\nlines"), std::string::npos);
  EXPECT_EQ(Requests[1].Header("Authorization"), "Bearer file-secret-43");
  EXPECT_FALSE(fs::exists(Outbox / (Ids[0] + ".files")));

  // A folder other users can open is refused: the texts may be private.
  const fs::path Open = Dir.Path() / "open";
  fs::create_directory(Open);
  fs::permissions(Open, fs::perms(0755));
  Server.PushReply(Busy());
  R = RunCommand(Command(AtServer() + "send --queue x", Open));
  EXPECT_EQ(R.ExitCode, 74) << R.Output;
  EXPECT_NE(R.Output.find("not kept: the folder " + Open.string() + " is open to other users"),
            std::string::npos)
      << R.Output;
}

TEST_F(KvOutbox, APushKeepsItsRetryKeyAcrossRuns) {
  Server.PushReply(Busy());
  auto R = Run(AtServer() + "push --queue --retries 0 --to U1 keyed");
  ASSERT_EQ(R.ExitCode, 75) << R.Output;
  const std::string Key = Server.Requests().at(0).Header("X-Line-Retry-Key");
  ASSERT_FALSE(Key.empty());

  // The service had accepted the first try after all: the flush's request carries the same key and
  // the 409 it earns means delivered.
  Server.PushReply(HttpReply(409, "Conflict", {}, "{}"));
  R = Run("flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  ASSERT_EQ(Server.Requests().size(), 2u);
  EXPECT_EQ(Server.Requests()[1].Header("X-Line-Retry-Key"), Key);
  EXPECT_EQ(Server.Requests()[1].Body, Server.Requests()[0].Body);
  EXPECT_TRUE(Waiting().empty());

  // Offline, nothing went out: the key is made when queued and kept over failed flushes.
  const std::string Unshare = kvtest::UnshareCommand("n");
  if (Unshare.empty())
    GTEST_SKIP() << "network namespaces are not permitted here";
  R = RunCommand(Unshare + " sh -c " + ShellQuote(Command(AtServer() + "push --queue --to U1 later")));
  ASSERT_EQ(R.ExitCode, 75) << R.Output;
  Server.PushReply(HttpReply(429, "Too Many Requests", {}, "{}"));
  EXPECT_EQ(Run("flush").ExitCode, 75);
  EXPECT_EQ(Run("flush").ExitCode, 0);
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 4u);
  EXPECT_TRUE(
      std::regex_match(Requests[2].Header("X-Line-Retry-Key"),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(Requests[3].Header("X-Line-Retry-Key"), Requests[2].Header("X-Line-Retry-Key"));
  EXPECT_NE(Requests[2].Header("X-Line-Retry-Key"), Key);
}

// A push to many with --queue: the request that failed waits alone, with its own key; the one that
// went through is not sent again by the flush.
TEST_F(KvOutbox, APushToManyKeepsOnlyTheRequestThatFailed) {
  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  Server.PushReply(Busy());
  auto R = Run(AtServer() + "push --queue --retries 0 --to U1 --to U2 --to C3 many");
  EXPECT_EQ(R.ExitCode, 75) << R.Output;
  EXPECT_NE(R.Output.find("request 2 of 2: push"), std::string::npos) << R.Output;
  const auto Sent = Server.Requests();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Target, "/v2/bot/message/multicast");
  EXPECT_NE(Sent[0].Header("X-Line-Retry-Key"), Sent[1].Header("X-Line-Retry-Key"));
  ASSERT_EQ(Waiting().size(), 1u);

  Server.ClearRequests();
  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  R = Run("flush");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Requests()[0].Body, Sent[1].Body); // to C3 alone
  EXPECT_EQ(Server.Requests()[0].Header("X-Line-Retry-Key"), Sent[1].Header("X-Line-Retry-Key"));
  EXPECT_TRUE(Waiting().empty());
}

// flush tells what the service answered, its reason phrase included, as the reply itself is told: a
// terminal sees control characters made visible, a pipe gets them byte for byte.
TEST_F(KvOutbox, FlushShowsTheReasonPhraseSafelyOnATerminal) {
  const std::string Reason = "OK\x1b]0;PWNED\x07";
  for (const bool Terminal : {true, false}) {
    SCOPED_TRACE(Terminal ? "terminal" : "pipe");
    Queue("t");
    Server.PushReply(HttpReply(200, Reason, {}, "{\"status\":200}"));
    // script runs the command on a new terminal and copies everything the terminal was sent.
    const auto R =
        Terminal ? RunCommand("timeout -s KILL 20 script -qec " + ShellQuote(Command("flush")) + " /dev/null")
                 : Run("flush");
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(R.Output.find('\x1b'), Terminal ? std::string::npos : R.Output.find("\x1b]0;PWNED\x07)"))
        << R.Output;
    EXPECT_NE(R.Output.find(Terminal ? "(200 OK\\x1b]0;PWNED\\x07)" : "(200 OK\x1b]0;PWNED\x07)"),
              std::string::npos)
        << R.Output;
  }
}

TEST_F(KvOutbox, QueueListsWhatWaitsAndDropsOne) {
  Queue("first line\nsecond line");
  Queue("other");
  const auto Ids = Waiting();
  ASSERT_EQ(Ids.size(), 2u);
  auto R = Run("queue");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  const std::regex Line(R"((\d{20}-[0-9a-f]{8})  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  notify  (.*))");
  std::vector<std::string> Listed;
  std::istringstream In(R.Output);
  for (std::string L; std::getline(In, L);) {
    std::smatch M;
    ASSERT_TRUE(std::regex_match(L, M, Line)) << L;
    Listed.push_back(M[1].str() + " " + M[2].str());
  }
  EXPECT_EQ(Listed, (std::vector<std::string>{Ids[0] + " first line", Ids[1] + " other"}));

  R = Run("queue --drop " + Ids[0]);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Waiting(), std::vector<std::string>{Ids[1]});
  EXPECT_EQ(Run("queue --drop " + Ids[0]).ExitCode, 1);
  for (const char* Bad :
       {"queue --drop ../x", "flush --drop 1", "--api-origin https://x flush", "flush extra"})
    EXPECT_EQ(Run(Bad).ExitCode, 64) << Bad;
}

} // namespace
