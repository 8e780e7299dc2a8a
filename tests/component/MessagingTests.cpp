// The Messaging API component against the loopback TLS server: the JSON it sends (read back with the
// JSON library), the retry keys, the replies, what it refuses before sending, many recipients,
// broadcast, dry run, quota and long texts; and the pure cutting of recipients and texts.
#include "KV_LineMessaging.h"
#include "KV_SysUtils.h"
#include "KvTestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <set>

using namespace kv;
using nlohmann::json;

namespace {

// Runs TKavoLineMessaging against a loopback TLS server and compares both ends of each exchange:
// the requests the server recorded and the events or exceptions the component raised. Tests on the
// Messaging fixture queue replies in the order the sends will use them; a send with none queued
// gets the server's default reply, which counts as accepted. Requests are addressed by their index
// within one test, so an added send shifts the indices after it. The plain tests check the
// starting values, the cutting of recipients and texts, and the reading of quota replies without a
// server.
struct TOutcome {
  int StatusCode = -1;
  std::u16string StatusText;
  TStringList Header;
  TStringList Content;
};

// Version 4 shows in the 4 that opens the third group, the variant in the 8, 9, a or b that opens
// the fourth. Lower case is required, and regex_match accepts no text around the key.
const std::regex UuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class Messaging : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets a server that was
    // not started.
    if (!IsInternetConnected())
      GTEST_SKIP() << "this machine reports no network interface up; the send paths cannot run here";
    Server.Start();
    // The origin is read after Start, and the slash is added on purpose: the request lines
    // expected below have a single one before the path.
    Push.SetApiOrigin(Utf8ToUtf16(Server.Origin()) + u"/");
    Push.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
    Push.SetAccess_Token(u"channel-tok");
    Push.SetTo(u"U0123456789abcdef0123456789abcdef");
    Push.Text().Add(u"Hello");
    Push.SetOnAfterSendMessage(Recorder(Sent));
    Push.SetOnAfterValidateAccessToken(Recorder(Validated));
  }

  // Makes a handler that appends copies of the event's values to Into. Into is held by reference,
  // so it must live as long as the handler may be called; the fixture passes its own vectors.
  TKavoResponeMessageEvent Recorder(std::vector<TOutcome>& Into) {
    return [this, &Into](TObject* Sender, int Code, const std::u16string& Text, TStringList& Header,
                         TStringList& Content) {
      EXPECT_EQ(Sender, &Push);
      Into.push_back({Code, Text, Header, Content});
    };
  }

  void SetText(std::u16string_view Text) { Push.Text().SetText(Text); }

  /// Sends; the message of the exception when one is raised, else empty.
  std::u16string SendRaising() {
    // Gives the outermost message alone; causes nested in the exception are read with
    // MessageChain. An empty result stands for a send that raised nothing.
    try {
      Push.SendMessage();
    } catch (const Exception& E) {
      return E.Message();
    }
    return {};
  }

  /// The body of request Index, parsed.
  json Body(size_t Index) {
    // Index counts from zero, so Index + 1 requests must have arrived. Should the wait fail, at()
    // throws instead of reading past the end.
    EXPECT_TRUE(Server.WaitForRequests(Index + 1));
    return json::parse(Server.Requests().at(Index).Body);
  }
  std::string RetryKey(size_t Index) {
    EXPECT_TRUE(Server.WaitForRequests(Index + 1));
    return Server.Requests().at(Index).Header("X-Line-Retry-Key");
  }

  // Declared before Push, so it is destroyed after it and the component never outlives its server
  // within a test.
  TTestTlsServer Server;
  TKavoLineMessaging Push;
  std::vector<TOutcome> Sent;
  std::vector<TOutcome> Validated;
};

TEST(MessagingComponent, StartsAtTheMessagingApiAndFollowsItsOrigin) {
  TKavoLineMessaging Push;
  EXPECT_EQ(Push.ApiOrigin(), u"https://api.line.me");
  EXPECT_EQ(Push.PushEndpoint(), u"https://api.line.me/v2/bot/message/push");
  EXPECT_EQ(Push.BotInfoEndpoint(), u"https://api.line.me/v2/bot/info");
  EXPECT_EQ(Push.RestOperation().Client()->BaseURL(), Push.PushEndpoint());
  EXPECT_EQ(Push.RestOperation().RequestMothod(), rmPOST);
  EXPECT_TRUE(Push.To().empty());
  EXPECT_EQ(Push.Text().Count(), 0);
  EXPECT_EQ(Push.stickerId(), 0);
  EXPECT_FALSE(Push.Delivered());
  // The blanks around the address and the slash at its end must go, and both endpoints must follow
  // the new origin.
  Push.SetApiOrigin(u" https://relay.test:8443// ");
  EXPECT_EQ(Push.PushEndpoint(), u"https://relay.test:8443/v2/bot/message/push");
  EXPECT_EQ(Push.BotInfoEndpoint(), u"https://relay.test:8443/v2/bot/info");
}

