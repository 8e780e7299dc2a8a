// The outbox and the sender through the library's own API, against the loopback TLS server: what a
// host keeps, lists, drops and puts back, the events of a flush, the budget of its waits, send-now
// with its retries and its deadline, and the system calls that make a kept file durable.
#include "KV_SysUtils.h"
#include "KvDelivery.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

using namespace kv;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

class DeliveryOutbox : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsInternetConnected())
      GTEST_SKIP() << "this machine reports no network interface up";
    Server.Start();
    Outbox.SetOnEvent([this](const TDeliveryEvent& E) { Events.push_back(E); });
  }

  TNotification Notify(const std::string& Text) const {
    TNotification N;
    N.ApiOrigin = Server.Url();
    N.CAFile = TTestTlsServer::CAFileU();
    N.Text = Utf8ToUtf16(Text);
    return N;
  }
  TNotification Push(const std::string& Text) const {
    TNotification N = Notify(Text);
    N.Service = TDeliveryService::Messaging;
    N.To = {u"U1"};
    return N;
  }
  TFlushResult Flush(TDeliverySettings Settings = {}) {
    return Outbox.Flush([](TDeliveryService S) { return S == TDeliveryService::Notify ? u"ntok" : u"ctok"; },
                        Settings);
  }
  std::vector<std::string> Ids(const std::vector<TOutboxEntry>& Entries) const {
    std::vector<std::string> Out;
    for (const auto& E : Entries)
      Out.push_back(E.Id);
    return Out;
  }

  TTestTlsServer Server;
  kvtest::TTempDir Dir;
  TOutbox Outbox{Dir.Path() / "outbox"};
  std::vector<TDeliveryEvent> Events;
};

TEST_F(DeliveryOutbox, KeepsListsDropsSetsAsideAndPutsBack) {
  const std::string A = Outbox.Keep(Notify("first"));
  const std::string B = Outbox.Keep(Push("second"));
  const std::string C = Outbox.Keep(Notify("third"));
  const auto Waiting = Outbox.Waiting();
  ASSERT_EQ(Ids(Waiting), (std::vector<std::string>{A, B, C}));
  EXPECT_EQ(Waiting[1].Notification.Service, TDeliveryService::Messaging);
  EXPECT_EQ(Waiting[1].Notification.To, std::vector<std::u16string>{u"U1"});
  EXPECT_FALSE(Waiting[1].Notification.RetryKey.empty()); // made when kept: nothing went out
  EXPECT_FALSE(Waiting[1].Notification.MayHaveArrived);

  EXPECT_TRUE(Outbox.Drop(C));
  EXPECT_FALSE(Outbox.Drop(C));
  Server.PushReply(HttpReply(400, "Bad Request", {}, "{}"));
  Server.PushReply(HttpReply(400, "Bad Request", {}, "{}"));
  const TFlushResult R = Flush();
  EXPECT_EQ(R.Stop, TFlushStop::None);
  EXPECT_EQ(R.SetAside, 2u);
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Outcome, TDeliveryOutcome::SetAside);
  EXPECT_EQ(Events[0].Id, A);
  EXPECT_EQ(Events[0].StatusCode, 400);
  const auto Set = Outbox.SetAside();
  ASSERT_EQ(Ids(Set), (std::vector<std::string>{A, B}));
  EXPECT_EQ(Set[0].StatusCode, 400);
  EXPECT_EQ(Set[0].Reason, u"400 Bad Request");
  EXPECT_TRUE(Outbox.Waiting().empty());

  const std::u16string OldKey = Set[1].Notification.RetryKey;
  EXPECT_TRUE(Outbox.Requeue(B));
  EXPECT_FALSE(Outbox.Requeue(B));
  const auto Back = Outbox.Waiting();
  ASSERT_EQ(Ids(Back), std::vector<std::string>{B});
  EXPECT_NE(Back[0].Notification.RetryKey, OldKey);
  EXPECT_EQ(Back[0].Notification.Text, u"second");
  EXPECT_EQ(Ids(Outbox.SetAside()), std::vector<std::string>{A});
}

