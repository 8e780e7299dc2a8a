// The component against a loopback server that fails at every step of an exchange, and under load:
// every send ends in a correct outcome or the fixed exception, never a crash, a hang or a leak (the
// sanitizer build runs these too).
#include "KV_LineNotify.h"
#include "KV_SysUtils.h"
#include "KvTestServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace kv;

namespace {

// Drives a TKavoLineNotify against a scripted loopback TLS server and checks how each send ends. A
// table row queues a reply or a connection fault, TNotifier::Send turns the result into a
// TOutcome, and a second send, answered with the default reply, shows that the component has
// recovered. What the server is to do must be queued before the send that meets it. The load test
// puts 2000 sends through one notifier and watches resident memory.
constexpr std::u16string_view SendFailed = u"Can not send message to Line server.";
// Send and read limit for each exchange: the stalling cases pause for 5000 ms, far beyond it, and
// the pause that must be tolerated lasts a third of it, 100 ms.
constexpr int ShortTimeoutMs = 300;

/// What one send ended in: the event's values, or the exception's message.
struct TOutcome {
  bool Raised = false;
  std::u16string Message; // of the exception
  // A count and not a flag, so that two events for one send fail the checks as well.
  int Events = 0;
  int Status = -1;
  std::u16string StatusText;
  TStringList Header;
  TStringList Content;
};

/// A component pointed at Server, trusting its authority, with short time-outs.
class TNotifier {
public:
  explicit TNotifier(const TTestTlsServer& Server) {
    FComponent.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
    TRESTClient& Client = *FComponent.RestOperation().Client();
    Client.SetCAFile(TTestTlsServer::CAFileU());
    Client.SetConnectTimeout(2000);
    Client.SetSendTimeout(ShortTimeoutMs);
    Client.SetReadTimeout(ShortTimeoutMs);
    FComponent.SetOnAfterSendMessage(
        [this](TObject*, int Status, const std::u16string& Text, TStringList& Header, TStringList& Content) {
          FHeaderList = &Header; // the component's own list, which a failure also writes
          ++FLast.Events;
          FLast.Status = Status;
          FLast.StatusText = Text;
          FLast.Header = Header;
          FLast.Content = Content;
        });
    // A send without a token sends nothing but hands out the header list through the event.
    FComponent.Text().Add(u"Hello");
    // Has to run after the handler is set and before the token is: otherwise FHeaderList stays
    // null and TakeHeaderList fails on the first exception.
    FComponent.SendMessage();
    FComponent.SetAccess_Token(u"token-1");
  }

  // Clears FLast first, so neither the constructor's event nor an earlier send shows in the
  // result. A failed send raises no event, so its header list is read through the kept pointer.
  TOutcome Send() {
    FLast = TOutcome{};
    try {
      FComponent.SendMessage();
    } catch (const Exception& E) {
      FLast.Raised = true;
      FLast.Message = E.Message();
      TakeHeaderList();
    }
    return FLast;
  }

  TKavoLineNotify& Component() { return FComponent; }

private:
  // A void method of its own because ASSERT_NE returns from the function it stands in, which Send,
  // having a result, does not allow.
  void TakeHeaderList() {
    ASSERT_NE(FHeaderList, nullptr) << "the send without a token raised no event to hand out the header list";
    FLast.Header = *FHeaderList;
  }

  TKavoLineNotify FComponent;
  TOutcome FLast;
  // Not owned: it points into FComponent and is valid no longer than that.
  const TStringList* FHeaderList = nullptr;
};

void ExpectFixedFailure(const TOutcome& O, const std::string& Case) {
  EXPECT_TRUE(O.Raised) << Case;
  EXPECT_EQ(O.Message, SendFailed) << Case;
  EXPECT_EQ(O.Events, 0) << Case;
  EXPECT_EQ(O.Header, TStringList{std::u16string(SendFailed)}) << Case;
}

void ExpectOk(const TOutcome& O, const std::string& Case) {
  EXPECT_FALSE(O.Raised) << Case << ": " << Utf16ToUtf8(O.Message);
  EXPECT_EQ(O.Events, 1) << Case;
  EXPECT_EQ(O.Status, 200) << Case;
  EXPECT_EQ(O.Content, TStringList{u"{\"status\":200,\"message\":\"ok\"}"}) << Case;
}

const std::string OkReply = TTestTlsServer::DefaultReply();
// Offset of the first body byte: the 4 steps over the blank line's "\r\n\r\n". It is computed from
// OkReply, so it must stay below it; globals of one file are initialized from top to bottom.
const size_t OkHeadSize = OkReply.find("\r\n\r\n") + 4;

// Sends the first At bytes of Raw, head included, then closes the connection, or resets it when
// Reset is set. At 0 the request is read and nothing is answered.
TScriptedReply Cut(std::string Raw, size_t At, bool Reset = false) {
  TScriptedReply R{std::move(Raw), 0, At};
  R.Reset = Reset;
  return R;
}

TScriptedReply Paused(size_t At, int Ms) {
  TScriptedReply R{OkReply};
  R.PauseAt = At;
  R.PauseMs = Ms;
  return R;
}

} // namespace