TEST_F(Messaging, APushIsJsonWithTheTokenARetryKeyAndTheMessagesInOrder) {
  Server.PushReply(HttpReply(200, "OK",
                             {"Content-Type: application/json", "X-Line-Request-Id: 3f1c-req",
                              "X-Line-Accepted-Request-Id: ignored-here"},
                             R"({"sentMessages":[{"id":"1","quoteToken":"q"}]})"));
  SetText(u"first line\nzwei \u00fc \U0001F600\n\"quoted\" \\ </tag>");
  Push.SetimageFullsize(u"https://img.test/full.jpg");
  // The blanks around the address are trimmed: the body expected below has it without them.
  Push.SetimageThumbnail(u" https://img.test/small.jpg ");
  Push.SetstickerPackageId(446);
  Push.SetstickerId(1988);
  Push.SendMessage();

  ASSERT_TRUE(Server.WaitForRequests(1));
  const TRecordedRequest R = Server.Requests()[0];
  EXPECT_EQ(R.RequestLine, "POST /v2/bot/message/push HTTP/1.1");
  EXPECT_EQ(R.Header("Content-Type"), "application/json");
  EXPECT_EQ(R.Header("Authorization"), "Bearer channel-tok");
  EXPECT_TRUE(std::regex_match(R.Header("X-Line-Retry-Key"), UuidV4)) << R.Header("X-Line-Retry-Key");
  // The byte is taken as unsigned: as a signed char, anything from 0x80 up would be negative and
  // pass the comparison.
  for (unsigned char C : R.Body)
    EXPECT_LT(C, 0x80) << "the body goes as ASCII, every other character escaped";

  // The sticker numbers are set as integers but travel as JSON strings.
  const json Expected = {
      {"to", "U0123456789abcdef0123456789abcdef"},
      {"messages",
       {{{"type", "text"}, {"text", "first line\nzwei \xC3\xBC \xF0\x9F\x98\x80\n\"quoted\" \\ </tag>"}},
        {{"type", "image"},
         {"originalContentUrl", "https://img.test/full.jpg"},
         {"previewImageUrl", "https://img.test/small.jpg"}},
        {{"type", "sticker"}, {"packageId", "446"}, {"stickerId", "1988"}}}}};
  EXPECT_EQ(json::parse(R.Body), Expected);
  // Position 1 is right after the opening brace. This needs the raw text, because comparing parsed
  // objects ignores the order of their keys.
  EXPECT_EQ(R.Body.find("\"to\""), 1u) << "the recipient comes first";

  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 200);
  EXPECT_EQ(Sent[0].StatusText, u"OK");
  EXPECT_NE(Sent[0].Header.Text().find(u"X-Line-Request-Id=3f1c-req\r\n"), std::u16string::npos);
  EXPECT_EQ(json::parse(Utf16ToUtf8(Sent[0].Content[0]))["sentMessages"][0]["id"], "1");
  EXPECT_TRUE(Push.Delivered());
  // A delivered notification gives up its key, so the next send makes a new one.
  EXPECT_TRUE(Push.RetryKey().empty());
}

TEST_F(Messaging, ImageAndStickerGoOnlyWhenBothOfTheirPartsAreSet) {
  // A part counts as missing when an address is empty or blank, or when a sticker number is 0 or,
  // as in the last row, -1. The "HTTPS" in capitals shows that the scheme is matched without
  // regard to case.
  const struct {
    const char* Name;
    std::u16string Thumbnail, Fullsize;
    int Package, Sticker;
    std::vector<std::string> Kinds;
  } Cases[] = {
      {"text alone", u"", u"", 0, 0, {"text"}},
      {"thumbnail without full size", u"https://i.test/s.png", u"", 0, 0, {"text"}},
      {"full size without thumbnail", u" ", u"https://i.test/f.png", 0, 0, {"text"}},
      {"half a sticker", u"", u"", 11537, 0, {"text"}},
      {"sticker", u"", u"", 11537, 52002734, {"text", "sticker"}},
      {"image", u"https://i.test/s.png", u"HTTPS://i.test/f.png", 0, -1, {"text", "image"}},
  };
  // Steps through the server's records, one request for each row, since the server is shared by
  // all rows.
  size_t Index = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Push.SetimageThumbnail(C.Thumbnail);
    Push.SetimageFullsize(C.Fullsize);
    Push.SetstickerPackageId(C.Package);
    Push.SetstickerId(C.Sticker);
    Push.SendMessage();
    const json B = Body(Index++);
    std::vector<std::string> Kinds;
    for (const auto& M : B.at("messages"))
      Kinds.push_back(M["type"]);
    EXPECT_EQ(Kinds, C.Kinds);
    EXPECT_EQ(B.at("messages").at(0), json({{"type", "text"}, {"text", "Hello"}}));
  }
}

