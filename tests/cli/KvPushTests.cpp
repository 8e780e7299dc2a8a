// kvnotify push and bot-info run as separate processes against the loopback TLS server.
#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

using namespace kv;
using kvtest::RunCommand;
using kvtest::ShellQuote;
using nlohmann::json;

namespace {

// Tests that run kvnotify as a child process against the loopback server and judge it by exit
// code, printed output and the requests the server recorded. Each test queues its replies first,
// calls Run, which comes back once the process has ended, and then reads the requests. A run with
// no reply queued is answered 200 OK, which is why many table rows script none. GoogleTest builds
// a new fixture for each test, so server and folder are not shared between tests, only between the
// rows of one table.
class KvPush : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the server is not started and the test body does not run.
    if (!IsInternetConnected())
      GTEST_SKIP() << "this machine reports no network interface up";
    Server.Start();
  }

  /// Runs kvnotify with the server's origin and CA; Env is put in front ("NAME=value ...").
  kvtest::TRunResult Run(const std::string& Args, const std::string& Env = "KV_LINE_CHANNEL_TOKEN=chan-tok",
                         const std::string& Stdin = "/dev/null") {
    // The inherited channel token is removed before Env is applied, so an empty Env really means
    // no token, whatever the developer's shell has set. Env and Args go into the shell line
    // unquoted so that they can hold several words; a test must quote within them itself, as
    // KV_LINE_CHANNEL_TOKEN=' ' does to pass a single space. Standard input is redirected in every
    // run, so kvnotify cannot wait on a terminal for its text.
    return RunCommand("env -u KV_LINE_CHANNEL_TOKEN " + Env + " " + ShellQuote(KV_NOTIFY) + " --api-origin " +
                      ShellQuote(Server.Origin()) + " --ca-file " + ShellQuote(TTestTlsServer::CAFile()) +
                      " " + Args + " <" + ShellQuote(Stdin));
  }

  TTestTlsServer Server;
  kvtest::TTempDir Dir;
};