TEST_F(DeliveryOutbox, ReadsTheFilesTheFirstOutboxWrote) {
  fs::create_directories(Outbox.Dir());
  fs::permissions(Outbox.Dir(), fs::perms::owner_all);
  const std::string Id = "01700000000000000000-0badcafe";
  kvtest::WriteFile(Outbox.Dir() / (Id + ".json"), R"({
  "format": 1, "id": ")" + Id + R"(", "queued": "2023-11-14T22:13:20Z", "service": "messaging",
  "api_origin": "https://api.example", "ca_file": "", "text": "hello", "thumbnail": "", "fullsize": "",
  "image_file": "", "sticker_package_id": 0, "sticker_id": 0, "to": "Cgroup7", "retry_key": "k-1"
})");
  const auto Entries = Outbox.Waiting();
  ASSERT_EQ(Entries.size(), 1u);
  const TNotification& N = Entries[0].Notification;
  EXPECT_TRUE(Entries[0].Problem.empty()) << Utf16ToUtf8(Entries[0].Problem);
  EXPECT_EQ(Entries[0].Queued, "2023-11-14T22:13:20Z");
  EXPECT_EQ(N.To, std::vector<std::u16string>{u"Cgroup7"});
  EXPECT_EQ(N.RetryKey, u"k-1");
  EXPECT_EQ(N.RetryKeyMade, 1700000000); // the id's time: the key is at least that old
  EXPECT_TRUE(N.MayHaveArrived);         // not recorded then: assume the worst
}

TEST_F(DeliveryOutbox, AFlushReportsEachNotificationAndSharesOneConnection) {
  const std::string A = Outbox.Keep(Notify("a"));
  kvtest::WriteFile(Outbox.Dir() / "01000000000000000000-00000001.json", "{ broken");
  const std::string B = Outbox.Keep(Push("b"));
  const std::string C = Outbox.Keep(Notify("c"));
  const int Before = Server.Connections();
  const TFlushResult R = Flush();
  EXPECT_EQ(R.Stop, TFlushStop::None);
  EXPECT_EQ(R.Delivered, 3u);
  EXPECT_EQ(R.Unreadable, 1u);
  EXPECT_EQ(R.Waiting, 1u);
  ASSERT_EQ(Events.size(), 4u);
  EXPECT_EQ(Events[0].Outcome, TDeliveryOutcome::Unreadable);
  EXPECT_NE(Events[0].Cause.find(u"is not a kept notification"), std::u16string::npos);
  for (size_t I = 1; I < 4; ++I) {
    EXPECT_EQ(Events[I].Outcome, TDeliveryOutcome::Delivered);
    EXPECT_EQ(Events[I].Cause, u"200 OK");
  }
  EXPECT_EQ(Events[1].Id, A);
  EXPECT_EQ(Events[2].Id, B);
  EXPECT_EQ(Events[3].Id, C);
  // One origin: the push and the notify notifications each keep a connection of their own.
  EXPECT_EQ(Server.Connections() - Before, 2);
  const auto Q = Server.Requests();
  ASSERT_EQ(Q.size(), 3u);
  EXPECT_EQ(Q[0].Header("Authorization"), "Bearer ntok");
  EXPECT_EQ(Q[1].Header("Authorization"), "Bearer ctok");
}

TEST_F(DeliveryOutbox, ATokenThatCannotBeReadEndsTheFlushAndTouchesNothing) {
  const std::string A = Outbox.Keep(Notify("a"));
  const TFlushResult R =
      Outbox.Flush([](TDeliveryService) -> std::u16string { throw Exception(u"cannot read /x/token"); }, {});
  EXPECT_EQ(R.Stop, TFlushStop::SetupFault);
  EXPECT_NE(R.Why.find(u"cannot read /x/token"), std::u16string::npos);
  EXPECT_EQ(R.Waiting, 1u);
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_EQ(Ids(Outbox.Waiting()), std::vector<std::string>{A});
}

