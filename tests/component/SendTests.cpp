// Sending and validating end to end: the component pointed at the loopback TLS server.
#include "KV_LineNotify.h"
#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

using namespace kv;

namespace {

// One raised event, stored by value, so later changes to the component's own lists do not alter an
// outcome already recorded. The status starts at -1, which no reply in these tests uses.
struct TOutcome {
  int StatusCode = -1;
  std::u16string StatusText;
  TStringList Header;
  TStringList Content;
};

class Send : public ::testing::Test {
protected:
  // GTEST_SKIP returns from SetUp, so on an offline machine nothing below it runs and neither does
  // the test body. Otherwise the server is started before its origin is asked for, and the
  // component gets that origin, the test CA file and a token before any test sends.
  void SetUp() override {
    // The component refuses to send while the machine reports itself offline; the offline path has
    // its own test in a network namespace.
    if (!IsInternetConnected())
      GTEST_SKIP() << "this machine reports no network interface up; the send paths cannot run here";
    Server.Start();
    Notify.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
    Notify.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
    Notify.SetAccess_Token(u"tok-42");
    Notify.SetOnAfterSendMessage(Recorder(Sent));
    Notify.SetOnAfterValidateAccessToken(Recorder(Validated));
  }

  // Builds a handler that appends each event to the given vector. The vector is captured by
  // reference, so it has to outlive the handler's use; the fixture passes its own members. Sends
  // and validations record into separate vectors, which lets a test show that one kind of call
  // does not raise the other's event.
  TKavoResponeMessageEvent Recorder(std::vector<TOutcome>& Into) {
    return [this, &Into](TObject* Sender, int Code, const std::u16string& Text, TStringList& Header,
                         TStringList& Content) {
      EXPECT_EQ(Sender, &Notify);
      Into.push_back({Code, Text, Header, Content});
      // Keeping the addresses lets a test look at the lists after a failed call, when no event
      // arrives to deliver them. Both kinds of event overwrite these pointers.
      HeaderList = &Header; // the component's own lists, handed out by reference
      ContentList = &Content;
    };
  }

  // Replaces the whole text with a single item. The component ends the item with CR LF when
  // sending, so "hi" arrives as "hi%0D%0A".
  void SetMessage(std::u16string Text) {
    Notify.Text().Clear();
    Notify.Text().Add(std::move(Text));
  }

  // Waits for one request only, then returns the newest. A loop therefore clears the recorded
  // requests before each send, so that an earlier case's request cannot satisfy the wait.
  TRecordedRequest LastRequest() {
    EXPECT_TRUE(Server.WaitForRequests(1));
    return Server.Requests().back();
  }