// These failures leave no complete 2xx reply to report. A stall in mid-body belongs here because
// it ends in a time-out, while a body cut by a close or reset is an outcome in the next test.
TEST(Faults, EveryStepOfTheExchangeFailingEndsInTheFixedException) {
  using TArrange = std::function<void(TTestTlsServer&)>;
  // The table is built before the server exists, so each row holds a function to run later. R is
  // captured by value because the parameter is gone by then.
  auto Reply = [](TScriptedReply R) -> TArrange { return [R](TTestTlsServer& S) { S.PushReply(R); }; };
  auto Raw = [&](std::string R) { return Reply(TScriptedReply{std::move(R)}); };
  auto OnConnection = [](TConnectionFault F) -> TArrange {
    return [F](TTestTlsServer& S) { S.PushConnectionFault(F); };
  };
  const size_t StatusLineSize = OkReply.find("\r\n") + 2;

  // Two rows depend on exact lengths. The interim reply is cut at 25, the size of "HTTP/1.1 100
  // Continue\r\n\r\n", so nothing of the final reply follows. The noise passes its length of 15
  // because it starts with a zero byte, at which a plain C string would end.
  const struct {
    const char* Name;
    TArrange Arrange;
  } Cases[] = {
      {"closed after accept", OnConnection(TConnectionFault::CloseAfterAccept)},
      {"reset after accept", OnConnection(TConnectionFault::ResetAfterAccept)},
      {"closed after the TLS handshake", OnConnection(TConnectionFault::CloseAfterHandshake)},
      {"closed after reading the request", Reply(Cut(OkReply, 0))},
      {"reset after reading the request", Reply(Cut(OkReply, 0, true))},
      {"closed after the status line", Reply(Cut(OkReply, StatusLineSize))},
      {"closed in mid-status line", Reply(Cut(OkReply, 6))},
      {"closed in mid-headers", Reply(Cut(OkReply, StatusLineSize + 10))},
      {"stalls before the reply", Reply(TScriptedReply{OkReply, 5000})},
      {"stalls in mid-headers", Reply(Paused(StatusLineSize + 10, 5000))},
      {"stalls in mid-body", Reply(Paused(OkHeadSize + 5, 5000))},
      {"a 503 reply", Raw(HttpReply(503, "Service Unavailable", {"Content-Type: text/plain"}, "down"))},
      {"an interim reply, then nothing", Reply(Cut("HTTP/1.1 100 Continue\r\n\r\n" + OkReply, 25))},
      {"a status line that is not HTTP", Raw("SMTP/1.0 220 Ready\r\nContent-Length: 0\r\n\r\n")},
      {"a status code of letters", Raw("HTTP/1.1 abc Nonsense\r\nContent-Length: 0\r\n\r\n")},
      {"no status code", Raw("HTTP/1.1\r\nContent-Length: 0\r\n\r\n")},
      {"an empty reply", Raw("\r\n\r\n")},
      {"binary noise", Raw(std::string("\x00\xff\x13\x80garbage\r\n\r\n", 15))},
      {"a header line of 1 MiB",
       Raw(HttpReply(200, "OK", {"X-Big: " + std::string(1024 * 1024, 'a')}, "{}"))},
      {"header lines of 300 KiB in all", Raw([] {
         // No single line is long, at most 104 characters, but together they pass 300 KiB: 3000
         // times 100 characters plus 10890 digits of numbering make 310890 bytes, against 307200.
         std::vector<std::string> Lines;
         for (int I = 0; I < 3000; ++I)
           Lines.push_back("X-H" + std::to_string(I) + ": " + std::string(95, 'v'));
         return HttpReply(200, "OK", Lines, "{}");
       }())},
  };

  TTestTlsServer Server;
  Server.Start();
  for (const auto& C : Cases) {
    // A new component for each case opens a connection of its own; on one kept from the case
    // before, a fault planned for accept or handshake would not strike.
    TNotifier N(Server);
    C.Arrange(Server);
    ExpectFixedFailure(N.Send(), C.Name);
    // The same component sends again normally: nothing of the failed exchange is left behind.
    ExpectOk(N.Send(), std::string(C.Name) + ", then a normal send");
  }
}