TEST_F(Messaging, TextOverFiveThousandUnitsGoesOnInAnotherMessageWithoutSplittingAPair) {
  const std::u16string Smile = u"\U0001F600"; // two code units
  // The limit is 5000 UTF-16 units. With 4999 letters before it, the emoji would take units 5000
  // and 5001, so the first message stops at 4999; with 4998 it just fits. In the last row \r\n
  // becomes \n, which makes 5001 units, and the cut falls after the break: 2501 and 2500.
  const struct {
    const char* Name;
    std::u16string Text;
    std::vector<std::u16string> Sent;
  } Cases[] = {
      {"5000 letters", std::u16string(5000, u'a'), {std::u16string(5000, u'a')}},
      {"5001 letters", std::u16string(5001, u'b'), {std::u16string(5000, u'b'), u"b"}},
      {"a pair across the cut",
       std::u16string(4999, u'c') + Smile + u"d",
       {std::u16string(4999, u'c'), Smile + u"d"}},
      {"a pair ending at the cut",
       std::u16string(4998, u'e') + Smile + u"f",
       {std::u16string(4998, u'e') + Smile, u"f"}},
      {"cut after the line break; line breaks count as one unit",
       std::u16string(2500, u'g') + u"\r\n" + std::u16string(2500, u'h'),
       {std::u16string(2500, u'g') + u"\n", std::u16string(2500, u'h')}},
  };
  size_t Index = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetText(C.Text);
    Push.SendMessage();
    std::vector<std::u16string> Texts;
    const json B = Body(Index++);
    // Back to UTF-16 before comparing, because the limit counts UTF-16 units and not bytes.
    for (const auto& M : B["messages"])
      Texts.push_back(Utf8ToUtf16(M["text"].get<std::string>()));
    EXPECT_EQ(Texts, C.Sent);
  }
}

TEST_F(Messaging, ARetryAfterADroppedConnectionKeepsItsKeyAndA409MeansDelivered) {
  // The first attempt: the server takes the request, then drops the connection without a reply.
  Server.PushReply(TScriptedReply{HttpReply(200, "OK"), 0, 0});
  // Requests by index in this test: 0 dropped, 1 answered 409, 2 accepted, 3 answered 429, 4
  // answered 500, 5 accepted, 6 dropped, 7 answered 409.
  try {
    Push.SendMessage();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Can not send message to Line server.");
    try {
      // Throws the nested cause if there is one, so reaching the next line means that the
      // exception carries none.
      std::rethrow_if_nested(E);
      ADD_FAILURE() << "the cause is not kept";
    } catch (const Exception& Cause) {
      EXPECT_NE(Cause.Message().find(u"connection"), std::u16string::npos) << Utf16ToUtf8(Cause.Message());
    }
  }
  EXPECT_TRUE(Sent.empty());
  EXPECT_FALSE(Push.Delivered());
  const std::string First = RetryKey(0);
  EXPECT_TRUE(std::regex_match(First, UuidV4)) << First;
  EXPECT_EQ(Utf16ToUtf8(Push.RetryKey()), First);

  // The retry: the service had accepted the first attempt and says so.
  Server.PushReply(HttpReply(409, "Conflict",
                             {"Content-Type: application/json", "X-Line-Accepted-Request-Id: first-req"},
                             R"({"message":"The retry key is already accepted"})"));
  Push.SendMessage();
  EXPECT_EQ(RetryKey(1), First);
  // The key stands for one particular notification, so the retry must repeat the body exactly.
  EXPECT_EQ(Server.Requests()[1].Body, Server.Requests()[0].Body);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 409);
  EXPECT_NE(Sent[0].Header.Text().find(u"X-Line-Accepted-Request-Id=first-req"), std::u16string::npos);
  EXPECT_TRUE(Push.Delivered());
  ASSERT_EQ(Push.Requests().size(), 1u);
  // On a 409 the id is taken from X-Line-Accepted-Request-Id, which names the earlier attempt and
  // not this one.
  EXPECT_EQ(Push.Requests()[0].RequestId, u"first-req"); // the request that delivered

  // Delivered: the same notification sent again is a new one.
  Push.SendMessage();
  const std::string Third = RetryKey(2);
  EXPECT_NE(Third, First);
  EXPECT_TRUE(std::regex_match(Third, UuidV4)) << Third;

  // Not accepted (429, 400): the key stays for a retry; a 409 on a fresh key is no delivery.
  Server.PushReply(HttpReply(429, "Too Many Requests", {}, R"({"message":"Too many requests"})"));
  // A 429 is reported through the event and raises nothing, whereas the 500 after it raises the
  // fixed exception. Both leave the key in place.
  Push.SendMessage();
  EXPECT_FALSE(Push.Delivered());
  Server.PushReply(HttpReply(500, "Internal Server Error", {}, "{}"));
  EXPECT_EQ(SendRaising(), u"Can not send message to Line server.");
  Server.PushReply(HttpReply(200, "OK", {"Connection: close"}, "{}")); // the next drop on a fresh connection
  Push.SendMessage();
  EXPECT_EQ(RetryKey(4), RetryKey(3));
  EXPECT_EQ(RetryKey(5), RetryKey(3));
  EXPECT_TRUE(Push.Delivered());

  // A changed notification after a failure gets a key of its own.
  Server.PushReply(TScriptedReply{HttpReply(200, "OK"), 0, 0});
  EXPECT_EQ(SendRaising(), u"Can not send message to Line server.");
  // The changed text makes this another notification; under the old key the service could take it
  // for the one before.
  SetText(u"Hello again");
  Server.PushReply(HttpReply(409, "Conflict", {}, "{}"));
  Push.SendMessage();
  EXPECT_NE(RetryKey(7), RetryKey(6));
  EXPECT_FALSE(Push.Delivered()) << "a 409 answering a key never used before";

  std::set<std::string> Keys;
  for (const auto& R : Server.Requests())
    Keys.insert(R.Header("X-Line-Retry-Key"));
  // One key each for requests 0 and 1, request 2, requests 3 to 5, request 6 and request 7.
  EXPECT_EQ(Keys.size(), 5u);
}