  // Declared before the component, so it is destroyed after it: the server object still exists
  // while the component is torn down.
  TTestTlsServer Server;
  TKavoLineNotify Notify;
  std::vector<TOutcome> Sent;
  std::vector<TOutcome> Validated;
  TStringList* HeaderList = nullptr;
  TStringList* ContentList = nullptr;
};

TEST_F(Send, ATextGoesOutFormEncodedWithTheTokenAndTheReplyReachesTheEvent) {
  Server.PushReply(HttpReply(200, "OK",
                             {"Content-Type: application/json;charset=UTF-8", "X-RateLimit-Limit: 1000"},
                             R"({"status":200,"message":"ok"})"));
  SetMessage(u"Hello");
  Notify.SendMessage();

  const TRecordedRequest R = LastRequest();
  EXPECT_EQ(R.RequestLine, "POST /api/notify HTTP/1.1");
  EXPECT_EQ(R.Header("Authorization"), "Bearer tok-42");
  EXPECT_EQ(R.Header("Content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(R.Body, "message=Hello%0D%0A");

  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 200);
  EXPECT_EQ(Sent[0].StatusText, u"OK");
  // Reply headers reach the event as Name=Value items, so "X-RateLimit-Limit: 1000" is looked up
  // with an equals sign.
  EXPECT_NE(Sent[0].Header.Text().find(u"X-RateLimit-Limit=1000\r\n"), std::u16string::npos);
  EXPECT_EQ(Sent[0].Content, (TStringList{u"{\"status\":200,\"message\":\"ok\"}"}));
}

// The trimmed length decides whether to cut, but the cut is made in the untrimmed text. The CR LF
// is added afterwards and does not count: 1001 units become 1000 plus the line end. The shortened
// text is also written back to Text.
TEST_F(Send, LengthRuleCutsTheUntrimmedTextAtAThousandUnitsWithoutSplittingACharacter) {
  struct Case {
    std::u16string Text;
    std::u16string Sent; // the message as it must arrive, before widening and encoding
    std::u16string Kept; // what Text holds afterwards (one item)
  };
  const std::u16string A1000(1000, u'a');
  const Case Cases[] = {
      {A1000 + u"b", A1000 + u"\r\n", A1000},
      {A1000, A1000 + u"\r\n", A1000},
      // 990 letters after 20 blanks: trimmed length 990, nothing is cut and the blanks stay.
      {std::u16string(20, u' ') + std::u16string(990, u'x'),
       std::u16string(20, u' ') + std::u16string(990, u'x') + u"\r\n",
       std::u16string(20, u' ') + std::u16string(990, u'x')},
      // The 1000th unit is the first half of a surrogate pair: the cut falls before the pair.
      {std::u16string(999, u'a') + u"\U0001F600z", std::u16string(999, u'a') + u"\r\n",
       std::u16string(999, u'a')},
  };
  for (const auto& C : Cases) {
    Server.ClearRequests();
    SetMessage(C.Text);
    Notify.SendMessage();
    const TRecordedRequest R = LastRequest();
    // Builds the expected body independently of the component: the text goes to UTF-8, letters,
    // digits and "-", ".", "_" stay, and every other byte becomes % with two uppercase hex digits.
    // A blank is thus "%20", not "+".
    const std::string Expected = "message=" + [&] {
      std::string Encoded;
      // Unsigned bytes keep values above 0x7F from turning negative, which isalnum does not accept
      // and which would print as more than two hex digits.
      for (unsigned char B : Utf16ToUtf8(C.Sent)) {
        if (std::isalnum(B) || B == '-' || B == '.' || B == '_') {
          Encoded += static_cast<char>(B);
        } else {
          // Room for the percent sign, two digits and the terminating null.
          char Hex[4];
          std::snprintf(Hex, sizeof Hex, "%%%02X", B);
          Encoded += Hex;
        }
      }
      return Encoded;
    }();
    EXPECT_EQ(R.Body, Expected);
    EXPECT_EQ(Notify.Text(), TStringList{C.Kept});
  }
}

TEST_F(Send, OptionalPartsGoOnlyWhenPresent) {
  kvtest::TTempDir Dir;
  const auto Picture = Dir.Path() / "cat.PNG";
  // The length is given because the data contains a null byte: without it the string would end
  // after 8 of the 10 bytes, and the upload check would not cover nulls or the 0xFF behind it.
  kvtest::WriteFile(Picture, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  // The link and its target have different names, so the multipart check can tell that the file
  // name comes from the path as given while the bytes come from the target.
  const auto Link = Dir.Path() / "link.png";
  std::filesystem::create_symlink(Picture, Link);
  const auto Folder = Dir.Path() / "folder.png";
  std::filesystem::create_directory(Folder);

  struct Case {
    const char* Name;
    std::u16string Thumbnail, Fullsize, File;
    int Package, Sticker;
    std::string BodyEnd; // form body ends with this, or "multipart"
  };
  // Zero counts as no sticker number, so package 1 with sticker 0 sends neither field. Addresses
  // made of white space are left out as well. The é in an address is encoded as its two UTF-8
  // bytes, %C3%A9.
  const Case Cases[] = {
      {"both sticker numbers", u"", u"", u"", 1, 2, "message=hi%0D%0A&stickerPackageId=1&stickerId=2"},
      {"half a sticker pair", u"", u"", u"", 1, 0, "message=hi%0D%0A"},
      {"blank addresses", u"  ", u"\t", u" ", 0, 0, "message=hi%0D%0A"},
      {"images", u"https://x.test/s.jpg", u"https://x.test/\u00e9.jpg", u"", 0, 0,
       "message=hi%0D%0A&imageThumbnail=https%3A%2F%2Fx.test%2Fs.jpg&imageFullsize=https%3A%2F%2Fx.test%2F%"
       "C3%A9.jpg"},
      {"missing image file", u"", u"", Utf8ToUtf16((Dir.Path() / "none.png").string()), 0, 0,
       "message=hi%0D%0A"},
      {"folder as image file", u"", u"", Utf8ToUtf16(Folder.string()), 0, 0, "message=hi%0D%0A"},
      {"image file behind a symbolic link", u"", u"", Utf8ToUtf16(Link.string()), 3, 4, "multipart"},
  };
  // One component serves all cases, so every optional property is set each time, even to empty or
  // zero; otherwise a value from the previous case would be sent again.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearRequests();
    SetMessage(u"hi");
    Notify.SetimageThumbnail(C.Thumbnail);
    Notify.SetimageFullsize(C.Fullsize);
    Notify.SetimageFile(C.File);
    Notify.SetstickerPackageId(C.Package);
    Notify.SetstickerId(C.Sticker);
    ASSERT_NO_THROW(Notify.SendMessage()); // a part that cannot be read would fail the send
    const TRecordedRequest R = LastRequest();
    if (C.BodyEnd == "multipart") {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test that
      // leaves the rest of the boundary open.
      EXPECT_EQ(R.Header("Content-type").rfind("multipart/form-data; boundary=--------", 0), 0u);
      EXPECT_NE(R.Body.find("name=\"imageFile\"; filename=\"link.png\"\r\nContent-Type: image/png\r\n"
                            "Content-Transfer-Encoding: binary\r\n\r\n" +
                            kvtest::ReadFile(Picture) + "\r\n"),
                std::string::npos);
      EXPECT_NE(R.Body.find("name=\"stickerId\"\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(R.Header("Content-type"), "application/x-www-form-urlencoded");
      // The whole body is compared, so an optional field that should have been left out fails the
      // case too.
      EXPECT_EQ(R.Body, C.BodyEnd);
    }
    EXPECT_EQ(Sent.back().StatusCode, 200);
  }
  EXPECT_TRUE(Sent.back().Header.Count() > 0);
}

// A 401 raises the event with the server's own reason phrase, headers and body, and SendMessage
// returns without throwing.
TEST_F(Send, AnErrorStatusBelow500IsAnOutcomeNotAFailure) {
  Server.PushReply(HttpReply(401, "Invalid access token", {"Content-Type: application/json"},
                             R"({"status":401,"message":"Invalid access token"})"));
  SetMessage(u"x");
  Notify.SendMessage();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].StatusCode, 401);
  EXPECT_EQ(Sent[0].StatusText, u"Invalid access token");
  EXPECT_EQ(Sent[0].Header.Strings(0), u"Content-Type=application/json");
  EXPECT_EQ(Sent[0].Content, (TStringList{u"{\"status\":401,\"message\":\"Invalid access token\"}"}));
}

TEST_F(Send, AFailedExchangeRaisesTheFixedMessageAndRaisesNoEvent) {
  SetMessage(u"first");
  Notify.SendMessage(); // a good outcome first, so the kept lists can be watched
  ASSERT_EQ(Sent.size(), 1u);
  // Points at the component's live header list, not a copy, so the checks below see what a failed
  // send leaves there.
  TStringList* const Header = HeaderList;

  // The fixed message, with what failed nested in it: the exchange's failure and its kind, or the
  // handler's exception; never the token.
  const auto ExpectFailure = [&](const char* What, std::optional<TFailureKind> Kind,
                                 const std::string& Cause) {
    SCOPED_TRACE(What);
    try {
      Notify.SendMessage();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), u"Can not send message to Line server.");
      const auto Failure = FindRESTFailure(E);
      // A cause that is not an exchange failure, such as the handler's exception, yields no
      // failure object and is compared as nullopt.
      EXPECT_EQ(Failure ? std::optional(Failure->Kind()) : std::nullopt, Kind);
      try {
        // Does nothing when no cause is nested, so reaching the next line means the cause was
        // lost.
        std::rethrow_if_nested(E);
        ADD_FAILURE() << "no cause";
      } catch (const std::exception& Nested) {
        EXPECT_TRUE(std::string(Nested.what()).starts_with(Cause)) << Nested.what();
        EXPECT_EQ(std::string(Nested.what()).find("tok-42"), std::string::npos) << Nested.what();
      }
    }
    EXPECT_EQ(Sent.size(), 1u);
    // A failed send replaces the kept headers with the fixed message as the only item, unlike a
    // failed validation, which leaves them alone.
    EXPECT_EQ(*Header, TStringList{u"Can not send message to Line server."});
  };