TEST_F(DeliveryOutbox, WaitsSpendOneBudgetAcrossTheFlush) {
  Outbox.Keep(Notify("a"));
  // Each wait of 2 s fits a budget of 3 s on its own; the two together do not.
  for (int I = 0; I < 2; ++I)
    Server.PushReply(HttpReply(429, "Too Many Requests", {"Retry-After: 2"}, "{}"));
  TDeliverySettings Settings;
  Settings.MaxWaitSeconds = 3;
  const TFlushResult R = Flush(Settings);
  EXPECT_EQ(R.Stop, TFlushStop::Temporary);
  EXPECT_EQ(Server.Requests().size(), 2u);
  EXPECT_EQ(R.Waiting, 1u);
}

// A server error that asks for a wait by date is waited for like one that gives seconds.
TEST_F(DeliveryOutbox, AServerErrorsRetryAfterDateIsWaitedFor) {
  Outbox.Keep(Notify("a"));
  char Date[64];
  const std::time_t Then = std::time(nullptr) + 2;
  std::strftime(Date, sizeof Date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&Then));
  Server.PushReply(HttpReply(503, "Service Unavailable", {std::string("Retry-After: ") + Date}, "{}"));
  const TFlushResult R = Flush();
  EXPECT_EQ(R.Delivered, 1u);
  EXPECT_EQ(Server.Requests().size(), 2u);
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ(Events.front().Outcome, TDeliveryOutcome::Waiting);
  EXPECT_GE(Events.front().WaitSeconds, 1);
  EXPECT_LE(Events.front().WaitSeconds, 2);
}

// A cancel ends the flush: asked before the first attempt, nothing goes out; asked while a stalled
// server holds the request, that exchange ends. Either way everything still waits, and only a push
// whose request left says that it may have arrived.
TEST_F(DeliveryOutbox, ACancelEndsTheFlushAndEverythingWaits) {
  for (const bool DuringExchange : {false, true}) {
    SCOPED_TRACE(DuringExchange ? "during an exchange" : "before the first attempt");
    Server.ClearRequests();
    const std::string A = Outbox.Keep(Push("a"));
    const std::string B = Outbox.Keep(Notify("b"));
    TScriptedReply Stalled{HttpReply(200, "OK", {}, "{}")};
    Stalled.StallMs = 30000;
    if (DuringExchange)
      Server.PushReply(Stalled);
    TDeliverySettings Settings;
    Settings.Cancelled = [&] { return !DuringExchange || !Server.Requests().empty(); };
    const TFlushResult R = Flush(Settings);
    EXPECT_EQ(R.Stop, TFlushStop::Temporary);
    EXPECT_EQ(R.Waiting, 2u);
    EXPECT_EQ(Server.Requests().size(), DuringExchange ? 1u : 0u);
    EXPECT_EQ(Ids(Outbox.Waiting()), (std::vector<std::string>{A, B}));
    const json Kept = json::parse(kvtest::ReadFile(Outbox.Dir() / (A + ".json")));
    EXPECT_EQ(Kept.at("may_have_arrived"), DuringExchange);
    Outbox.Drop(A);
    Outbox.Drop(B);
  }
}

// A cancel during a wait the service asked for ends the wait itself, not only what would follow it:
// the flush returns long before the 30 s the service asked for.
TEST_F(DeliveryOutbox, ACancelEndsAWaitTheServiceAskedFor) {
  Outbox.Keep(Notify("a"));
  Server.PushReply(HttpReply(429, "Too Many Requests", {"Retry-After: 30"}, "{}"));
  TDeliverySettings Settings;
  Settings.Cancelled = [&] { return !Events.empty() && Events.back().Outcome == TDeliveryOutcome::Waiting; };
  const auto Start = TClock::now();
  const TFlushResult R = Flush(Settings);
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(20));
  EXPECT_EQ(R.Stop, TFlushStop::Temporary);
  EXPECT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(R.Waiting, 1u);
}