TEST_F(Messaging, AGivenRetryKeyGoesOnTheNextSendAndA409OnItMeansDelivered) {
  // Another process tried this notification before and kept its key.
  const std::u16string Kept = u"0b5c3a52-6f1e-4d2a-9c47-1e2f3a4b5c6d";
  Push.SetRetryKey(Kept);
  EXPECT_EQ(Push.RetryKey(), Kept);
  Server.PushReply(HttpReply(409, "Conflict", {}, "{}"));
  // A key set from outside counts as used before, so this 409 means delivered, although the
  // component itself has not sent with the key yet.
  Push.SendMessage();
  EXPECT_EQ(RetryKey(0), Utf16ToUtf8(Kept));
  EXPECT_TRUE(Push.Delivered()) << "a 409 on a key given for a retry";

  // Not accepted: the given key stays for the next attempt; delivered, a new key follows.
  Push.SetRetryKey(Kept);
  Server.PushReply(HttpReply(429, "Too Many Requests", {}, "{}"));
  Push.SendMessage();
  EXPECT_FALSE(Push.Delivered());
  // The first of these two sends is the retry that gets through with the given key; the second
  // comes after the delivery and must have a new one.
  Push.SendMessage();
  Push.SendMessage();
  EXPECT_EQ(RetryKey(1), Utf16ToUtf8(Kept));
  EXPECT_EQ(RetryKey(2), Utf16ToUtf8(Kept));
  EXPECT_NE(RetryKey(3), Utf16ToUtf8(Kept));
  EXPECT_TRUE(std::regex_match(RetryKey(3), UuidV4));

  // An empty key: the send makes its own.
  Push.SetRetryKey(u"");
  Push.SendMessage();
  EXPECT_TRUE(std::regex_match(RetryKey(4), UuidV4));
  EXPECT_NE(RetryKey(4), RetryKey(3));
  EXPECT_TRUE(std::regex_match(Utf16ToUtf8(NewRetryKey()), UuidV4));
}

TEST_F(Messaging, ErrorBodiesAreTheBodyShownAnd5xxIsAFailure) {
  // The raw string needs the delimiter j because the text contains )" after "error(s", which would
  // end a plain raw string there.
  const std::string Error =
      R"j({"message":"The request body has 1 error(s)","details":[{"message":"May not be empty","property":"messages[0].text"}]})j";
  Server.PushReply(
      HttpReply(400, "Bad Request", {"Content-Type: application/json", "X-Line-Request-Id: r-400"}, Error));
  Push.SendMessage();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 400);
  EXPECT_EQ(Sent[0].StatusText, u"Bad Request");
  EXPECT_EQ(Sent[0].Content, TStringList{Utf8ToUtf16(Error)});
  EXPECT_EQ(json::parse(Utf16ToUtf8(Sent[0].Content[0]))["details"][0]["property"], "messages[0].text");
  EXPECT_NE(Sent[0].Header.Text().find(u"X-Line-Request-Id=r-400"), std::u16string::npos);
  EXPECT_FALSE(Push.Delivered());

  // Unlike the 400 above, a 503 raises the exception and no event, so Sent still holds one entry.
  Server.PushReply(HttpReply(503, "Service Unavailable", {"Retry-After: 60"}, "busy"));
  EXPECT_EQ(SendRaising(), u"Can not send message to Line server.");
  EXPECT_EQ(Sent.size(), 1u);
}