  // The reply repeats the token on purpose: the server's text is passed on in the cause, with
  // "tok-42" replaced by "***".
  Server.PushReply(HttpReply(503, "Service Unavailable", {}, "busy, tok-42"));
  ExpectFailure("503", TFailureKind::ServerError,
                "The server answered \"503 Service Unavailable\": busy, ***");

  // Here the exchange itself succeeds and only the handler throws, yet the caller gets the same
  // fixed message. This handler takes the recorder's place, so the number of recorded outcomes
  // stays at 1.
  Notify.SetOnAfterSendMessage([](TObject*, int, const std::u16string&, TStringList&, TStringList&) {
    throw std::runtime_error("handler failed");
  });
  ExpectFailure("a handler that raises", std::nullopt, "handler failed");
  // The recorder has to be back before the last case, or an event wrongly raised there would go
  // unnoticed.
  Notify.SetOnAfterSendMessage(Recorder(Sent));

  Server.Stop(); // nothing listens on the port any more
  ExpectFailure("closed port", TFailureKind::Connect, "Could not connect to the server (connection refused)");
}

// The first send fills in every kind of field tried here, so anything left over from it would show
// in the validation request.
TEST_F(Send, ValidationCarriesOnlyTheTokenAndASendAfterItGoesBackToPost) {
  SetMessage(u"with everything");
  Notify.SetimageThumbnail(u"https://x.test/a.jpg");
  Notify.SetimageFullsize(u"https://x.test/b.jpg");
  Notify.SetstickerPackageId(1);
  Notify.SetstickerId(2);
  Notify.SendMessage();

  // Queued only after the first send, which would otherwise have used up this reply.
  Server.PushReply(
      HttpReply(200, "OK", {"Content-Type: application/json"}, R"({"status":200,"target":"me"})"));
  Notify.ValidateAccessToken();
  ASSERT_TRUE(Server.WaitForRequests(2));
  const TRecordedRequest V = Server.Requests()[1];
  EXPECT_EQ(V.RequestLine, "GET /api/status HTTP/1.1");
  EXPECT_EQ(V.Header("Authorization"), "Bearer tok-42");
  // The earlier send already set this header on the same component; a count of 1 shows that it was
  // not added twice.
  EXPECT_EQ(V.HeaderCount("Authorization"), 1);
  EXPECT_EQ(V.HeaderCount("Content-type"), 0);
  EXPECT_EQ(V.BodySize, 0u);
  ASSERT_EQ(Validated.size(), 1u);
  EXPECT_EQ(Validated[0].StatusCode, 200);
  EXPECT_EQ(Validated[0].Content, (TStringList{u"{\"status\":200,\"target\":\"me\"}"}));
  EXPECT_EQ(Sent.size(), 1u); // the send event is not raised by a validation

  Notify.SendMessage();
  ASSERT_TRUE(Server.WaitForRequests(3));
  EXPECT_EQ(Server.Requests()[2].RequestLine, "POST /api/notify HTTP/1.1");
  EXPECT_EQ(Sent.size(), 2u);
}