TEST_F(KvPush, SendsTheJsonAndARetryAfterADroppedConnectionCarriesTheSameKey) {
  Server.PushReply(TScriptedReply{HttpReply(200, "OK"), 0, 0}); // taken, then dropped without a reply
  // The 409 answers the second try, and the run still has to count as delivered: the service
  // already took the request that bears this retry key.
  Server.PushReply(
      HttpReply(409, "Conflict", {"X-Line-Accepted-Request-Id: first"}, R"({"message":"accepted"})"));
  const auto R = Run("push --to Cgroup42 --thumbnail https://i.test/s.jpg --fullsize https://i.test/f.jpg "
                     "--sticker 446 1988 'Caf\xC3\xA9 is open'");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  // The failure of the first try is still told, although the run as a whole succeeds.
  EXPECT_NE(R.Output.find("cause: The connection failed during the exchange"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("409 Conflict\n"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("already been accepted"), std::string::npos) << R.Output;

  const auto Requests = Server.Requests();
  // An assertion that ends the test, since both entries are indexed below.
  ASSERT_EQ(Requests.size(), 2u);
  const std::string Key = Requests[0].Header("X-Line-Retry-Key");
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      Key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << Key;
  // A fresh key on the retry would let the service deliver the message twice.
  EXPECT_EQ(Requests[1].Header("X-Line-Retry-Key"), Key);
  for (const auto& Q : Requests) {
    EXPECT_EQ(Q.RequestLine, "POST /v2/bot/message/push HTTP/1.1");
    EXPECT_EQ(Q.Header("Authorization"), "Bearer chan-tok");
    EXPECT_EQ(Q.Header("Content-Type"), "application/json");
    // Nested pairs become JSON objects here, and the list of three becomes an array, so the order
    // text, image, sticker is checked. The full-size address goes to originalContentUrl and the
    // thumbnail to previewImageUrl. The sticker numbers 446 and 1988 must arrive as strings; JSON
    // numbers would not compare equal.
    const json Expected = {{"to", "Cgroup42"},
                           {"messages",
                            {{{"type", "text"}, {"text", "Caf\xC3\xA9 is open"}},
                             {{"type", "image"},
                              {"originalContentUrl", "https://i.test/f.jpg"},
                              {"previewImageUrl", "https://i.test/s.jpg"}},
                             {{"type", "sticker"}, {"packageId", "446"}, {"stickerId", "1988"}}}}};
    // Comparing parsed values leaves key order and spacing in the body free.
    EXPECT_EQ(json::parse(Q.Body), Expected);
  }
}

TEST_F(KvPush, ExitCodesFollowTheOutcomeAsForSend) {
  const auto TokenFile = Dir.Path() / "channel.txt";
  // The blanks and the newline around the token must be gone by the time it is sent: the row using
  // this file expects exactly "Bearer file-tok".
  kvtest::WriteFile(TokenFile, " file-tok \n");
  const auto Input = Dir.Path() / "in.txt";
  // The trailing newlines are dropped and the inner one stays, so the text expected is
  // "from\nstdin".
  kvtest::WriteFile(Input, "from\nstdin\n\n");
  // One row is one run. The exit codes told apart are 0 for delivered, 1 for a refusal, 2 for a
  // 503 with no retries left, and 64 for a wrong command line or a missing token. The plain http
  // image also gives 1, though nothing is sent.
  const struct {
    const char* Name;
    std::vector<std::string> Replies;
    std::string Args, Env, Stdin;
    int Exit;
    std::vector<std::string> Output; // parts of the output
    // An empty RequestLine means that no request may reach the server, and the two fields after it
    // are then not looked at. An empty Text alone skips the body check, as bot-info needs because
    // its GET carries no message.
    std::string RequestLine, Authorization, Text;
  } Cases[] = {
      {"delivered",
       {},
       "push --to U1 hi",
       "KV_LINE_CHANNEL_TOKEN=chan-tok",
       "/dev/null",
       0,
       {"200 OK\n"},
       "POST /v2/bot/message/push HTTP/1.1",
       "Bearer chan-tok",
       "hi"},
      {"token file before the environment, text from standard input",
       {},
       "--token-file " + TokenFile.string() + " push --to U1",
       "KV_LINE_CHANNEL_TOKEN=chan-tok",
       Input.string(),
       0,
       {"200 OK\n"},
       "POST /v2/bot/message/push HTTP/1.1",
       "Bearer file-tok",
       "from\nstdin"},
      {"an error status shows its body",
       {HttpReply(400, "Bad Request", {}, R"({"message":"Invalid to"})")},
       "push --to U1 hi",
       "KV_LINE_CHANNEL_TOKEN=chan-tok",
       "/dev/null",
       1,
       {"400 Bad Request\n", "\n\n{\"message\":\"Invalid to\"}\n"},
       "POST /v2/bot/message/push HTTP/1.1",
       "Bearer chan-tok",
       "hi"},
      {"a 5xx without retries",
       {HttpReply(503, "Service Unavailable", {}, "")},
       "push --retries 0 --to U1 hi",
       "KV_LINE_CHANNEL_TOKEN=chan-tok",
       "/dev/null",
       2,
       {"kvnotify: Can not send message to Line server.\ncause: "},
       "POST /v2/bot/message/push HTTP/1.1",
       "Bearer chan-tok",
       "hi"},
      {"no token: never from an argument or the notify token",
       {},
       "push --to U1 hi",
       "KV_LINE_NOTIFY_TOKEN=notify-tok",
       "/dev/null",
       64,
       {"kvnotify: no channel access token: set KV_LINE_CHANNEL_TOKEN, or give --token-file\n"},
       "",
       "",
       ""},
      {"bot-info without a token: nothing is asked with an empty bearer",
       {},
       "bot-info",
       "KV_LINE_CHANNEL_TOKEN=' '",
       "/dev/null",
       64,
       {"kvnotify: no channel access token: set KV_LINE_CHANNEL_TOKEN, or give --token-file\n"},
       "",
       "",
       ""},
      {"an image file is refused before anything is sent",
       {},
       "push --to U1 --image-file /tmp/cat.png hi",
       "KV_LINE_CHANNEL_TOKEN=t",
       "/dev/null",
       64,
       {"kvnotify push: --image-file is not an option of push\nusage: kvnotify"},
       "",
       "",
       ""},
      {"a plain http image",
       {},
       "push --to U1 --thumbnail http://i.test/s --fullsize https://i.test/f hi",
       "KV_LINE_CHANNEL_TOKEN=t",
       "/dev/null",
       1,
       {"imageThumbnail must be an https address"},
       "",
       "",
       ""},
      {"bot-info",
       {HttpReply(200, "OK", {"X-Line-Request-Id: r1"}, R"({"userId":"Ub","displayName":"Kavo"})")},
       "bot-info",
       "KV_LINE_CHANNEL_TOKEN=chan-tok",
       "/dev/null",
       0,
       {"200 OK\n", "\nX-Line-Request-Id=r1\n", "\n\n{\"userId\":\"Ub\",\"displayName\":\"Kavo\"}\n"},
       "GET /v2/bot/info HTTP/1.1",
       "Bearer chan-tok",
       ""},
      {"bot-info with a bad token",
       {HttpReply(401, "Unauthorized", {}, "{}")},
       "bot-info",
       "KV_LINE_CHANNEL_TOKEN=bad",
       "/dev/null",
       1,
       {"401 Unauthorized\n"},
       "GET /v2/bot/info HTTP/1.1",
       "Bearer bad",
       ""},
      {"half an image",
       {},
       "push --to U1 --thumbnail https://i.test/s hi",
       "",
       "/dev/null",
       64,
       {"both --thumbnail and --fullsize"},
       "",
       "",
       ""},
      {"push options on bot-info",
       {},
       "bot-info --to U1",
       "",
       "/dev/null",
       64,
       {"usage: kvnotify"},
       "",
       "",
       ""},
      {"a token as an argument",
       {},
       "push --token chan-tok --to U1 hi",
       "",
       "/dev/null",
       64,
       {"unknown option --token"},
       "",
       "",
       ""},
      {"retries out of range",
       {},
       "push --retries 10 --to U1 hi",
       "",
       "/dev/null",
       64,
       {"--retries"},
       "",
       "",
       ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The server outlives the row, so without this the requests of earlier rows would count
    // towards this one.
    Server.ClearRequests();
    for (const auto& Reply : C.Replies)
      Server.PushReply(Reply);
    const auto R = Run(C.Args, C.Env, C.Stdin);
    EXPECT_EQ(R.ExitCode, C.Exit) << R.Output;
    // Each part may stand anywhere in the output; their order is not checked.
    for (const auto& Part : C.Output)
      EXPECT_NE(R.Output.find(Part), std::string::npos) << Part << " in:\n" << R.Output;
    const auto Requests = Server.Requests();
    if (C.RequestLine.empty()) {
      EXPECT_TRUE(Requests.empty());
      continue;
    }
    // Unlike the EXPECT checks, a failure here leaves the test function, so the remaining rows do
    // not run.
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].RequestLine, C.RequestLine);
    EXPECT_EQ(Requests[0].Header("Authorization"), C.Authorization);
    if (!C.Text.empty()) {
      EXPECT_EQ(json::parse(Requests[0].Body).at("messages").at(0).at("text"), C.Text);
    }
  }
}

TEST_F(KvPush, ManyRecipientsBroadcastDryRunQuotaAndWhatARefusalSays) {
  const auto IdFile = Dir.Path() / "ids.txt";
  // Two IDs should come out of this: U3, and Cnight without the spaces around it.
  kvtest::WriteFile(IdFile, "U3\n# the night shift\n\n  Cnight  \n");
  // The delimiter j is needed because the text contains a closing parenthesis followed by a quote,
  // in "error(s)", which would end a plain raw string early.
  const std::string Refused =
      R"j({"message":"The request body has 1 error(s)","details":[{"message":"May not be empty","property":"messages[0].text"}]})j";
  const struct {
    const char* Name;
    std::vector<std::string> Replies;
    std::string Args;
    int Exit;
    std::vector<std::string> Output; // parts of the output
    // The exact requests in order; an empty list means none. The rows show how recipients are
    // split: U1, U2 and U3 share one multicast while Cnight gets a push of its own, Cone and Ctwo
    // take two pushes, and a single U1 goes by push rather than multicast.
    std::vector<std::string> RequestLines;
  } Cases[] = {
      {"--to repeated and --to-file",
       {},
       "push --to U1 --to U2 --to-file " + IdFile.string() + " hi",
       0,
       {"200 OK\n"},
       {"POST /v2/bot/message/multicast HTTP/1.1", "POST /v2/bot/message/push HTTP/1.1"}},
      {"a 400 shows the message, each detail and the request id",
       {HttpReply(400, "Bad Request", {"X-Line-Request-Id: r-400"}, Refused)},
       "push --to U1 hi",
       1,
       {"400 Bad Request\n", "kvnotify: the service refused the request: 400 Bad Request\n",
        "cause: The request body has 1 error(s)\ncause: messages[0].text: May not be empty\n",
        "request id: r-400\n"},
       {"POST /v2/bot/message/push HTTP/1.1"}},
      {"the second of two requests refused",
       {HttpReply(200, "OK", {}, "{}"), HttpReply(400, "Bad Request", {"X-Line-Request-Id: r-2"}, Refused)},
       "push --to Cone --to Ctwo hi",
       1,
       {"kvnotify: Can not send message to Line server.\n",
        "cause: request 2 of 2 (push to Ctwo) was refused: 400 Bad Request\n",
        "cause: messages[0].text: May not be empty\n", "request id: r-2\n"},
       {"POST /v2/bot/message/push HTTP/1.1", "POST /v2/bot/message/push HTTP/1.1"}},
      {"a 429 for the month's allowance",
       {HttpReply(429, "Too Many Requests", {}, R"({"message":"You have reached your monthly limit."})")},
       "push --retries 0 --to U1 hi",
       1,
       {"cause: You have reached your monthly limit.\n", "hint: ", "kvnotify quota"},
       {"POST /v2/bot/message/push HTTP/1.1"}},
      {"broadcast", {}, "broadcast hi", 0, {"200 OK\n"}, {"POST /v2/bot/message/broadcast HTTP/1.1"}},
      {"dry runs",
       {},
       "push --dry-run --to U1 --to U2 hi",
       0,
       {"200 OK\n"},
       {"POST /v2/bot/message/validate/multicast HTTP/1.1"}},
      {"broadcast dry run",
       {},
       "broadcast --dry-run hi",
       0,
       {"200 OK\n"},
       {"POST /v2/bot/message/validate/broadcast HTTP/1.1"}},
      {"quota with a limit",
       {HttpReply(200, "OK", {}, R"({"type":"limited","value":200})"),
        HttpReply(200, "OK", {}, R"({"totalUsage":37})")},
       "quota",
       0,
       {"37 of 200 messages used this month\n"},
       {"GET /v2/bot/message/quota HTTP/1.1", "GET /v2/bot/message/quota/consumption HTTP/1.1"}},
      {"quota without a limit",
       {HttpReply(200, "OK", {}, R"({"type":"none"})"), HttpReply(200, "OK", {}, R"({"totalUsage":5})")},
       "quota",
       0,
       {"no monthly limit\n5 messages used this month\n"},
       {"GET /v2/bot/message/quota HTTP/1.1", "GET /v2/bot/message/quota/consumption HTTP/1.1"}},
      {"broadcast with a recipient",
       {},
       "broadcast --to U1 hi",
       64,
       {"--to is not an option of broadcast"},
       {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearRequests();
    for (const auto& Reply : C.Replies)
      Server.PushReply(Reply);
    // Env and Stdin keep their defaults, so every row runs with the token chan-tok and an empty
    // standard input.
    const auto R = Run(C.Args);
    EXPECT_EQ(R.ExitCode, C.Exit) << R.Output;
    for (const auto& Part : C.Output)
      EXPECT_NE(R.Output.find(Part), std::string::npos) << Part << " in:\n" << R.Output;
    std::vector<std::string> Lines;
    for (const auto& Q : Server.Requests())
      Lines.push_back(Q.RequestLine);
    // Comparing whole lists checks number and order at once, and needs no size check first.
    EXPECT_EQ(Lines, C.RequestLines);
  }
  // The IDs of both kinds of option reach the requests, the file's note and blank line left out.
  Server.ClearRequests();
  // The table compares request lines only, so the first row's command is run again to look at the
  // bodies.
  ASSERT_EQ(Run("push --to U1 --to U2 --to-file " + IdFile.string() + " hi").ExitCode, 0);
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  // IDs from the options come before those of the file, in one array.
  EXPECT_EQ(json::parse(Requests[0].Body)["to"], json({"U1", "U2", "U3"}));
  // A push names its recipient as a plain string, not as an array of one.
  EXPECT_EQ(json::parse(Requests[1].Body)["to"], "Cnight");
}

} // namespace