TEST_F(Messaging, WhatCannotBePushedIsRefusedBeforeAnythingIsSent) {
  // A refusal is one event with status 0, "-" as its text and one header line for each problem
  // found, so a caller sees them all at once: three in the second row. The last address fails
  // because it has a single slash after "https:".
  const struct {
    const char* Name;
    std::u16string Token, To, Text, File, Thumbnail, Fullsize;
    TStringList Lines;
  } Cases[] = {
      {"blank recipient", u"t", u" \t", u"x", u"", u"", u"", {u"Recipient can not be Empty!"}},
      {"all blank",
       u" ",
       u"",
       u"\r\n",
       u"",
       u"",
       u"",
       {u"Access Token can not be Empty!", u"Text can not be Empty!", u"Recipient can not be Empty!"}},
      {"an image file",
       u"t",
       u"U1",
       u"x",
       u"/tmp/cat.png",
       u"",
       u"",
       {u"An image file can not be pushed: the Messaging API takes images by https address only "
        u"(imageThumbnail and imageFullsize)."}},
      {"plain http addresses",
       u"t",
       u"U1",
       u"x",
       u"",
       u"http://i.test/s.png",
       u"https:/i.test/f.png",
       {u"imageThumbnail must be an https address for the Messaging API: http://i.test/s.png",
        u"imageFullsize must be an https address for the Messaging API: https:/i.test/f.png"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The component is shared by the rows, so the events are cleared and each property is set
    // again; a value left from the row before would add lines of its own.
    Sent.clear();
    Push.SetAccess_Token(C.Token);
    Push.SetTo(C.To);
    SetText(C.Text);
    Push.SetimageFile(C.File);
    Push.SetimageThumbnail(C.Thumbnail);
    Push.SetimageFullsize(C.Fullsize);
    Push.SendMessage();
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].StatusCode, 0);
    EXPECT_EQ(Sent[0].StatusText, u"-");
    EXPECT_EQ(Sent[0].Header, C.Lines);
    EXPECT_EQ(Sent[0].Content.Count(), 0);
    EXPECT_FALSE(Push.Delivered());
  }
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(Messaging, BotInfoIsAGetWithTheTokenAndASendAfterItGoesBackToPush) {
  const std::string Info =
      R"({"userId":"Ub0t","basicId":"@123abc","displayName":"Kavo bot","chatMode":"bot"})";
  Server.PushReply(
      HttpReply(200, "OK", {"Content-Type: application/json", "X-Line-Request-Id: info-1"}, Info));
  Push.ValidateAccessToken();
  ASSERT_TRUE(Server.WaitForRequests(1));
  const TRecordedRequest V = Server.Requests()[0];
  EXPECT_EQ(V.RequestLine, "GET /v2/bot/info HTTP/1.1");
  EXPECT_EQ(V.Header("Authorization"), "Bearer channel-tok");
  // The retry key belongs to sends; a query must not carry one or use one up.
  EXPECT_EQ(V.HeaderCount("X-Line-Retry-Key"), 0);
  EXPECT_EQ(V.BodySize, 0u);
  ASSERT_EQ(Validated.size(), 1u);
  EXPECT_EQ(Validated[0].StatusCode, 200);
  EXPECT_NE(Validated[0].Header.Text().find(u"X-Line-Request-Id=info-1"), std::u16string::npos);
  EXPECT_EQ(json::parse(Utf16ToUtf8(Validated[0].Content[0]))["displayName"], "Kavo bot");
  EXPECT_TRUE(Sent.empty());

  // Both calls go through the same component, so the send has to restore the method and the
  // address that the query changed.
  Push.SendMessage();
  ASSERT_TRUE(Server.WaitForRequests(2));
  EXPECT_EQ(Server.Requests()[1].RequestLine, "POST /v2/bot/message/push HTTP/1.1");

  Server.PushReply(HttpReply(401, "Unauthorized", {}, R"({"message":"Authentication failed"})"));
  Push.ValidateAccessToken();
  EXPECT_EQ(Validated.back().StatusCode, 401);
  // With no server to answer, the query raises an exception with a sentence of its own; the 401
  // just before was still an ordinary event.
  Server.Stop();
  try {
    Push.ValidateAccessToken();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Cann not get status from LINE API Services.");
  }
}

// --- Many recipients, broadcast, dry run, quota, long text ---

/// The message of E and of every cause nested in it, outermost first.
std::vector<std::string> MessageChain(const std::exception& E) {
  // Recurses through the nested causes. rethrow_if_nested does nothing when there is no cause,
  // which ends the recursion. Catching std::exception also takes in causes that are not the
  // library's own type.
  std::vector<std::string> Lines{E.what()};
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    const auto Rest = MessageChain(Cause);
    Lines.insert(Lines.end(), Rest.begin(), Rest.end());
  }
  return Lines;
}

// Ids run from U1000 upwards, so the one at index 500 is U1500. The leading U is what marks a
// user, as C marks a group and R a room.
std::vector<std::u16string> UserIds(size_t Count) {
  std::vector<std::u16string> Ids;
  for (size_t I = 0; I < Count; ++I)
    Ids.push_back(u"U" + IntToStr(static_cast<long long>(1000 + I)));
  return Ids;
}