TEST_F(DeliveryOutbox, APushThatMayHaveArrivedSaysSoInItsFile) {
  const std::string Id = Outbox.Keep(Push("p"));
  Server.PushReply(HttpReply(503, "Service Unavailable"));
  EXPECT_EQ(Flush().Stop, TFlushStop::Temporary);
  const json Kept = json::parse(kvtest::ReadFile(Outbox.Dir() / (Id + ".json")));
  EXPECT_EQ(Kept.at("may_have_arrived"), true);
  EXPECT_EQ(Kept.at("retry_key"), Server.Requests().at(0).Header("X-Line-Retry-Key"));
}

TEST_F(DeliveryOutbox, SendNowTriesAgainWithTheSameKeyAndKeepsWhatStillFails) {
  TSender Sender;
  std::vector<TAttempt> Attempts;
  Sender.SetOnAttempt([&](const TAttempt& A) { Attempts.push_back(A); });
  Server.PushReply(HttpReply(503, "Service Unavailable"));
  Server.PushReply(HttpReply(429, "Too Many Requests", {}, "{}"));
  const TSendResult R = Sender.Send(Push("p"), u"ctok", {}, 1, &Outbox);
  EXPECT_EQ(R.Verdict, TVerdict::Temporary);
  ASSERT_EQ(Attempts.size(), 2u);
  EXPECT_TRUE(Attempts[0].Failure);
  EXPECT_EQ(Attempts[0].RetryInSeconds, 1);
  EXPECT_EQ(Attempts[1].StatusCode, 429);
  EXPECT_EQ(Attempts[1].RetryInSeconds, -1);
  const auto Q = Server.Requests();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0].Header("X-Line-Retry-Key"), Q[1].Header("X-Line-Retry-Key"));
  const auto Kept = Outbox.Waiting();
  ASSERT_EQ(Ids(Kept), std::vector<std::string>{R.KeptId});
  EXPECT_EQ(Utf16ToUtf8(Kept[0].Notification.RetryKey), Q[0].Header("X-Line-Retry-Key"));
  EXPECT_TRUE(Kept[0].Notification.MayHaveArrived); // the 503 came from the service

  // Refused for good: told, not kept, not tried again.
  Attempts.clear();
  Server.PushReply(HttpReply(400, "Bad Request", {}, "{}"));
  const TSendResult Refused = Sender.Send(Notify("n"), u"ntok", {}, 2, &Outbox);
  EXPECT_EQ(Refused.Verdict, TVerdict::ForGood);
  EXPECT_EQ(Attempts.size(), 1u);
  EXPECT_TRUE(Refused.KeptId.empty());
  EXPECT_EQ(Outbox.Waiting().size(), 1u);

  // A push that would take two requests (a user and a group) shares no key: refused before anything
  // goes out, never sent to the first alone, and not kept whole.
  TNotification Two = Push("two");
  Two.To.push_back(u"C2");
  Server.ClearRequests();
  EXPECT_EQ(Sender.Send(Two, u"ctok", {}, 2, &Outbox).Verdict, TVerdict::ForGood);
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_THROW(Outbox.Keep(Two), TOutboxError);
}