// An empty token is not refused locally: the request still goes out with a bare "Bearer", and the
// server's 401 arrives as an ordinary outcome.
TEST_F(Send, ValidationMakesNoLocalChecksAndReportsErrorStatuses) {
  Notify.SetAccess_Token(u"");
  Server.PushReply(HttpReply(401, "Unauthorized", {}, R"({"status":401})"));
  Notify.ValidateAccessToken();
  const TRecordedRequest R = LastRequest();
  EXPECT_NE(R.Head.find("\r\nAuthorization: Bearer"), std::string::npos);
  EXPECT_EQ(R.Header("Authorization"), "Bearer");
  ASSERT_EQ(Validated.size(), 1u);
  EXPECT_EQ(Validated[0].StatusCode, 401);
  EXPECT_EQ(Validated[0].StatusText, u"Unauthorized");
}

TEST_F(Send, AFailedValidationKeepsThePreviousOutcome) {
  Server.PushReply(HttpReply(200, "OK", {"X-Seen: yes"}, "previous"));
  Notify.ValidateAccessToken();
  ASSERT_EQ(Validated.size(), 1u);
  TStringList* const Header = HeaderList;
  TStringList* const Content = ContentList;

  // The 503 round comes first because it needs a running server; the second round stops it.
  for (const bool ServerGone : {false, true}) {
    SCOPED_TRACE(ServerGone ? "closed port" : "503");
    if (ServerGone)
      Server.Stop();
    else
      Server.PushReply(HttpReply(503, "Service Unavailable", {}, ""));
    try {
      Notify.ValidateAccessToken();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), u"Cann not get status from LINE API Services.");
    }
    EXPECT_EQ(Validated.size(), 1u);
    // Content-Length is 8 for the eight bytes of "previous". The outer parentheses keep the macro
    // from splitting its argument at the comma between the items.
    EXPECT_EQ(*Header, (TStringList{u"X-Seen=yes", u"Content-Length=8"}));
    EXPECT_EQ(*Content, TStringList{u"previous"});
  }
}

} // namespace