TEST(MessagingPlan, RecipientsAreCutIntoPushesAndMulticastsOfAtMost500) {
  using K = TKvMessagingKind;
  const auto Users600 = UserIds(600);
  // Ids are trimmed, blanks and repeats dropped, and users put first. Two or more users share a
  // multicast, while a lone user, a group or a room gets a push. 600 users give groups of 500 and
  // 100, in the order given.
  const struct {
    const char* Name;
    std::vector<std::u16string> Recipients;
    std::vector<TKvRequestGroup> Groups;
  } Cases[] = {
      {"none", {}, {}},
      {"blanks only", {u" ", u""}, {}},
      {"one user", {u" U1 "}, {{K::Push, {u"U1"}}}},
      {"one group", {u"C1"}, {{K::Push, {u"C1"}}}},
      {"users, a repeat dropped", {u"U1", u"U2", u"U1", u"U3"}, {{K::Multicast, {u"U1", u"U2", u"U3"}}}},
      {"groups and rooms each alone, after the users",
       {u"C1", u"U1", u"R1", u"U2"},
       {{K::Multicast, {u"U1", u"U2"}}, {K::Push, {u"C1"}}, {K::Push, {u"R1"}}}},
      {"a lone user among groups", {u"C1", u"U1"}, {{K::Push, {u"U1"}}, {K::Push, {u"C1"}}}},
      {"600 users",
       Users600,
       {{K::Multicast, {Users600.begin(), Users600.begin() + 500}},
        {K::Multicast, {Users600.begin() + 500, Users600.end()}}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(SplitRecipients(C.Recipients), C.Groups);
  }
}

TEST(MessagingPlan, LongTextIsCutAtALineBreakElseABlankElseBesideAPair) {
  const std::u16string Smile = u"\U0001F600";
  // Second row: the first eight units end with a line break, so the cut falls right there. Third
  // row: no break, so it falls after the blank at unit 6. Fifth row: cutting after the break would
  // leave "bcdef", five units where four are allowed, and need a third piece, so the length
  // decides. Last row: seven units cannot fit into two pieces of three.
  const struct {
    const char* Name;
    std::u16string Text;
    size_t Max, Pieces;
    // Holds nothing when the text does not fit into Pieces pieces of Max units; the text is then
    // refused as a whole and not shortened.
    std::optional<std::vector<std::u16string>> Expected;
  } Cases[] = {
      {"fits", u"abc", 3, 1, std::vector<std::u16string>{u"abc"}},
      {"after the last line break, before a blank", u"ab\ncd e\nf gh", 8, 2,
       std::vector<std::u16string>{u"ab\ncd e\n", u"f gh"}},
      {"else after the last blank", u"ab cd efgh", 8, 2, std::vector<std::u16string>{u"ab cd ", u"efgh"}},
      {"else beside a pair", u"abc" + Smile + u"de", 4, 2,
       std::vector<std::u16string>{u"abc", Smile + u"de"}},
      {"breaks that need too many pieces give way to the length", u"a\nbcdef", 4, 2,
       std::vector<std::u16string>{u"a\nbc", u"def"}},
      {"too long", u"abcdefg", 3, 2, std::nullopt},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(SplitLongText(C.Text, C.Max, C.Pieces), C.Expected);
  }
}

// More users than one multicast may carry. Each request has its own key, event and entry in
// Requests(), so that each can be retried by itself.
TEST_F(Messaging, SixHundredUsersGoAsTwoMulticastsWithKeysOfTheirOwn) {
  Push.SetRecipients(UserIds(600));
  Push.SendMessage();
  ASSERT_TRUE(Server.WaitForRequests(2));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  std::vector<size_t> Sizes;
  for (const auto& R : Requests) {
    EXPECT_EQ(R.RequestLine, "POST /v2/bot/message/multicast HTTP/1.1");
    EXPECT_TRUE(std::regex_match(R.Header("X-Line-Retry-Key"), UuidV4));
    const json B = json::parse(R.Body);
    Sizes.push_back(B.at("to").size());
    EXPECT_EQ(B.at("messages"), json::parse(R"([{"type":"text","text":"Hello"}])"));
  }
  EXPECT_EQ(Sizes, (std::vector<size_t>{500, 100}));
  // Index 500 of the ids, 1000 + 500: the second request goes on where the first stopped, with
  // nobody skipped or repeated.
  EXPECT_EQ(json::parse(Requests[1].Body)["to"][0], "U1500");
  EXPECT_NE(Requests[0].Header("X-Line-Retry-Key"), Requests[1].Header("X-Line-Retry-Key"));
  EXPECT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Push.Delivered());
  ASSERT_EQ(Push.Requests().size(), 2u);
  EXPECT_TRUE(Push.Requests()[1].Accepted);
  EXPECT_EQ(Utf16ToUtf8(Push.Requests()[1].RetryKey), Requests[1].Header("X-Line-Retry-Key"));
}

TEST_F(Messaging, AFailedSecondRequestIsReportedAndSentAgainAlone) {
  Push.SetRecipients(UserIds(600));
  Server.PushReply(HttpReply(200, "OK", {"X-Line-Request-Id: first-ok"}, "{}"));
  Server.PushReply(HttpReply(
      400, "Bad Request", {"Content-Type: application/json", "X-Line-Request-Id: r-400"},
      R"j({"message":"The request body has 2 error(s)","details":[{"message":"must be specified","property":"to[3]"},{"message":"invalid","property":"messages[0].text"}]})j"));
  // With several requests a 400 raises an exception, where a single push reports it through the
  // event, because the caller must learn which part went through.
  try {
    Push.SendMessage();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    // From the outside in: the fixed sentence, the request that failed and its size, the service's
    // message, then one line for each entry in its details.
    EXPECT_EQ(MessageChain(E),
              (std::vector<std::string>{"Can not send message to Line server.",
                                        "request 2 of 2 (multicast to 100 users) was refused: "
                                        "400 Bad Request",
                                        "The request body has 2 error(s)", "to[3]: must be specified",
                                        "messages[0].text: invalid"}));
    // Searches the nested causes for the service's refusal, so a caller gets the status and
    // request id without taking messages apart.
    const auto Refusal = FindLineRefusal(E);
    ASSERT_TRUE(Refusal);
    EXPECT_EQ(Refusal->Error().RequestId, u"r-400");
    EXPECT_EQ(Refusal->Error().StatusCode, 400);
  }
  EXPECT_FALSE(Push.Delivered());
  EXPECT_EQ(Push.RequestId(), u"r-400");
  ASSERT_EQ(Push.Requests().size(), 2u);
  EXPECT_TRUE(Push.Requests()[0].Accepted);
  EXPECT_EQ(Push.Requests()[0].RequestId, u"first-ok");
  EXPECT_FALSE(Push.Requests()[1].Accepted);
  EXPECT_EQ(Push.Requests()[1].StatusCode, 400);
  // Of the two keys, the component offers the one still needed for a retry; that of the accepted
  // request is done with.
  EXPECT_EQ(Push.RetryKey(), Push.Requests()[1].RetryKey);

  // The same send again: only the refused request goes, with its key.
  Push.SendMessage();
  // Three requests in all, not four: the 500 users already served must not get the message twice.
  ASSERT_TRUE(Server.WaitForRequests(3));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[2].Header("X-Line-Retry-Key"), Requests[1].Header("X-Line-Retry-Key"));
  EXPECT_EQ(Requests[2].Body, Requests[1].Body);
  EXPECT_TRUE(Push.Delivered());
  // Requests() describes the latest send but keeps a place for the accepted request; status 0
  // there means that it made no exchange this time.
  EXPECT_EQ(Push.Requests()[0].StatusCode, 0) << "not sent again";
  EXPECT_TRUE(Push.RetryKey().empty());
}

