// The outbox's promise as a user meets it from scripts and cron: one row per way it was broken, each
// run as kvnotify processes against the loopback TLS server; then flushes killed at random moments.
#include "KvOutboxFixture.h"
#include "KvTinyProxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace kv;
using kvtest::RunCommand;
using kvtest::ShellQuote;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Puts kvnotify's outbox through its failure cases: a row queues notifications or plants files,
// scripts the server's replies, runs commands, then checks the exit status, the files left waiting
// or in failed/, and the requests the server recorded. The rows share one server and run in order,
// so each starts with NextRow, which points Outbox at a folder of its own and clears what the
// server has recorded. Note gathers the output that is printed after the row. The last test kills
// flushes part way and judges order and retry keys from the recorded requests alone.
class KvOutboxFaults : public kvtest::TKvnotifyOutbox {
protected:
  /// Runs Args, notes the exit status and output for the row's report, and gives the result.
  kvtest::TRunResult Note(const std::string& Args, bool WithOutbox = true) {
    const auto R = RunCommand(Command(Args, WithOutbox ? Outbox : fs::path()));
    Said += "$ kvnotify " + Args + "\n" + R.Output + "[exit " + std::to_string(R.ExitCode) + "]\n";
    return R;
  }
  /// A fresh outbox for the next row, and a server with nothing left over.
  void NextRow(const std::string& Name) {
    Outbox = Dir.Path() / Name / "state" / "outbox";
    // Rows 3 and 4 replace the default reply, which would otherwise answer the rows after them
    // too.
    Server.SetDefaultReply(TScriptedReply{TTestTlsServer::DefaultReply()});
    Server.ClearRequests();
  }
  // For rows that write into the outbox before any kvnotify run: NextRow only sets the path and
  // creates nothing.
  void MakeOutbox() const {
    fs::create_directories(Outbox);
    fs::permissions(Outbox, fs::perms::owner_all);
  }
  static bool Has(const kvtest::TRunResult& R, const std::string& Part) {
    return R.Output.find(Part) != std::string::npos;
  }

  // Emptied before each row and printed after it. Row 7b adds to it by hand, since its command
  // does not go through Note.
  std::string Said;
};

// The body expected for a notify request: Form("a") is "message=a%0D%0A", the line end being part
// of what is sent. Text goes in unencoded, so it must hold nothing that needs percent-encoding.
std::string Form(const std::string& Text) {
  return "message=" + Text + "%0D%0A";
}