// A push to many is cut as the service takes it; each request keeps its own key, and the one that
// failed waits alone while the others are delivered.
TEST_F(DeliveryOutbox, APushToManyKeepsEachFailedRequestAlone) {
  TNotification Many = Push("many");
  Many.To.clear();
  for (int I = 0; I < 600; ++I)
    Many.To.push_back(u"U" + Utf8ToUtf16(std::to_string(I)));
  Many.To.push_back(u"C1");
  Many.RetryKey = u"not-shared";
  const std::vector<TNotification> Parts = SplitByRequest(Many);
  ASSERT_EQ(Parts.size(), 3u);
  EXPECT_EQ(Parts[0].To.size(), 500u);
  EXPECT_EQ(Parts[1].To.size(), 100u);
  EXPECT_EQ(Parts[1].To.front(), u"U500");
  EXPECT_EQ(Parts[2].To, std::vector<std::u16string>{u"C1"});
  for (const auto& Part : Parts)
    EXPECT_TRUE(Part.RetryKey.empty() && IsOneRequest(Part));
  EXPECT_EQ(SplitByRequest(Push("one")).size(), 1u);

  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  Server.PushReply(HttpReply(503, "Service Unavailable", {}, "{}"));
  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  TSender Sender;
  std::vector<TSendResult> Results;
  for (const auto& Part : Parts)
    Results.push_back(Sender.Send(Part, u"ctok", {}, 0, &Outbox));
  EXPECT_EQ(Results[0].Verdict, TVerdict::Delivered);
  EXPECT_EQ(Results[1].Verdict, TVerdict::Temporary);
  EXPECT_EQ(Results[2].Verdict, TVerdict::Delivered);
  const auto Sent = Server.Requests();
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Sent[0].Target, "/v2/bot/message/multicast");
  EXPECT_EQ(Sent[2].Target, "/v2/bot/message/push");
  std::set<std::string> Keys;
  for (const auto& Q : Sent)
    Keys.insert(Q.Header("X-Line-Retry-Key"));
  EXPECT_EQ(Keys.size(), 3u);

  const auto Kept = Outbox.Waiting();
  ASSERT_EQ(Ids(Kept), std::vector<std::string>{Results[1].KeptId});
  EXPECT_EQ(Kept[0].Notification.To, Parts[1].To);
  EXPECT_EQ(Utf16ToUtf8(Kept[0].Notification.RetryKey), Sent[1].Header("X-Line-Retry-Key"));

  // The flush sends that request alone, as it was, with its key.
  Server.ClearRequests();
  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  EXPECT_EQ(Flush().Delivered, 1u);
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Requests()[0].Target, "/v2/bot/message/multicast");
  EXPECT_EQ(Server.Requests()[0].Header("X-Line-Retry-Key"), Sent[1].Header("X-Line-Retry-Key"));
  EXPECT_EQ(json::parse(Server.Requests()[0].Body)["to"].size(), 100u);
  EXPECT_TRUE(Outbox.Waiting().empty());
}

TEST_F(DeliveryOutbox, SendNowKeepsTheNotificationBeforeTheDeadline) {
  Server.SetDefaultReply(TScriptedReply{HttpReply(200, "OK"), 6000});
  TDeliverySettings Settings;
  Settings.Deadline = TClock::now() + std::chrono::seconds(4);
  TSender Sender;
  const TSendResult R = Sender.Send(Notify("late"), u"ntok", Settings, 3, &Outbox);
  EXPECT_LT(TClock::now(), *Settings.Deadline);
  EXPECT_EQ(R.Verdict, TVerdict::Temporary);
  EXPECT_FALSE(R.KeptId.empty());
  EXPECT_EQ(Server.Requests().size(), 1u); // no time was left for another attempt
}

// A flush syncs the folder for many removals at once; whatever it removed must be durable when it
// ends: after the last removal of a sent notification comes a sync of the outbox folder.
TEST_F(DeliveryOutbox, EveryRemovalOfAFlushIsDurableWhenItEnds) {
  if (kvtest::RunCommand("strace -V").ExitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  for (const char* Text : {"a", "b", "c", "d", "e"})
    Outbox.Keep(Notify(Text));
  const fs::path Trace = Dir.Path() / "trace";
  const auto R =
      kvtest::RunCommand("ASAN_OPTIONS=detect_leaks=0 strace -f -o " + kvtest::ShellQuote(Trace.string()) +
                         " -e trace=openat,fsync,unlink,unlinkat " + kvtest::ShellQuote(KV_DELIVERY_HELPER) +
                         " flush " + kvtest::ShellQuote(Outbox.Dir().string()));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output, "5\n");
  EXPECT_TRUE(Outbox.Waiting().empty());
  const std::string Dir8 = Outbox.Dir().string();
  const std::regex Removal("unlink(at)?\\(.*\"" + Dir8 + "/[^/\"]+\\.json\"");
  const std::regex OpenFolder("openat\\(AT_FDCWD, \"" + Dir8 + "\", O_RDONLY\\|.*O_DIRECTORY.*\\) = (\\d+)");
  std::ifstream In(Trace);
  int Removals = 0;
  bool SyncedSince = false;
  std::string FolderFd;
  for (std::string Line; std::getline(In, Line);) {
    std::smatch M;
    if (std::regex_search(Line, Removal)) {
      ++Removals;
      SyncedSince = false;
      FolderFd.clear();
    } else if (std::regex_search(Line, M, OpenFolder)) {
      FolderFd = M[1].str();
    } else if (!FolderFd.empty() && std::regex_search(Line, std::regex("fsync\\(" + FolderFd + "\\) += 0"))) {
      SyncedSince = true;
    }
  }
  EXPECT_EQ(Removals, 5) << kvtest::ReadFile(Trace);
  EXPECT_TRUE(SyncedSince) << "no folder sync after the last removal:\n" << kvtest::ReadFile(Trace);
}