TEST_F(Messaging, AFailedExchangeInASecondRequestSaysWhichAndKeepsItsCause) {
  // A group and a room cannot share a multicast, so two recipients already give two pushes.
  Push.SetRecipients({u"Cgroup", u"Rroom"});
  Server.PushReply(HttpReply(200, "OK", {}, "{}"));
  Server.PushReply(HttpReply(503, "Service Unavailable", {}, "busy"));
  try {
    Push.SendMessage();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    const auto Chain = MessageChain(E);
    // Makes sure Chain[1] exists, and that the cause of the failure still stands below the line
    // naming the request.
    ASSERT_GE(Chain.size(), 3u);
    EXPECT_EQ(Chain[1], "request 2 of 2 (push to Rroom) failed");
    const auto Failure = FindRESTFailure(E);
    ASSERT_TRUE(Failure);
    EXPECT_EQ(Failure->StatusCode(), 503);
  }
  EXPECT_EQ(json::parse(Server.Requests().at(1).Body)["to"], "Rroom");
  EXPECT_TRUE(Push.Requests()[0].Accepted);
  EXPECT_FALSE(Push.Requests()[1].Accepted);
}

TEST_F(Messaging, ATextOverFiveThousandUnitsArrivesWholeAsSeveralMessages) {
  // 12000 units without a blank or line break; an emoji across each place a plain cut would fall.
  const std::u16string Smile = u"\U0001F600";
  // The first emoji covers units 5000 and 5001, the second 10000 and 10001, so plain cuts at 5000
  // and 10000 would split both. The pieces become 4999, 5000 and 2001 units, the second and third
  // each starting with an emoji.
  std::u16string Text = std::u16string(4999, u'a') + Smile + std::u16string(4998, u'b') + Smile;
  Text += std::u16string(12000 - Text.size(), u'c');
  ASSERT_EQ(Text.size(), 12000u);
  SetText(Text);
  Push.SetstickerPackageId(446);
  Push.SetstickerId(1988);
  Push.SendMessage();
  const json Messages = Body(0)["messages"];
  ASSERT_EQ(Messages.size(), 4u);
  std::u16string Joined;
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Messages[I]["type"], "text");
    const std::u16string Piece = Utf8ToUtf16(Messages[I]["text"].get<std::string>());
    EXPECT_LE(Piece.size(), 5000u);
    // A piece ending in a high surrogate would have lost the other half of its pair to the next
    // piece.
    EXPECT_FALSE(IsHighSurrogate(Piece.back())) << "piece " << I;
    Joined += Piece;
  }
  EXPECT_EQ(Joined, Text);
  EXPECT_EQ(Messages[3]["type"], "sticker");
}

TEST_F(Messaging, ATextTooLongForTheObjectsLeftIsRefusedWithItsLengthAndTheLimit) {
  // One unit too many: image and sticker take two of the five places in a request, which leaves
  // three texts of 5000, or 15000 units.
  SetText(std::u16string(15001, u'x'));
  Push.SetimageFullsize(u"https://i.test/f.png");
  Push.SetimageThumbnail(u"https://i.test/s.png");
  Push.SetstickerPackageId(446);
  Push.SetstickerId(1988);
  Push.SendMessage();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 0);
  EXPECT_EQ(Sent[0].Header,
            (TStringList{u"Text is too long: 15001 characters (UTF-16 code units); the limit is "
                         u"15000, 3 text messages of 5000 beside the image and sticker."}));
  EXPECT_TRUE(Server.Requests().empty());

  Push.SetstickerId(0); // one place more: four messages carry it
  Push.SendMessage();
  // Four texts and the image: without the sticker the limit is 20000 units, so the same text now
  // fits and all five places are used.
  EXPECT_EQ(Body(0)["messages"].size(), 5u);
}

TEST_F(Messaging, ADryRunTouchesOnlyTheValidateEndpoints) {
  // Sent for real, these would be three requests: 500 users, 100 users and the group. A dry run
  // sends no recipients, so one request for each kind is enough: one multicast and one push.
  std::vector<std::u16string> Recipients = UserIds(600);
  Recipients.push_back(u"Cgroup");
  Push.SetRecipients(Recipients);
  Push.SetDryRun(true);
  Push.SendMessage();
  Push.Broadcast();
  ASSERT_TRUE(Server.WaitForRequests(3));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  const char* Lines[] = {"POST /v2/bot/message/validate/multicast HTTP/1.1",
                         "POST /v2/bot/message/validate/push HTTP/1.1",
                         "POST /v2/bot/message/validate/broadcast HTTP/1.1"};
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Requests[I].RequestLine, Lines[I]);
    EXPECT_EQ(Requests[I].HeaderCount("X-Line-Retry-Key"), 0);
    EXPECT_EQ(json::parse(Requests[I].Body), json::parse(R"({"messages":[{"type":"text","text":"Hello"}]})"));
  }
  // Accepted here means that the service found the messages valid. Nobody received anything, so
  // Delivered stays false and no key is left for a retry.
  EXPECT_FALSE(Push.Delivered());
  ASSERT_EQ(Push.Requests().size(), 1u);
  EXPECT_TRUE(Push.Requests()[0].Accepted);
  EXPECT_TRUE(Push.RetryKey().empty());
}