// Each row is a lambda, so a failed ASSERT leaves that row only and the next one still runs.
TEST_F(KvOutboxFaults, EachWayThePromiseBrokeIsMended) {
  const std::vector<std::pair<std::string, std::function<void()>>> Rows = {
      {"1a. 401 and 403: the token's fault ends the flush and keeps every notification",
       [&] {
         for (const int Status : {401, 403}) {
           NextRow("token" + std::to_string(Status));
           for (const char* Text : {"a", "b", "c"})
             Queue(Text);
           // Forgets what queueing itself sent, so that the count below is the flush's alone.
           Server.ClearRequests();
           Server.PushReply(HttpReply(Status, "Refused", {}, "{}"));
           const auto R = Note("flush");
           EXPECT_EQ(R.ExitCode, 1);
           EXPECT_EQ(Waiting().size(), 3u);
           EXPECT_TRUE(Waiting(Failed()).empty());
           // One request for three notifications: the flush stopped at the first refusal instead
           // of trying the same token on the other two.
           EXPECT_EQ(Server.Requests().size(), 1u);
         }
       }},
      {"1b. a proxy that wants credentials (407) keeps every notification",
       [&] {
         NextRow("proxy407");
         TTinyProxy Proxy("someone", "secret");
         Proxy.Start();
         for (const char* Text : {"a", "b", "c"})
           Queue(Text);
         Server.ClearRequests();
         const auto R = Note("--proxy " + ShellQuote(Proxy.Origin()) + " flush");
         EXPECT_EQ(R.ExitCode, 1);
         EXPECT_EQ(Waiting().size(), 3u);
         EXPECT_TRUE(Waiting(Failed()).empty());
         // The proxy refuses the tunnel, so the server behind it sees no request.
         EXPECT_TRUE(Server.Requests().empty());
       }},
      {"1c. a CA file deleted after queueing keeps every notification",
       [&] {
         NextRow("cafile");
         const fs::path Ca = Dir.Path() / "ca-copy.pem";
         fs::copy_file(TTestTlsServer::CAFile(), Ca);
         // The path of the CA file is kept with each notification, so deleting the copy takes away
         // what the later flush needs to check the server.
         for (const char* Text : {"a", "b", "c"})
           Queue(Text, Ca.string());
         fs::remove(Ca);
         Server.ClearRequests();
         const auto R = Note("flush");
         EXPECT_NE(R.ExitCode, 0);
         EXPECT_EQ(Waiting().size(), 3u);
         EXPECT_TRUE(Waiting(Failed()).empty());
         EXPECT_TRUE(Server.Requests().empty());
       }},
      {"2. a notification restored from failed/ is sent, not deleted",
       [&] {
         NextRow("restored");
         Queue("restored");
         // A 400 is a fault of the notification itself, unlike the 401 of row 1a, so flush moves
         // it to failed/.
         Server.PushReply(HttpReply(400, "Bad Request", {}, "{}"));
         Note("flush");
         const auto Set = Waiting(Failed());
         ASSERT_EQ(Set.size(), 1u);
         // Copied, not moved: the same id is now in failed/ and in the outbox, and the flush must
         // not take the one in failed/ as a reason to drop the other.
         fs::copy_file(Failed() / (Set[0] + ".json"), Outbox / (Set[0] + ".json"));
         Server.ClearRequests();
         const auto R = Note("flush");
         EXPECT_EQ(R.ExitCode, 0);
         EXPECT_EQ(Bodies(), std::vector<std::string>{Form("restored")});
         EXPECT_TRUE(Waiting().empty());
       }},
      {"3. Retry-After 0, a past date or a past rate-limit reset: a second apart, a few attempts, exit 75",
       [&] {
         // Each asks for no wait at all. The last entry is two headers in one string, joined by
         // the line break between them.
         const std::vector<std::string> Asks = {"Retry-After: 0",
                                                "Retry-After: Thu, 01 Jan 1970 00:00:00 GMT",
                                                "X-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: 1"};
         for (size_t I = 0; I < Asks.size(); ++I) {
           NextRow("loop" + std::to_string(I));
           Queue("loop");
           Server.ClearRequests();
           // Set as the default and not pushed once, so that every attempt of the flush is
           // answered 429.
           Server.SetDefaultReply(TScriptedReply{HttpReply(429, "Too Many Requests", {Asks[I]}, "{}")});
           const auto Began = TClock::now();
           const auto R = Note("--timeout 6 flush");
           const auto Took = TClock::now() - Began;
           const size_t Tries = Server.Requests().size();
           EXPECT_EQ(R.ExitCode, 75) << Asks[I];
           EXPECT_GE(Tries, 2u) << Asks[I];
           EXPECT_LE(Tries, 3u) << Asks[I];
           // Tries attempts have Tries - 1 pauses between them, each of at least a second: three
           // attempts take 2 s or more.
           EXPECT_GE(Took, std::chrono::seconds(Tries - 1)) << Asks[I];
           EXPECT_EQ(Waiting().size(), 1u);
         }
       }},
      {"4. push --queue --timeout 5 against a server that stalls keeps it in time, with its key",
       [&] {
         NextRow("stall");
         Server.SetDefaultReply(TScriptedReply{HttpReply(200, "OK"), 8000});
         const auto Began = TClock::now();
         const auto R = Note(AtServer() + "--timeout 5 push --queue --to U1 stalled");
         // Exit 75, not the watchdog's 2, shows it was kept before the deadline; the clock only shows the
         // run did not wait out the stall (a loaded machine adds its own start-up time to the 5 s).
         EXPECT_LT(TClock::now() - Began, std::chrono::seconds(8));
         EXPECT_EQ(R.ExitCode, 75);
         const auto Kept = Waiting();
         ASSERT_EQ(Kept.size(), 1u);
         ASSERT_FALSE(Server.Requests().empty());
         // The stalled push may have reached the service, so the kept copy must carry the key
         // already sent; a new one would make the later flush look like a different push.
         EXPECT_EQ(json::parse(kvtest::ReadFile(Outbox / (Kept[0] + ".json"))).at("retry_key"),
                   Server.Requests()[0].Header("X-Line-Retry-Key"));
       }},
      {"5. push's retries wait as Retry-After asks and never retry a refused certificate",
       [&] {
         NextRow("retries");
         // Only the first attempt gets this reply; the one retry gets the default reply and
         // succeeds, hence two requests at least 3 s apart.
         Server.PushReply(HttpReply(503, "Service Unavailable", {"Retry-After: 3"}));
         const auto Began = TClock::now();
         auto R = Note(AtServer() + "push --retries 1 --to U1 later", false);
         EXPECT_EQ(R.ExitCode, 0);
         EXPECT_EQ(Server.Requests().size(), 2u);
         EXPECT_GE(TClock::now() - Began, std::chrono::seconds(3));
         // Connections are counted here, since a refused certificate ends the exchange before
         // there is a request to record.
         const int Before = Server.Connections();
         R = Note("--api-origin " + ShellQuote(Server.Origin()) + " --ca-file " +
                      ShellQuote(TTestTlsServer::OtherCAFile()) + " push --retries 2 --to U1 refused",
                  false);
         EXPECT_EQ(R.ExitCode, 2);
         // With --retries 2 a fault worth retrying could have made three connections.
         EXPECT_EQ(Server.Connections() - Before, 1);
       }},
      {"6. an empty file is named with a hint and hides nothing",
       [&] {
         NextRow("unreadable");
         Queue("first");
         Queue("second");
         // Ids begin with a zero-padded number, so this one sorts ahead of the two real ones and
         // the flush meets the bad file first.
         const std::string Bad = "00000000000000000001-0000abcd";
         kvtest::WriteFile(Outbox / (Bad + ".json"), "");
         auto R = Note("queue");
         EXPECT_TRUE(Has(R, " first\n") && Has(R, " second\n"));
         EXPECT_TRUE(Has(R, "queue --drop " + Bad));
         Server.ClearRequests();
         R = Note("flush");
         // Both good notifications were sent, but the status still reports the file that stays
         // behind.
         EXPECT_EQ(R.ExitCode, 1);
         EXPECT_EQ(Bodies(), (std::vector<std::string>{Form("first"), Form("second")}));
         EXPECT_TRUE(Has(R, "queue --drop " + Bad));
         EXPECT_EQ(Waiting(), std::vector<std::string>{Bad});
       }},
      {"7a. flush removes an image copy whose notification was never written",
       [&] {
         NextRow("orphan");
         MakeOutbox();
         // An image folder with no .json of the same id beside it.
         const fs::path Orphan = Outbox / "00000000000000000002-0000abcd.files";
         fs::create_directory(Orphan);
         kvtest::WriteFile(Orphan / "chart.png", "pixels");
         // Two hours back, so that the folder cannot pass for one whose notification is just being
         // written.
         fs::last_write_time(Orphan, fs::file_time_type::clock::now() - std::chrono::hours(2));
         Note("flush");
         EXPECT_FALSE(fs::exists(Orphan));
       }},
      {"7b. a full disk names the outbox and says the notification was not kept (exit 74)",
       [&] {
         NextRow("full");
         const std::string Unshare = kvtest::UnshareCommand("m");
         // This leaves the lambda only: the later rows still run, though the test as a whole is
         // then marked skipped.
         if (Unshare.empty())
           GTEST_SKIP() << "mount namespaces are not permitted here";
         const fs::path Small = Dir.Path() / "small";
         fs::create_directories(Small);
         const fs::path Image = Dir.Path() / "big.png";
         // Four times the 64 KiB that the tmpfs below can hold, so the outbox's copy of the image
         // cannot fit. The image itself lies outside that mount.
         kvtest::WriteFile(Image, std::string(256 * 1024, 'x'));
         Outbox = Small / "outbox";
         Server.PushReply(kvtest::Busy());
         // The mount and kvnotify must share one private namespace, so both go into a single shell
         // command; the mount is gone when that ends.
         const auto R =
             RunCommand(Unshare + " sh -c " +
                        ShellQuote("mount -t tmpfs -o size=64k none " + ShellQuote(Small.string()) + " && " +
                                   Command(AtServer() + "send --queue --image-file " +
                                           ShellQuote(Image.string()) + " full")));
         Said += R.Output + "[exit " + std::to_string(R.ExitCode) + "]\n";
         EXPECT_EQ(R.ExitCode, 74);
         EXPECT_TRUE(Has(R, "not kept"));
         EXPECT_TRUE(Has(R, "the outbox " + Outbox.string()));
       }},
      {"8. queue --failed lists what was set aside with the reply's status; requeue puts one back",
       [&] {
         NextRow("failed");
         Queue("refused");
         Server.PushReply(HttpReply(400, "Bad Request", {}, R"({"message":"bad"})"));
         Note("flush");
         const auto Set = Waiting(Failed());
         ASSERT_EQ(Set.size(), 1u);
         auto R = Note("queue --failed");
         EXPECT_EQ(R.ExitCode, 0);
         EXPECT_TRUE(Has(R, Set[0]) && Has(R, "400 Bad Request") && Has(R, "refused"));
         R = Note("requeue " + Set[0]);
         EXPECT_EQ(R.ExitCode, 0);
         EXPECT_EQ(Waiting(), Set);
         Server.ClearRequests();
         EXPECT_EQ(Note("flush").ExitCode, 0);
         EXPECT_EQ(Bodies(), std::vector<std::string>{Form("refused")});
       }},
      {"9. --queue that cannot keep the notification exits 74 and says so",
       [&] {
         NextRow("unkept");
         // A regular file as the parent means the outbox folder cannot be created, whoever runs
         // the test; taking write permission away would not stop root.
         kvtest::WriteFile(Dir.Path() / "blocker", "a file where the outbox's folder would be");
         Server.PushReply(kvtest::Busy());
         Outbox = Dir.Path() / "blocker" / "outbox";
         const auto R = Note(AtServer() + "send --queue unkept");
         // Not 75, the status of a notification that was kept for later: a script must be able to
         // tell the two apart.
         EXPECT_EQ(R.ExitCode, 74);
         EXPECT_TRUE(Has(R, "not kept"));
       }},
      {"10. a push that may have arrived, with a key over 24 h old, is set aside; requeue gives a new key",
       [&] {
         NextRow("oldkey");
         MakeOutbox();
         const auto Then = std::chrono::system_clock::now() - std::chrono::hours(25);
         // The id starts with the queueing time in nanoseconds, padded to 20 digits. It is what
         // makes this notification 25 hours old, as "queued" holds no date and the file itself is
         // new.
         char Id[40];
         std::snprintf(
             Id, sizeof Id, "%020lld-0000beef",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(Then.time_since_epoch()).count()));
         const std::string OldKey = "11111111-1111-4111-8111-111111111111";
         // As the first outbox wrote it.
         const json Kept = {{"format", 1},
                            {"id", Id},
                            {"queued", "x"},
                            {"service", "messaging"},
                            {"api_origin", Server.Origin()},
                            {"ca_file", TTestTlsServer::CAFile()},
                            {"text", "old"},
                            {"thumbnail", ""},
                            {"fullsize", ""},
                            {"image_file", ""},
                            {"sticker_package_id", 0},
                            {"sticker_id", 0},
                            {"to", "U1"},
                            {"retry_key", OldKey}};
         kvtest::WriteFile(Outbox / (std::string(Id) + ".json"), Kept.dump(2));
         auto R = Note("flush");
         EXPECT_EQ(R.ExitCode, 1);
         // Past 24 hours the old key can no longer be relied on to stop a second delivery, so the
         // flush sets the push aside without sending it.
         EXPECT_TRUE(Server.Requests().empty());
         EXPECT_TRUE(Has(R, "24 hours"));
         EXPECT_EQ(Waiting(Failed()), std::vector<std::string>{Id});
         EXPECT_EQ(Note(std::string("requeue ") + Id).ExitCode, 0);
         EXPECT_EQ(Note("flush").ExitCode, 0);
         ASSERT_EQ(Server.Requests().size(), 1u);
         // The fresh key is what lets the requeued push go out; with the old one the second flush
         // would set it aside again.
         EXPECT_NE(Server.Requests()[0].Header("X-Line-Retry-Key"), OldKey);
         EXPECT_EQ(json::parse(Server.Requests()[0].Body).at("to"), "U1");
       }},
      {"11. consecutive notifications to one origin go over one connection",
       [&] {
         NextRow("connection");
         for (const char* Text : {"a", "b", "c"})
           Queue(Text);
         Server.ClearRequests();
         // Read after queueing, because those runs are processes with connections of their own.
         const int Before = Server.Connections();
         EXPECT_EQ(Note("flush").ExitCode, 0);
         EXPECT_EQ(Server.Requests().size(), 3u);
         EXPECT_EQ(Server.Connections() - Before, 1);
       }},
  };
  for (const auto& [Name, Row] : Rows) {
    SCOPED_TRACE(Name);
    Said.clear();
    Row();
    std::cout << "[ row ] " << Name << "\n" << Said << std::flush;
  }
}