// The service took the request when a 2xx status line and head came whole: a reply whose body alone
// broke is the outcome, with what of the body could be decoded, and the response's warning says
// what was wrong. Reported as not sent, it would be sent twice by a caller that tries again.
TEST(Faults, A2xxReplyWhoseBodyAloneBrokeIsAnOutcomeWithAWarning) {
  const size_t Mib64 = 64 * 1024 * 1024;
  // The numbers follow from the 29-byte default body: cut after 5 bytes, it gives {"sta and 24
  // bytes remaining. The chunked reply has a 47-byte head and a 4-byte size line, so a cut at 52
  // lets one byte of the sixteen announced through. The oversized bodies are one byte over the
  // limit and come back at exactly 64 MiB.
  const struct {
    const char* Name;
    TScriptedReply Reply;
    std::u16string Content;
    std::string Warning; // its beginning
  } Cases[] = {
      {"closed after the headers", Cut(OkReply, OkHeadSize), u"",
       "The reply body was cut short: transfer closed with 29 bytes remaining to read"},
      {"a chunked body with a bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
       u"",
       "The reply body is broken: "},
      {"closed in mid-body", Cut(OkReply, OkHeadSize + 5), u"{\"sta",
       "The reply body was cut short: transfer closed with 24 bytes remaining to read"},
      {"reset in mid-body", Cut(OkReply, OkHeadSize + 5, true), u"{\"sta", "The reply body is broken: "},
      {"a body that is not gzip",
       {HttpReply(200, "OK", {"Content-Encoding: gzip"}, "not gzip at all")},
       u"",
       "The reply body is not valid gzip data"},
      {"a gzip body cut short",
       {HttpReply(200, "OK", {"Content-Encoding: gzip"}, Gzip(std::string(1000, 'z')).substr(0, 12))},
       u"z",
       "The reply body is not valid gzip data"},
      {"a chunked body cut short", Cut("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 52),
       u"a", "The reply body was cut short: "},
      {"a body inflating past 64 MiB",
       {HttpReply(200, "OK", {"Content-Type: text/plain", "Content-Encoding: gzip"},
                  Gzip(std::string(Mib64 + 1, ' ')))},
       std::u16string(Mib64, u' '),
       "The reply body inflates to more than 64 MiB and was cut there"},
      {"a body larger than 64 MiB",
       {HttpReply(200, "OK", {"Content-Type: text/plain"}, std::string(Mib64 + 1, 'x'))},
       std::u16string(Mib64, u'x'),
       "The reply body is larger than 64 MiB and was cut there"},
  };
  TTestTlsServer Server;
  Server.Start();
  for (const auto& C : Cases) {
    TNotifier N(Server);
    Server.PushReply(C.Reply);
    const TOutcome O = N.Send();
    EXPECT_FALSE(O.Raised) << C.Name << ": " << Utf16ToUtf8(O.Message);
    EXPECT_EQ(O.Events, 1) << C.Name;
    EXPECT_EQ(O.Status, 200) << C.Name;
    ASSERT_EQ(O.Content.Count(), 1) << C.Name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 64 MiB of text.
    EXPECT_TRUE(O.Content[0] == C.Content) << C.Name << ": " << O.Content[0].size() << " characters";
    const std::string Warning = Utf16ToUtf8(N.Component().RestOperation().Response()->Warning());
    EXPECT_TRUE(Warning.starts_with(C.Warning)) << C.Name << ": " << Warning;
    ExpectOk(N.Send(), std::string(C.Name) + ", then a normal send");
    // The warning belongs to the latest response: the good send must have replaced it.
    EXPECT_TRUE(N.Component().RestOperation().Response()->Warning().empty()) << C.Name;
  }
}

TEST(Faults, RepliesThatBendTheRulesButAreWholeGiveTheirOutcome) {
  // Bounds and contrasts to the failures above: a body without a length ends validly at the close,
  // a body inflating to exactly 64 MiB is kept whole, and a 401 is an outcome with its event,
  // unlike a 503. After the rows that close the connection, the normal send has to open a new one.
  const struct {
    const char* Name;
    TScriptedReply Reply;
    int Status;
    std::u16string StatusText;
    std::u16string Content;
  } Cases[] = {
      {"a status line without a reason phrase",
       {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}"},
       200,
       u"",
       u"{}"},
      {"a body ended by closing the connection",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nall of it"},
       200,
       u"OK",
       u"all of it"},
      {"a pause shorter than the time-out", Paused(OkHeadSize + 5, ShortTimeoutMs / 3), 200, u"OK",
       u"{\"status\":200,\"message\":\"ok\"}"},
      {"a body of exactly 64 MiB once inflated",
       {HttpReply(200, "OK", {"Content-Type: text/plain", "Content-Encoding: gzip"},
                  Gzip(std::string(64 * 1024 * 1024, ' ')))},
       200,
       u"OK",
       std::u16string(64 * 1024 * 1024, u' ')},
      {"a 401 with its connection closed",
       {HttpReply(401, "Invalid access token", {"Connection: close"}, "{}")},
       401,
       u"Invalid access token",
       u"{}"},
  };
  TTestTlsServer Server;
  Server.Start();
  for (const auto& C : Cases) {
    TNotifier N(Server);
    Server.PushReply(C.Reply);
    const TOutcome O = N.Send();
    EXPECT_FALSE(O.Raised) << C.Name << ": " << Utf16ToUtf8(O.Message);
    EXPECT_EQ(O.Events, 1) << C.Name;
    EXPECT_EQ(O.Status, C.Status) << C.Name;
    EXPECT_EQ(O.StatusText, C.StatusText) << C.Name;
    EXPECT_EQ(O.Content, TStringList{C.Content}) << C.Name;
    ExpectOk(N.Send(), std::string(C.Name) + ", then a normal send");
  }
}

namespace {
/// Resident memory of this process in bytes.
long ResidentBytes() {
  long Size = 0, Resident = 0;
  // The first two numbers in statm are the total and the resident size, both in pages, hence the
  // multiplication below. If the file can't be read the result is 0.
  std::FILE* F = std::fopen("/proc/self/statm", "r");
  if (F) {
    if (std::fscanf(F, "%ld %ld", &Size, &Resident) != 2)
      Resident = 0;
    std::fclose(F);
  }
  return Resident * ::sysconf(_SC_PAGESIZE);
}
} // namespace

TEST(Load, TwoThousandSendsWithOccasional503sKeepTheirOutcomesAndMemory) {
  // Sends 49, 99 and so on up to 1999 get a 503: 40 failures and 1960 successes. The memory
  // baseline after 100 sends thus already includes two failures.
  constexpr int Sends = 2000, FailEvery = 50, Settle = 100;
  TTestTlsServer Server;
  Server.SetKeepBodies(false);
  Server.Start();
  // Numbers each body, so that a reply handed to the wrong send counts as Wrong.
  auto BodyOf = [](int I) { return "{\"status\":200,\"message\":\"ok " + std::to_string(I) + "\"}"; };
  for (int I = 0; I < Sends; ++I)
    Server.PushReply(I % FailEvery == FailEvery - 1
                         ? HttpReply(503, "Service Unavailable", {"Content-Type: text/plain"}, "busy")
                         : HttpReply(200, "OK", {"Content-Type: application/json;charset=UTF-8"}, BodyOf(I)));

  TNotifier N(Server);
  N.Component().Text().Clear();
  N.Component().Text().Add(u"load test message with some length to it, \u0e01\u0e02\u0e03");
  int Ok = 0, Failed = 0, Wrong = 0;
  long Settled = 0, Peak = 0;
  for (int I = 0; I < Sends; ++I) {
    const TOutcome O = N.Send();
    if (I % FailEvery == FailEvery - 1) {
      const bool Right = O.Raised && O.Message == SendFailed && O.Events == 0;
      Failed += Right;
      Wrong += !Right;
    } else {
      const bool Right = !O.Raised && O.Events == 1 && O.Status == 200 && O.StatusText == u"OK" &&
                         O.Content == TStringList{Utf8ToUtf16(BodyOf(I))};
      Ok += Right;
      Wrong += !Right;
    }
    Server.ClearRequests(); // the server shares the process: its records must not grow either
    // The baseline is taken once, at I = 99; from then on the highest value counts, so a swelling
    // that goes down again is seen too.
    if (I + 1 == Settle)
      Settled = ResidentBytes();
    else if (I + 1 > Settle)
      Peak = std::max(Peak, ResidentBytes());
  }
  EXPECT_EQ(Ok, Sends - Sends / FailEvery);
  EXPECT_EQ(Failed, Sends / FailEvery);
  EXPECT_EQ(Wrong, 0);
  // One connection carried them all: a 503 does not cost the connection.
  EXPECT_EQ(Server.Handshakes(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks in quarantine, so resident memory grows by design there;
  // its leak checker watches this build instead.
  (void)Settled;
  (void)Peak;
#else
  // Spread over the 1900 sends after the baseline, 1 MiB allows about 550 bytes a send, so a
  // steady leak above that fails.
  EXPECT_LE(Peak - Settled, 1024 * 1024)
      << "resident after " << Settle << " sends: " << Settled << ", highest later: " << Peak;
#endif
}