TEST(DeliveryFiles, AKeptFileIsWrittenAsideSyncedRenamedAndItsFolderSynced) {
  if (kvtest::RunCommand("strace -V").ExitCode != 0)
    GTEST_SKIP() << "strace is not installed";
  kvtest::TTempDir Dir;
  const fs::path Outbox = Dir.Path() / "outbox";
  const fs::path Trace = Dir.Path() / "trace";
  // LeakSanitizer cannot run under ptrace: a sanitizer build's helper would fail at exit.
  const auto R = kvtest::RunCommand(
      "ASAN_OPTIONS=detect_leaks=0 strace -f -o " + kvtest::ShellQuote(Trace.string()) +
      " -e trace=openat,fsync,rename,renameat,renameat2 " + kvtest::ShellQuote(KV_DELIVERY_HELPER) +
      " keep " + kvtest::ShellQuote(Outbox.string()) + " hello");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  const std::string Id = R.Output.substr(0, R.Output.find('\n'));
  const std::string Dir8 = Outbox.string();
  // The steps in their order, each as a pattern over one line of the trace; "<fd>" is the descriptor
  // the step before opened.
  const std::vector<std::string> Steps = {
      "openat\\(AT_FDCWD, \"" + Dir8 + "/\\." + Id + "\\.json\\.tmp\", O_WRONLY\\|O_CREAT.* = (\\d+)",
      "fsync\\(<fd>\\) += 0",
      "rename\\(\"" + Dir8 + "/\\." + Id + "\\.json\\.tmp\", \"" + Dir8 + "/" + Id + "\\.json\"\\) += 0",
      "openat\\(AT_FDCWD, \"" + Dir8 + "\", O_RDONLY\\|.*O_DIRECTORY\\) = (\\d+)", "fsync\\(<fd>\\) += 0"};
  std::ifstream In(Trace);
  size_t Step = 0;
  std::string Fd;
  for (std::string Line; Step < Steps.size() && std::getline(In, Line);) {
    std::string Pattern = Steps[Step];
    if (const size_t At = Pattern.find("<fd>"); At != std::string::npos)
      Pattern.replace(At, 4, Fd);
    std::smatch M;
    if (std::regex_search(Line, M, std::regex(Pattern))) {
      if (M.size() > 1)
        Fd = M[1].str();
      ++Step;
    }
  }
  EXPECT_EQ(Step, Steps.size()) << "the step not seen: " << (Step < Steps.size() ? Steps[Step] : "") << "\n"
                                << kvtest::ReadFile(Trace);
}

} // namespace

// Files a user edited or a crash cut, as the outbox fuzz target found them: each reads as what it says
// or is unreadable with the reason, and none brings the reader or a flush down.
class DeliveryEditedFiles : public ::testing::Test {
protected:
  static constexpr char Id[] = "01700000000000000000-0badcafe";

  /// The one entry Outbox lists after its only file was given Json.
  TOutboxEntry Read(const std::string& Json) {
    fs::create_directories(Outbox.Dir());
    fs::permissions(Outbox.Dir(), fs::perms::owner_all);
    kvtest::WriteFile(Outbox.Dir() / (std::string(Id) + ".json"), Json);
    const auto Entries = Outbox.Waiting();
    EXPECT_EQ(Entries.size(), 1u);
    return Entries.empty() ? TOutboxEntry() : Entries[0];
  }
  static std::string File(const std::string& Service, const std::string& More) {
    return R"({"service": ")" + Service + R"(", "api_origin": "", "text": "hi")" + More + "}";
  }