/// The label of a request's notification: the notify text, or "push:" and the push's text.
std::string LabelOf(const TRecordedRequest& R) {
  // "message=" is 8 characters long and the text ends at the first '%', that of the encoded line
  // end: "message=n1%0D%0A" gives "n1". A text with an encoded character in it would be cut short
  // there.
  if (R.Body.starts_with("message="))
    return R.Body.substr(8, R.Body.find('%') - 8);
  return "push:" + json::parse(R.Body).at("messages").at(0).at("text").get<std::string>();
}

// A flush killed after the server took a request but before the notification left the outbox sends
// it again next time. The test therefore allows repeats; it asks that they keep the order and that
// a repeated push carries the same key.
TEST_F(KvOutboxFaults, FlushesKilledAtRandomMomentsDeliverEveryPushOnceAndEveryNotificationInOrder) {
  const std::vector<std::string> Order = {"n1", "push:p1", "n2", "push:p2", "n3", "push:p3", "n4"};
  for (const auto& Label : Order) {
    if (Label.starts_with("push:")) {
      Server.PushReply(kvtest::Busy());
      // With --retries 0 the one 503 is the only answer this run gets, so the push is kept.
      // substr(5) drops "push:", so "push:p1" is sent as "p1".
      ASSERT_EQ(Run(AtServer() + "push --queue --retries 0 --to U1 " + Label.substr(5)).ExitCode, 75);
    } else {
      Queue(Label);
    }
  }
  Server.ClearRequests();
  // Each exchange takes a while, so that kills land before, during and after them.
  Server.SetDefaultReply(TScriptedReply{TTestTlsServer::DefaultReply(), 120});
  // The seed is shown with a failure, so that the same delays can be drawn again; where the kills
  // land still depends on the machine.
  const unsigned Seed = std::random_device{}();
  std::mt19937 Random(Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  // Seven exchanges of 120 ms need about 840 ms and a kill comes after 500 ms at most, so it
  // normally takes several rounds to empty the outbox.
  for (int Round = 0; Round < 8 && !Waiting().empty(); ++Round) {
    const pid_t Flush = Start("flush");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(Random)));
    ::kill(Flush, SIGKILL);
    // Waits for the killed process to be gone, so that two flushes of this test never overlap.
    Wait(Flush);
  }
  // Left to finish undisturbed, it must deliver whatever the killed ones left.
  const auto R = Run("flush");
  EXPECT_TRUE(R.ExitCode == 0) << R.Output;
  EXPECT_TRUE(Waiting().empty());

  // In order: a later flush starts again at the oldest that waits, never behind one already sent.
  std::map<std::string, std::set<std::string>> Keys;
  // One past the furthest place in Order seen so far. With n1 and push:p1 received it is 2: the
  // next request may be place 1 (push:p1 again) or place 2 (n2), while place 0 would be a step
  // back and place 3 would skip n2.
  size_t Reached = 0;
  for (const auto& Q : Server.Requests()) {
    const std::string Label = LabelOf(Q);
    // A label that is not in Order gives Order.size(), which the next line refuses.
    const size_t At = std::find(Order.begin(), Order.end(), Label) - Order.begin();
    ASSERT_LT(At, Order.size()) << Label;
    EXPECT_GE(At + 1, Reached) << Label << " went out after a later one";
    EXPECT_LE(At, Reached) << Label << " went out before an earlier one";
    Reached = std::max(Reached, At + 1);
    if (Label.starts_with("push:"))
      Keys[Label].insert(Q.Header("X-Line-Retry-Key"));
  }
  // Since no place can be skipped, reaching the end means that every notification arrived at least
  // once.
  EXPECT_EQ(Reached, Order.size());
  // Every attempt at one push carries its one key: the service delivers it once.
  for (const auto& Label : Order)
    if (Label.starts_with("push:")) {
      EXPECT_EQ(Keys[Label].size(), 1u) << Label;
    }
}

} // namespace