TEST_F(Messaging, BroadcastGoesWithoutARecipientAndWithARetryKey) {
  // Replaces the recipient from SetUp with none. A push would be refused for that, but a broadcast
  // needs none, and its body has no "to".
  Push.SetRecipients({});
  Push.Broadcast();
  ASSERT_TRUE(Server.WaitForRequests(1));
  const auto R = Server.Requests()[0];
  EXPECT_EQ(R.RequestLine, "POST /v2/bot/message/broadcast HTTP/1.1");
  EXPECT_TRUE(std::regex_match(R.Header("X-Line-Retry-Key"), UuidV4));
  EXPECT_EQ(json::parse(R.Body), json::parse(R"({"messages":[{"type":"text","text":"Hello"}]})"));
  EXPECT_TRUE(Push.Delivered());
}

TEST_F(Messaging, QuotaInBothFormsAndConsumption) {
  // The replies are used in the order queued, so the two quota queries and the consumption query
  // below must keep theirs.
  Server.PushReply(HttpReply(200, "OK", {}, R"({"type":"limited","value":200})"));
  Server.PushReply(HttpReply(200, "OK", {}, R"({"type":"none"})"));
  Server.PushReply(HttpReply(200, "OK", {"X-Line-Request-Id: use-1"}, R"({"totalUsage":37})"));
  const TKvMessageQuota Limited = Push.GetMessageQuota();
  EXPECT_TRUE(Limited.Limited);
  EXPECT_EQ(Limited.Value, 200);
  // The "none" form has no value at all, so Limited has to be checked before Value is used.
  EXPECT_FALSE(Push.GetMessageQuota().Limited);
  EXPECT_EQ(Push.GetMessageQuotaConsumption(), 37);
  EXPECT_EQ(Push.RequestId(), u"use-1");
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[0].RequestLine, "GET /v2/bot/message/quota HTTP/1.1");
  EXPECT_EQ(Requests[2].RequestLine, "GET /v2/bot/message/quota/consumption HTTP/1.1");
  EXPECT_EQ(Requests[0].Header("Authorization"), "Bearer channel-tok");
  EXPECT_EQ(Requests[0].HeaderCount("X-Line-Retry-Key"), 0);

  // Both failures start with the same sentence and differ in the cause. A "limited" quota without
  // its value is not taken as 0: the reply is quoted as not understood.
  const struct {
    const char* Name;
    std::string Reply;
    std::vector<std::string> Chain;
  } Failures[] = {
      {"refused",
       HttpReply(401, "Unauthorized", {"X-Line-Request-Id: q-401"}, R"({"message":"Authentication failed"})"),
       {"Can not get the message quota from LINE API Services.", "the service answered 401 Unauthorized",
        "Authentication failed"}},
      {"not understood",
       HttpReply(200, "OK", {}, R"({"type":"limited"})"),
       {"Can not get the message quota from LINE API Services.",
        "the reply is not understood: {\"type\":\"limited\"}"}},
  };
  for (const auto& F : Failures) {
    SCOPED_TRACE(F.Name);
    Server.PushReply(F.Reply);
    try {
      Push.GetMessageQuota();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_EQ(MessageChain(E), F.Chain);
    }
  }
}

} // namespace

TEST(MessagingReply, QuotaNumbersAreCountsOrTheReplyIsNotUnderstood) {
  // As the fuzz target found them: a negative count was shown as it stood, and one past int64_t came
  // back negative.
  EXPECT_EQ(ReadMessageQuota(R"({"type":"limited","value":9223372036854775807})").Value, INT64_MAX);
  // Zero is a valid count; the refusals begin below it.
  EXPECT_EQ(ReadQuotaConsumption(R"({"totalUsage":0})"), 0);
  // Refused are a negative count, 2^64 - 1, which would read as -1 in a signed 64-bit integer,
  // 1e3, which JSON readers take as a floating-point number although it equals 1000, and a number
  // inside quotes.
  for (const std::string Body :
       {R"({"type":"limited","value":-5})", R"({"type":"limited","value":18446744073709551615})",
        R"({"type":"limited","value":1e3})", R"({"type":"limited","value":"5"})"}) {
    EXPECT_THROW(ReadMessageQuota(Body), Exception) << Body;
  }
  // The second value is one more than INT64_MAX, the largest count accepted above; the third is
  // valid JSON but no object, so it has no totalUsage to read.
  for (const std::string Body : {R"({"totalUsage":-1})", R"({"totalUsage":9223372036854775808})", R"([1])"}) {
    EXPECT_THROW(ReadQuotaConsumption(Body), Exception) << Body;
  }
  // Called directly, the reader gives the bare reason with the reply quoted; the sentence about
  // LINE API Services is put around it by the component's own methods.
  try {
    ReadQuotaConsumption(R"({"totalUsage":-1})");
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"the reply is not understood: {\"totalUsage\":-1}");
  }
}