// The progress event follows an upload from its first byte to its last; Abort from inside it ends
// the exchange with the usual failure, whose nested cause is "cancelled", and raises no outcome.
TEST_F(Send, ProgressFollowsTheUploadAndAbortEndsTheExchange) {
  kvtest::TTempDir Dir;
  const std::filesystem::path Picture = Dir.Path() / "big.png";
  // 3 MiB plus 4 bytes, large enough for progress to be reported while the body is still on its
  // way.
  kvtest::WriteFile(Picture, "\x89PNG" + std::string(3 * 1024 * 1024, 'p'));
  std::vector<std::pair<uint64_t, uint64_t>> Reports; // bytes sent, bytes to send
  Notify.SetOnProgress([&](TObject* Sender, uint64_t BytesSent, uint64_t ToSend, uint64_t, uint64_t) {
    EXPECT_EQ(Sender, &Notify);
    Reports.emplace_back(BytesSent, ToSend);
  });
  SetMessage(u"picture");
  Notify.SetimageFile(Utf8ToUtf16(Picture.string()));
  Notify.SendMessage();
  ASSERT_EQ(Sent.size(), 1u);
  const uint64_t Body = LastRequest().BodySize;
  ASSERT_GT(Body, 3u * 1024 * 1024);
  ASSERT_FALSE(Reports.empty());
  bool Between = false;
  for (size_t I = 0; I < Reports.size(); ++I) {
    // The total is the full request body, multipart framing included, and is the same from the
    // first report to the last.
    EXPECT_EQ(Reports[I].second, Body);
    if (I > 0) {
      EXPECT_GE(Reports[I].first, Reports[I - 1].first);
    }
    // Needs at least one report strictly between nothing and everything; reports at 0 and at the
    // end alone would not show progress.
    Between = Between || (Reports[I].first > 0 && Reports[I].first < Body);
  }
  EXPECT_TRUE(Between) << "no report while the body was on its way";
  EXPECT_EQ(Reports.back().first, Body);

  // A reply that would come only after 20 s: the handler aborts once the request is out.
  TScriptedReply Late{HttpReply(200, "OK", {}, "late")};
  Late.StallMs = 20000;
  Server.PushReply(Late);
  Notify.SetOnProgress([&](TObject*, uint64_t BytesSent, uint64_t ToSend, uint64_t, uint64_t) {
    // Without the check for a total above zero, a report of 0 of 0 bytes would count as complete
    // and abort before the request was out.
    if (ToSend > 0 && BytesSent == ToSend)
      Notify.Abort();
  });
  const auto Start = std::chrono::steady_clock::now();
  try {
    Notify.SendMessage();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Can not send message to Line server.");
    try {
      std::rethrow_if_nested(E);
      ADD_FAILURE() << "no nested cause";
    } catch (const Exception& Cause) {
      EXPECT_EQ(Cause.Message(), u"cancelled");
    }
  }
  // The limit lies below the 20 s stall, so passing shows that Abort ended the wait and not the
  // late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15)); // it ended
  EXPECT_TRUE(Server.WaitForRequests(2)); // it was out when it was abandoned
  EXPECT_EQ(Sent.size(), 1u);

  // Abort outside an exchange leaves the next one alone.
  Notify.SetOnProgress(nullptr);
  // No exchange is running, so this must not be remembered and cancel the send below. The progress
  // handler was removed first because it would abort that send itself.
  Notify.Abort();
  Notify.SetimageFile(u"");
  Notify.SendMessage();
  EXPECT_EQ(Sent.size(), 2u);
}