  kvtest::TTempDir Dir;
  TOutbox Outbox{Dir.Path() / "outbox"};
};

TEST_F(DeliveryEditedFiles, ANotifyNotificationHasNoRecipientsOrRetryKeyWhateverItsFileSays) {
  // Written back, such fields would be dropped: the notification would change between two reads.
  const TOutboxEntry E = Read(File("notify", R"(, "to": ["U1"], "retry_key": "k", "retry_key_made": 5,
                                                 "may_have_arrived": true)"));
  ASSERT_TRUE(E.Problem.empty()) << Utf16ToUtf8(E.Problem);
  EXPECT_TRUE(E.Notification.To.empty());
  EXPECT_TRUE(E.Notification.RetryKey.empty());
  EXPECT_FALSE(E.Notification.MayHaveArrived);
}

TEST_F(DeliveryEditedFiles, APushToOneEmptyRecipientKeepsItsRecipient) {
  // One recipient is kept as a plain string; an empty string reads as no recipient at all.
  TNotification N;
  N.Service = TDeliveryService::Messaging;
  N.Text = u"hi";
  N.To = {u""};
  Outbox.Keep(N);
  const auto Entries = Outbox.Waiting();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Notification.To, std::vector<std::u16string>{u""});
}

TEST_F(DeliveryEditedFiles, NumbersOutOfRangeOrNotWholeMakeTheFileUnreadable) {
  // Read as they were, a float past int's range was undefined behaviour, and a large number came
  // back as another sticker or a negative time.
  const struct {
    std::string Service, More, Key;
  } Cases[] = {
      {"notify", R"(, "sticker_id": 1e30)", "sticker_id"},
      {"notify", R"(, "sticker_package_id": 2.5)", "sticker_package_id"},
      {"notify", R"(, "sticker_id": 3000000000)", "sticker_id"},
      {"notify", R"(, "sticker_id": "446")", "sticker_id"},
      {"messaging", R"(, "to": "U1", "retry_key_made": 1e300)", "retry_key_made"},
      {"messaging", R"(, "to": "U1", "retry_key_made": 18446744073709551615)", "retry_key_made"},
      {"notify", R"(, "reply": {"status": 4e9})", "status"},
  };
  for (const auto& C : Cases) {
    const TOutboxEntry E = Read(File(C.Service, C.More));
    EXPECT_NE(Utf16ToUtf8(E.Problem).find("\"" + C.Key + "\" is not a whole number"), std::string::npos)
        << C.More << ": " << Utf16ToUtf8(E.Problem);
  }
  const TOutboxEntry Fine = Read(File("notify", R"(, "sticker_package_id": -1, "sticker_id": 2147483647)"));
  ASSERT_TRUE(Fine.Problem.empty()) << Utf16ToUtf8(Fine.Problem);
  EXPECT_EQ(Fine.Notification.StickerPackageId, -1);
  EXPECT_EQ(Fine.Notification.StickerId, 2147483647);
}

TEST_F(DeliveryEditedFiles, DeeplyNestedValuesAreRefusedBeforeAFlushWritesThemBack) {
  // A push without a retry key is written back by the flush; a value nested 200000 deep overflowed
  // the stack there.
  const std::string Deep = std::string(200000, '[') + std::string(200000, ']');
  const TOutboxEntry E = Read(File("messaging", R"(, "to": "U1", "x": )" + Deep));
  EXPECT_NE(Utf16ToUtf8(E.Problem).find("is not a kept notification: values nested more than 16 deep"),
            std::string::npos)
      << Utf16ToUtf8(E.Problem);
  const TFlushResult R = Outbox.Flush([](TDeliveryService) { return u"token"; }, {});
  EXPECT_EQ(R.Unreadable, 1u);
  // What a set-aside file holds (a reply with its header lines) is well within the limit.
  EXPECT_TRUE(
      Read(File("notify", R"(, "reply": {"status": 400, "headers": ["a=b"], "body": "{\"details\":[{}]}"})"))
          .Problem.empty());
}
