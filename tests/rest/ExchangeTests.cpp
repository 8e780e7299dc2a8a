// The exchange over HTTPS against the loopback TLS server: what goes over the wire, how replies are
// shaped, redirects, cookies, proxies and failures.
#include "KV_SysUtils.h"
#include "KvRest.h"
#include "KvTestRest.h"
#include "KvTestServer.h"
#include "KvTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

using namespace kv;

namespace {

// Holds characters that percent-encoding would rewrite: in the form test a tilde goes out as %7E.
// A token wrongly run through the encoder therefore no longer matches TokenBytes, which spells the
// same text in bytes. Change both together.
constexpr std::u16string_view Token = u"tok+/=en~42";
const std::string TokenBytes = "tok+/=en~42";

/// Waits (bounded) for a condition the server thread makes true after the client has returned.
template <class F> bool Eventually(F Condition) {
  // 500 rounds of 10 ms give the server thread about 5 s. The call returns at the first success,
  // so the full wait is paid when the condition stays false.
  for (int I = 0; I < 500; ++I) {
    if (Condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop ends with a sleep, so one more check catches a condition that came true during it.
  return Condition();
}

/// A client, request and response wired together the way the component uses them.
struct TRest : TWiredRest {
  TRest() { Client.SetContentType(u"application/x-www-form-urlencoded"); }
  // The token is sent exactly as given because of poDoNotEncode, and poTransient keeps the
  // parameter in place when Params().Clear() empties the list. Calling this again replaces the
  // header instead of adding a second one; the validation test counts one Authorization after two
  // calls.
  void Authorize(std::u16string_view T = Token) {
    Request.AddAuthParameter(u"Authorization", u"Bearer " + std::u16string(T), pkHTTPHEADER,
                             poDoNotEncode | poTransient);
  }
  // Post and Get change the address and the method but leave the parameter list alone, so
  // parameters of an earlier call go out again unless the test clears them.
  void Post(const std::u16string& Url) {
    Client.SetBaseURL(Url);
    Request.SetMethod(rmPOST);
    Request.Execute();
  }
  void Get(const std::u16string& Url) {
    Client.SetBaseURL(Url);
    Request.SetMethod(rmGET);
    Request.Execute();
  }
  /// Execute, expecting a raise; returns the message.
  std::string Fails(TRESTRequestMethod Method, const std::u16string& Url) {
    Client.SetBaseURL(Url);
    Request.SetMethod(Method);
    // Cleared first so that a test can't read the failure of an earlier call.
    LastFailure.reset();
    try {
      Request.Execute();
    } catch (const Exception& E) {
      // Yields an empty optional when the exception carries no REST failure, which is why tests
      // assert has_value() before they look inside.
      LastFailure = FindRESTFailure(E);
      return Utf16ToUtf8(E.Message());
    }
    // Reached when Execute returned normally: the test is marked as failed but goes on, with an
    // empty message that the caller's own checks then compare.
    ADD_FAILURE() << "no exception";
    return {};
  }
  std::optional<TRESTFailure> LastFailure; ///< of the last Fails
};

// GoogleTest builds a new fixture for each test, so scripted replies, recorded requests, cookies
// and connections don't leak from one test to the next. Server is declared before Rest, so the
// client is destroyed first, while its server still exists.
class Exchange : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Rest.Authorize();
  }
  TTestTlsServer Server;
  TRest Rest;
};

class TTempFolder {
public:
  TTempFolder() {
    // mkdtemp writes the unique name over the six X's in place, so it needs a writable buffer that
    // outlives the call.
    std::string T = (std::filesystem::temp_directory_path() / "kv-exchange.XXXXXX").string();
    Path = ::mkdtemp(T.data());
  }
  ~TTempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code Ec;
    std::filesystem::remove_all(Path, Ec);
  }
  std::filesystem::path Path;
};

} // namespace

TEST_F(Exchange, FormPostGoesOutAsTheWireFormSays) {
  Rest.Client.SetContentType(u"text/something-else"); // replaced by the body's own type
  Rest.Request.AddParameter(u"message", ToUTF8CharString(u"Hi \u00e9\u0e01~\r\n"));
  Rest.Request.AddParameter(u"stickerPackageId", u"1");
  Rest.Request.AddParameter(u"stickerId", u"2");
  Rest.Post(Server.Url("/api/notify"));

  ASSERT_EQ(Server.Requests().size(), 1u);
  const TRecordedRequest R = Server.Requests()[0];
  EXPECT_EQ(R.RequestLine, "POST /api/notify HTTP/1.1");
  // The text is encoded as UTF-8 and then escaped byte by byte: U+00E9 gives C3 A9 and U+0E01
  // gives E0 B8 81. A space becomes %20, not a plus sign, and the tilde and the line break are
  // escaped too. Fields keep the order in which they were added.
  EXPECT_EQ(R.Body, "message=Hi%20%C3%A9%E0%B8%81%7E%0D%0A&stickerPackageId=1&stickerId=2");
  EXPECT_EQ(R.Header("Authorization"), "Bearer " + TokenBytes); // never percent-encoded
  EXPECT_EQ(R.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(R.Header("Accept-Charset"), "UTF-8, *;q=0.8");
  EXPECT_EQ(R.Header("User-Agent"), "KvRESTClient/1.0");
  EXPECT_EQ(R.Header("Content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(R.Header("Content-Length"), std::to_string(R.Body.size()));
  EXPECT_EQ(R.Header("Host"), "127.0.0.1:" + std::to_string(Server.Port()));
  // Exactly one of each: a value set by the client must replace a default of the HTTP library, not
  // join it.
  for (const char* Name : {"Authorization", "Accept", "Accept-Charset", "User-Agent", "Content-Type"})
    EXPECT_EQ(R.HeaderCount(Name), 1) << Name;
  // Headers an HTTP library may add by itself; none of them may reach the service.
  for (const char* Name : {"Accept-Encoding", "Accept-Language", "Expect", "Transfer-Encoding", "Cookie"})
    EXPECT_EQ(R.HeaderCount(Name), 0) << Name;

  EXPECT_EQ(Rest.Response.StatusCode(), 200);
  EXPECT_EQ(Rest.Response.StatusText(), u"OK");
  // Entries have the form Name=Value in the order of the reply. The default body is 29 bytes long,
  // hence the last entry.
  const TStringList Headers = {u"Content-Type=application/json;charset=UTF-8", u"Content-Length=29"};
  EXPECT_EQ(Rest.Response.Headers(), Headers);
  EXPECT_EQ(Rest.Response.Content(), u"{\"status\":200,\"message\":\"ok\"}");
}

TEST_F(Exchange, ValidationAfterASendReusesTheConnectionWithoutBodyOrQuery) {
  Rest.Request.AddParameter(u"message", ToUTF8CharString(u"Hi\r\n"));
  Rest.Request.AddParameter(u"imageThumbnail", ToUTF8CharString(u"https://example.test/t.jpg"));
  Rest.Request.AddParameter(u"stickerPackageId", u"1");
  Rest.Request.AddParameter(u"stickerId", u"2");
  Rest.Post(Server.Url("/api/notify"));
  // As the validation does it: clear the list (the transient Authorization stays), re-add it, GET.
  Rest.Request.Params().Clear();
  // Since the transient header survived the clearing, this second call would produce two
  // Authorization headers if it appended; the count below expects one.
  Rest.Authorize();
  Rest.Get(Server.Url("/api/status"));

  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  const TRecordedRequest& R = Requests[1];
  EXPECT_EQ(R.RequestLine, "GET /api/status HTTP/1.1");
  // Nothing of the preceding POST may stick to the reused client: no body, no length, no content
  // type, and no fields turned into a query.
  EXPECT_EQ(R.BodySize, 0u);
  EXPECT_EQ(R.HeaderCount("Content-Length"), 0);
  EXPECT_EQ(R.HeaderCount("Content-Type"), 0);
  EXPECT_EQ(R.HeaderCount("Authorization"), 1);
  EXPECT_EQ(R.Header("Authorization"), "Bearer " + TokenBytes);
  EXPECT_EQ(R.Connection, Requests[0].Connection); // the kept connection was reused
  // Counts connections over the server's lifetime, so 1 means that the second request needed no
  // new TLS handshake.
  EXPECT_EQ(Server.Connections(), 1);
}

TEST_F(Exchange, MultipartUploadIsAnnouncedAndStreamed) {
  TTempFolder Folder;
  // Over 1 MiB, where libcurl would otherwise ask for "Expect: 100-continue".
  std::string Image(3 * 1024 * 1024 + 5, '\0');
  // A fixed seed makes the bytes the same in every run. Random bytes also include zeros, line
  // breaks and invalid UTF-8, so any text handling of the file would show.
  std::mt19937 Random(11);
  for (auto& C : Image)
    C = static_cast<char>(Random());
  const auto Path = Folder.Path / "cat.PNG";
  std::ofstream(Path, std::ios::binary).write(Image.data(), static_cast<std::streamsize>(Image.size()));

  // The equals sign must be escaped by quoted-printable, and the trailing line break tests how a
  // value's end meets the boundary.
  Rest.Request.AddParameter(u"message", ToUTF8CharString(u"x=y\r\n"));
  Rest.Request.Params().AddItem(u"imageFile", Utf8ToUtf16(Path.string()), pkFILE, poDoNotEncode);
  Rest.Request.AddParameter(u"stickerPackageId", u"1");
  Rest.Request.AddParameter(u"stickerId", u"2");
  Rest.Post(Server.Url("/api/notify"));

  ASSERT_EQ(Server.Requests().size(), 1u);
  const TRecordedRequest R = Server.Requests()[0];
  std::smatch M;
  const std::string Type = R.Header("Content-type");
  // The boundary itself is eight hyphens and 15 digits. In the body each delimiter puts two more
  // hyphens in front of it, and the closing one adds two behind it.
  ASSERT_TRUE(std::regex_match(Type, M, std::regex("multipart/form-data; boundary=(-{8}[0-9]{15})"))) << Type;
  const std::string B = M[1];
  // The length is announced up front rather than sent in chunks, so it has to be worked out from
  // the parts and the file's size before the body goes out.
  EXPECT_FALSE(R.Chunked);
  EXPECT_EQ(R.HeaderCount("Expect"), 0);
  EXPECT_EQ(R.Header("Content-Length"), std::to_string(R.Body.size()));
  EXPECT_TRUE(R.Body.starts_with("--" + B + "\r\nContent-Disposition: form-data; name=\"message\"\r\n"));
  // The value was "x=y" plus CRLF, yet just one CRLF stands before the boundary: the value's own
  // line break and the delimiter's come out as one. The value "2" further down, which has none,
  // ends the same way.
  EXPECT_NE(R.Body.find("\r\n\r\nx=3Dy\r\n--" + B + "\r\n"), std::string::npos);
  // The file's bytes must appear unchanged between the part's headers and the next delimiter. The
  // upper-case extension still yields image/png, and only the last path component is given as the
  // file name.
  const std::string FilePart =
      "--" + B +
      "\r\nContent-Disposition: form-data; name=\"imageFile\"; filename=\"cat.PNG\"\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
      Image + "\r\n--" + B + "\r\n";
  EXPECT_NE(R.Body.find(FilePart), std::string::npos);
  EXPECT_TRUE(R.Body.ends_with("name=\"stickerId\"\r\nContent-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n\r\n2\r\n--" +
                               B + "--\r\n"));
  EXPECT_EQ(Rest.Response.StatusCode(), 200);
}

TEST_F(Exchange, AnImageFileThatCannotBeOpenedRaisesBeforeAnythingIsSent) {
  TTempFolder Folder;
  Rest.Request.AddParameter(u"message", u"x");
  // The folder exists but the file was never created, so it is opening the file that fails.
  Rest.Request.Params().AddItem(u"imageFile", Utf8ToUtf16((Folder.Path / "gone.png").string()), pkFILE,
                                poDoNotEncode);
  const std::string Message = Rest.Fails(rmPOST, Server.Url("/api/notify"));
  EXPECT_NE(Message.find("gone.png"), std::string::npos) << Message;
  // Not even a connection was made, so the file is opened before the client contacts the server.
  EXPECT_EQ(Server.Connections(), 0);
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(Exchange, ErrorRepliesBelow500AreShapedAndReturned) {
  // Covers the header rules in one reply: X-A and x-a are joined as "1, 2" under the first
  // spelling and at the first position, while Set-Cookie and the header without a value are left
  // out of the list.
  Server.PushReply(HttpReply(401, "Invalid access token",
                             {"Content-Type: application/json;charset=UTF-8", "X-A: 1",
                              "Set-Cookie: sid=abc; Path=/", "x-a: 2", "X-Empty:"},
                             "{\"status\":401,\"message\":\"Invalid access token\"}"));
  Rest.Get(Server.Url("/api/status"));
  EXPECT_EQ(Rest.Response.StatusCode(), 401);
  EXPECT_EQ(Rest.Response.StatusText(), u"Invalid access token");
  const TStringList Headers = {u"Content-Type=application/json;charset=UTF-8", u"X-A=1, 2",
                               u"Content-Length=47"};
  EXPECT_EQ(Rest.Response.Headers(), Headers);
  EXPECT_EQ(Rest.Response.Content(), u"{\"status\":401,\"message\":\"Invalid access token\"}");

  // 407 and 404 are final replies too.
  for (const int Status : {407, 404}) {
    Server.PushReply(HttpReply(Status, "Whatever it says", {"Content-Type: text/plain"}, "nope"));
    Rest.Get(Server.Url("/api/status"));
    EXPECT_EQ(Rest.Response.StatusCode(), Status);
    // The status text is taken from the status line as sent, not from a table of standard phrases.
    EXPECT_EQ(Rest.Response.StatusText(), u"Whatever it says");
    EXPECT_EQ(Rest.Response.Content(), u"nope");
  }
}

TEST_F(Exchange, RepliesFrom500UpRaiseWithStatusRetryAfterAndTheBodysStart) {
  // Decoded, this is 1020 + 1 + 100 = 1121 characters, so it gets cut. A limit of 1024 characters
  // leaves room for three of the c's; a limit of 1024 bytes would leave room for one, because the
  // Thai letter takes three bytes.
  const std::string LongBody = std::string(1020, 'b') + "\xE0\xB8\x81" + std::string(100, 'c');
  const struct {
    int Status;
    std::string Reason;
    std::vector<std::string> Header;
    std::string Body;
    std::string Message;
    // Seconds to wait; -1 stands for no header or one that can't be read, which keeps it apart
    // from 0, a date already past. The message quotes the header as it came in either case.
    int RetryAfter;
  } Cases[] = {
      {503,
       "Busy",
       {"Retry-After: 60"},
       "down",
       "The server answered \"503 Busy\" (Retry-After: 60): down",
       60},
      // A date is carried as the seconds until then: none left for one gone by.
      {503,
       "Busy",
       {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"},
       "",
       "The server answered \"503 Busy\" (Retry-After: Wed, 21 Oct 2015 07:28:00 GMT)",
       0},
      {503, "Busy", {"Retry-After: soon"}, "", "The server answered \"503 Busy\" (Retry-After: soon)", -1},
      {500,
       "Internal Server Error",
       {},
       "down",
       "The server answered \"500 Internal Server Error\": down",
       -1},
      // The first 1 KiB of the body: 1024 characters, the Thai one the 1021st.
      {500,
       "Oops",
       {},
       LongBody,
       "The server answered \"500 Oops\": " + std::string(1020, 'b') + "\xE0\xB8\x81" + "ccc...",
       -1},
      // A reason phrase or body that echoes the token, whole or bare, does not carry it into the message.
      {502, "Refused Bearer " + TokenBytes, {}, "down", "The server answered \"502 Refused ***\": down", -1},
      {500,
       "Bad token " + TokenBytes + " here",
       {},
       "you sent " + TokenBytes,
       "The server answered \"500 Bad token *** here\": you sent ***",
       -1},
  };
  // The same client runs through all cases, so this also shows that an exchange can follow one
  // that raised.
  for (const auto& C : Cases) {
    std::vector<std::string> Header = C.Header;
    // The charset makes the Thai letter's three bytes decode to one character, which the count in
    // the long case relies on.
    Header.push_back("Content-Type: text/plain; charset=utf-8");
    Server.PushReply(HttpReply(C.Status, C.Reason, Header, C.Body));
    EXPECT_EQ(Rest.Fails(rmPOST, Server.Url("/api/notify")), C.Message) << C.Reason;
    ASSERT_TRUE(Rest.LastFailure.has_value());
    EXPECT_EQ(Rest.LastFailure->Kind(), TFailureKind::ServerError);
    EXPECT_EQ(Rest.LastFailure->StatusCode(), C.Status);
    EXPECT_EQ(Rest.LastFailure->RetryAfterSeconds(), C.RetryAfter);
  }
}

// The service took a request whose 2xx reply came whole up to its body: the reply stands, with what
// of the body could be decoded and a warning. Another status with a broken body still fails.
TEST_F(Exchange, A2xxReplyWhoseBodyBrokeStandsWithAWarning) {
  // Announces 50 bytes but carries the 4 of "part", hence the 46 missing bytes in the expected
  // warning.
  const std::string Cut = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nContent-Type: text/plain\r\n\r\npart";
  TScriptedReply Short{Cut};
  // The server closes the connection once it has sent this many bytes, which is the whole of the
  // text above.
  Short.CloseAfter = Cut.size();
  // A gzip stream ends with eight bytes of checksum and length. Without them the text still
  // unpacks completely but can't be verified, so that case expects both the full content and a
  // warning.
  const std::string Packed = Gzip("whole text here");
  const struct {
    TScriptedReply Reply;
    // 0 marks the case in which the exchange must raise, so there is no reply to compare.
    int Status;
    std::u16string Content;
    std::string Warning; // its beginning; empty: the exchange fails
  } Cases[] = {
      {Short, 200, u"part", "The reply body was cut short: transfer closed with 46 bytes remaining to read"},
      {{HttpReply(201, "Created", {"Content-Encoding: gzip"}, Packed.substr(0, Packed.size() - 8))},
       201,
       u"whole text here",
       "The reply body is not valid gzip data"},
      {{HttpReply(200, "OK", {"Content-Encoding: gzip"}, "plain")},
       200,
       u"",
       "The reply body is not valid gzip data"},
      {{HttpReply(400, "Bad", {"Content-Encoding: gzip"}, "plain")}, 0, u"", ""},
      {{HttpReply(200, "OK", {}, "fine")}, 200, u"fine", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Status);
    Server.PushReply(C.Reply);
    if (C.Status == 0) {
      EXPECT_EQ(Rest.Fails(rmGET, Server.Url("/api/status")), "The reply body is not valid gzip data");
      continue;
    }
    Rest.Get(Server.Url("/api/status"));
    EXPECT_EQ(Rest.Response.StatusCode(), C.Status);
    EXPECT_EQ(Rest.Response.Content(), C.Content);
    // Only the beginning is compared. For an empty expectation this compares two empty strings and
    // would accept any warning, so the next line checks separately whether there is one.
    EXPECT_EQ(Utf16ToUtf8(Rest.Response.Warning()).substr(0, C.Warning.size()), C.Warning);
    EXPECT_EQ(Rest.Response.Warning().empty(), C.Warning.empty());
  }
}

// The reply must be whole within the deadline however steadily it trickles, and an upload that
// nearly stops fails; each says so.
TEST_F(Exchange, AReplyDeadlineAndALeastUploadRateBoundTheExchange) {
  TScriptedReply Trickle{TTestTlsServer::DefaultReply()};
  // The offset just past the blank line (4 is the length of the CRLF pair searched for), so the
  // headers arrive at once and the body trickles.
  Trickle.TrickleFrom = Trickle.Raw.find("\r\n\r\n") + 4;
  // Data keeps coming in steps of 300 ms, so a limit on silence longer than that would not end
  // this exchange; the limit on the whole reply does.
  Trickle.TrickleMs = 300;
  Server.PushReply(Trickle);
  Rest.Client.SetReplyDeadline(1500);
  EXPECT_EQ(Rest.Fails(rmGET, Server.Url("/api/status")), "The reply did not complete within 1.5 s");
  EXPECT_EQ(Rest.LastFailure->Kind(), TFailureKind::Timeout);

  // The server reads the request's body only after a pause: the body stops moving once the socket
  // buffers are full.
  TScriptedReply Slow{TTestTlsServer::DefaultReply()};
  Slow.StallBeforeBodyMs = 8000;
  Server.PushReply(Slow);
  // Raised well above the 8 s stall, so that the reply deadline set earlier can't end this
  // exchange before the upload rate does.
  Rest.Client.SetReplyDeadline(60000);
  // Bytes per second, then the milliseconds for which the upload may stay below that. One second
  // is far shorter than the stall.
  Rest.Client.SetMinUploadRate(1024 * 1024, 1000);
  // 16 MiB is more than the loopback buffers take, so the client is still sending when the server
  // stops reading. A smaller body could vanish into the buffers and the upload would look
  // finished.
  Rest.Request.Params().AddItem(u"body", std::u16string(16 * 1024 * 1024, u'x'), pkREQUESTBODY,
                                poDoNotEncode);
  EXPECT_EQ(Rest.Fails(rmPOST, Server.Url("/api/notify")), "The upload moved slower than 1 MiB/s for 1 s");
  EXPECT_EQ(Rest.LastFailure->Kind(), TFailureKind::Timeout);
}

TEST_F(Exchange, BodiesAreInflatedAndDecodedByTheirCharset) {
  const struct {
    std::string Raw;
    // What the bytes must become: E9 is U+00E9 in ISO-8859-1, JSON without a charset is read as
    // UTF-8, and each malformed UTF-8 byte turns into one U+FFFD while the bracket after C3
    // survives. An image in a 200 reply gives no text, but the same type in a 404 does, so that
    // the error can be shown.
    std::u16string Content;
  } Cases[] = {
      {HttpReply(200, "OK", {"Content-Type: text/plain; charset=ISO-8859-1", "Content-Encoding: gzip"},
                 Gzip("caf\xE9")),
       u"caf\u00e9"},
      {HttpReply(200, "OK", {"Content-Type: application/json"}, "{\"m\":\"\xE0\xB8\x81\"}"),
       u"{\"m\":\"\u0e01\"}"},
      {HttpReply(200, "OK", {"Content-Type: text/plain; charset=utf-8"}, "bad \xC3( \xFF"),
       u"bad \uFFFD( \uFFFD"},
      {HttpReply(200, "OK", {"Content-Type: image/png"}, "\x89PNG\r\n"), u""},
      {HttpReply(404, "Not Found", {"Content-Type: image/png"}, "no image"), u"no image"},
  };
  for (const auto& C : Cases) {
    Server.PushReply(C.Raw);
    Rest.Get(Server.Url("/api/status"));
    EXPECT_EQ(Rest.Response.Content(), C.Content) << C.Raw;
  }
  // Content-Encoding is never asked for.
  for (const auto& R : Server.Requests())
    EXPECT_EQ(R.HeaderCount("Accept-Encoding"), 0);
}

TEST_F(Exchange, OnlyTheFinalReplyAfterAnInterimOneIsShaped) {
  // Both replies form one scripted answer to a single request. X-Interim must not show up in the
  // list below, or headers of the interim reply would be mixed into the final one.
  Server.PushReply("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
                   HttpReply(201, "Made", {"X-Final: yes"}, "done"));
  Rest.Request.AddParameter(u"message", u"x");
  Rest.Post(Server.Url("/api/notify"));
  EXPECT_EQ(Rest.Response.StatusCode(), 201);
  EXPECT_EQ(Rest.Response.StatusText(), u"Made");
  const TStringList Headers = {u"X-Final=yes", u"Content-Length=4"};
  EXPECT_EQ(Rest.Response.Headers(), Headers);
  EXPECT_EQ(Rest.Response.Content(), u"done");
}

TEST_F(Exchange, CookiesStayWithTheClient) {
  Server.PushReply(HttpReply(200, "OK", {"Set-Cookie: sid=abc123; Path=/"}, "{}"));
  Rest.Get(Server.Url("/api/status"));
  const TStringList Headers = {u"Content-Length=2"}; // Set-Cookie is not listed
  EXPECT_EQ(Rest.Response.Headers(), Headers);
  // The parameter is unrelated to the cookie; it makes the second request a form POST to another
  // path, which the cookie's Path=/ covers.
  Rest.Request.AddParameter(u"message", u"x");
  Rest.Post(Server.Url("/api/notify"));
  // Another client has a store of its own.
  TRest Other;
  // Needed because authorization is a parameter of each request object; nothing is shared with the
  // fixture's client.
  Other.Authorize();
  Other.Get(Server.Url("/api/status"));

  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[0].HeaderCount("Cookie"), 0);
  // Only the name and value go back to the server; the Path attribute steers where the cookie is
  // sent and isn't part of it.
  EXPECT_EQ(Requests[1].Header("Cookie"), "sid=abc123");
  EXPECT_EQ(Requests[2].HeaderCount("Cookie"), 0);
}

TEST_F(Exchange, RedirectsFollowTheirStatusRules) {
  const struct {
    int Status;
    const char* SecondRequestLine;
    // Whether the second request repeats the form. 301, 302 and 303 turn the POST into a GET and
    // drop the body; 307 repeats method and body unchanged.
    bool KeepsBody;
  } Cases[] = {
      {301, "GET /api/moved HTTP/1.1", false},
      {302, "GET /api/moved HTTP/1.1", false},
      {303, "GET /api/moved HTTP/1.1", false},
      {307, "POST /api/moved HTTP/1.1", true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Status);
    // The recorded list must start empty in each round, since the checks address the redirected
    // request as number 1.
    Server.ClearRequests();
    Server.PushReply(HttpReply(C.Status, "Moving", {"Location: /api/moved"}, "see there"));
    // Removes the message of the previous round, which would otherwise be sent twice. The
    // transient Authorization stays, as the check on the second request requires.
    Rest.Request.Params().Clear();
    Rest.Request.AddParameter(u"message", u"hello");
    // One redirect is scripted, so the second request gets the server's default reply, the one
    // compared at the end of the loop.
    Rest.Post(Server.Url("/api/notify"));
    const auto Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), 2u);
    EXPECT_EQ(Requests[1].RequestLine, C.SecondRequestLine);
    EXPECT_EQ(Requests[1].Header("Authorization"), "Bearer " + TokenBytes); // same origin
    EXPECT_EQ(Requests[1].Body, C.KeepsBody ? "message=hello" : "");
    // Dropping the body must also drop its content type.
    EXPECT_EQ(Requests[1].HeaderCount("Content-type"), C.KeepsBody ? 1 : 0);
    EXPECT_EQ(Rest.Response.StatusCode(), 200);
    EXPECT_EQ(Rest.Response.Content(), u"{\"status\":200,\"message\":\"ok\"}");
  }

  // 308 is a final reply, and a Location is resolved against the address of the request.
  Server.ClearRequests();
  Server.PushReply(HttpReply(308, "Permanent Redirect", {"Location: /elsewhere"}, "stay"));
  Rest.Post(Server.Url("/api/notify"));
  // One request means that the 308 was handed to the caller and not followed.
  EXPECT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Rest.Response.StatusCode(), 308);
  EXPECT_EQ(Rest.Response.Content(), u"stay");

  Server.ClearRequests();
  // Resolved against /api/status: the last segment goes, ".." leaves /api/, and the result is
  // /other/x. The message parameter from the loop is still in the list, yet the redirected request
  // carries just the query given in Location.
  Server.PushReply(HttpReply(302, "Found", {"Location: ../other/x?a=1"}));
  Rest.Get(Server.Url("/api/status"));
  ASSERT_EQ(Server.Requests().size(), 2u);
  EXPECT_EQ(Server.Requests()[1].RequestLine, "GET /other/x?a=1 HTTP/1.1");
}

TEST_F(Exchange, AtMostFiveRedirectsAreFollowed) {
  // Queues Count redirects in a row; once they are used up, the server falls back to its default
  // reply with status 200.
  auto PushRedirects = [&](int Count) {
    for (int I = 1; I <= Count; ++I)
      Server.PushReply(HttpReply(302, "Found", {"Location: /hop" + std::to_string(I)}));
  };
  PushRedirects(5);
  Rest.Get(Server.Url("/api/status"));
  // The original request plus five followed redirects.
  EXPECT_EQ(Server.Requests().size(), 6u);
  EXPECT_EQ(Rest.Response.StatusCode(), 200);

  Server.ClearRequests();
  PushRedirects(6);
  const std::string Message = Rest.Fails(rmGET, Server.Url("/api/status"));
  EXPECT_NE(Message.find("redirect"), std::string::npos) << Message;
  // The original plus five hops again make six; the sixth answer is the redirect that raises.
  EXPECT_EQ(Server.Requests().size(), 6u); // the 6th redirect is not followed
}

TEST_F(Exchange, TheTokenNeverGoesToAnotherOrigin) {
  // Listens on the same address with another port, which is enough to make it a different origin.
  TTestTlsServer Other;
  Other.Start();
  Server.PushReply(HttpReply(307, "Temporary Redirect", {"Location: " + Other.Origin() + "/api/notify"}));
  Rest.Request.AddParameter(u"message", u"hello");
  Rest.Post(Server.Url("/api/notify"));
  ASSERT_EQ(Other.Requests().size(), 1u);
  const TRecordedRequest R = Other.Requests()[0];
  EXPECT_EQ(R.RequestLine, "POST /api/notify HTTP/1.1");
  EXPECT_EQ(R.HeaderCount("Authorization"), 0);
  // The 307 rule still holds across origins: the form is repeated there, and the Authorization
  // header alone is held back.
  EXPECT_EQ(R.Body, "message=hello");
  EXPECT_EQ(R.Header("Host"), "127.0.0.1:" + std::to_string(Other.Port()));

  // Back to the first origin, the token goes along again.
  Server.ClearRequests();
  Other.PushReply(HttpReply(302, "Found", {"Location: " + Server.Origin() + "/back"}));
  // This exchange starts at Other, so the token belongs to that origin and is withheld when the
  // redirect leads to Server.
  Rest.Get(Other.Url("/start"));
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Requests()[0].HeaderCount("Authorization"), 0); // this exchange began at Other
  Rest.Get(Server.Url("/api/status"));
  // The next exchange goes Server, Other, Server. It begins at Server, so the token must be
  // dropped for /away and return for /home.
  Server.PushReply(HttpReply(302, "Found", {"Location: " + Other.Origin() + "/away"}));
  Other.PushReply(HttpReply(302, "Found", {"Location: " + Server.Origin() + "/home"}));
  Rest.Get(Server.Url("/api/status"));
  const auto Requests = Server.Requests();
  // In order: /back, the plain /api/status, then /api/status and /home from the round trip.
  ASSERT_EQ(Requests.size(), 4u);
  EXPECT_EQ(Requests[3].Target, "/home");
  EXPECT_EQ(Requests[3].Header("Authorization"), "Bearer " + TokenBytes);
}

TEST_F(Exchange, ARedirectToPlainHttpIsRefused) {
  Server.PushReply(
      HttpReply(302, "Found", {"Location: http://127.0.0.1:" + std::to_string(Server.Port()) + "/x"}));
  Rest.Request.AddParameter(u"message", u"secret text");
  const std::string Message = Rest.Fails(rmPOST, Server.Url("/api/notify"));
  EXPECT_NE(Message.find("http"), std::string::npos) << Message;
  // The one request is the original POST; the redirect was refused before the form could go out
  // unencrypted.
  EXPECT_EQ(Server.Requests().size(), 1u);
}

TEST_F(Exchange, TransportFailuresRaiseClearMessagesWithoutTheToken) {
  // The reply stops in the middle (a 2xx reply would stand with a warning).
  const std::string Reply = HttpReply(404, "Not Found", {"Content-Type: text/plain"}, std::string(1000, 'x'));
  // No delay, and the connection closes after half of the bytes. The body is 1000 characters long,
  // so that point lies inside it, after complete headers.
  Server.PushReply(TScriptedReply{Reply, 0, Reply.size() / 2});
  std::string Message = Rest.Fails(rmGET, Server.Url("/api/status"));
  EXPECT_FALSE(Message.empty());
  EXPECT_EQ(Message.find(TokenBytes), std::string::npos) << Message;

  // No reply within the receive time-out.
  Rest.Client.SetReadTimeout(300);
  // The second value delays the reply by 20 s, far beyond the 300 ms limit.
  Server.PushReply(TScriptedReply{TTestTlsServer::DefaultReply(), 20000});
  Message = Rest.Fails(rmGET, Server.Url("/api/status"));
  EXPECT_EQ(Message, "No reply from the server within 300 ms");

  // A body that the server does not take within the send time-out (loopback buffers hold a few MiB).
  {
    TTempFolder Folder;
    const auto Path = Folder.Path / "big.png";
    std::ofstream(Path).close();
    std::filesystem::resize_file(Path, 64u * 1024 * 1024); // sparse: nothing is written
    Rest.Client.SetSendTimeout(300);
    TScriptedReply Slow{TTestTlsServer::DefaultReply()};
    Slow.StallBeforeBodyMs = 20000;
    Server.PushReply(Slow);
    Rest.Request.Params().AddItem(u"imageFile", Utf8ToUtf16(Path.string()), pkFILE, poDoNotEncode);
    Message = Rest.Fails(rmPOST, Server.Url("/api/notify"));
    EXPECT_EQ(Message, "The request could not be sent within 300 ms");
    // The folder is deleted at the end of this block. Left in the list, the file parameter would
    // make the following requests fail on opening it instead of on the condition under test.
    Rest.Request.Params().Clear();
  }

  // Nobody listening.
  int ClosedPort;
  {
    TTestTlsServer Gone;
    Gone.Start();
    // Taken while the server runs; it is destroyed at the end of the block, which leaves a port
    // that was valid a moment ago and now has no listener.
    ClosedPort = Gone.Port();
  }
  Message =
      Rest.Fails(rmGET, u"https://127.0.0.1:" + Utf8ToUtf16(std::to_string(ClosedPort)) + u"/api/status");
  EXPECT_TRUE(Message.starts_with("Could not connect to the server")) << Message;

  // A name that cannot be resolved.
  Message = Rest.Fails(rmGET, u"https://no-such-host.invalid/api/status");
  // The .invalid domain is reserved for names that must not exist, so the lookup fails on any
  // network.
  EXPECT_TRUE(Message.starts_with("The host name could not be resolved")) << Message;
  EXPECT_EQ(Message.find(TokenBytes), std::string::npos) << Message;

  // A token with a line break would add a header of its own: refused before anything is sent.
  const int Before = Server.Connections();
  // Replaces the good token by one that would end the header line early.
  Rest.Authorize(u"abc\r\nX-Injected: 1");
  Message = Rest.Fails(rmGET, Server.Url("/api/status"));
  // The refusal must not quote the bad value either, since it is still a token.
  EXPECT_EQ(Message.find("abc"), std::string::npos) << Message;
  EXPECT_EQ(Server.Connections(), Before);
}

TEST_F(Exchange, TheSendAndReadTimeOutsAreToldApart) {
  // The two limits differ in every case and the server's stall lies between them: a limit taken for
  // the other one lets the exchange finish, or names the wrong limit.
  TTempFolder Folder;
  const auto Big = Folder.Path / "big.png";
  std::ofstream(Big).close();
  std::filesystem::resize_file(Big, 64u * 1024 * 1024); // sparse; more than loopback buffers hold
  TScriptedReply StalledUpload{TTestTlsServer::DefaultReply()};
  StalledUpload.StallBeforeBodyMs = 1500;
  const struct {
    const char* Name;
    int SendMs, ReadMs;
    bool Upload;
    TScriptedReply Reply;
    std::string Message;
  } Cases[] = {
      {"a stalled upload", 300, 3000, true, StalledUpload, "The request could not be sent within 300 ms"},
      {"a stalled reply",
       3000,
       300,
       false,
       {TTestTlsServer::DefaultReply(), 1500},
       "No reply from the server within 300 ms"},
  };
  for (const auto& C : Cases) {
    // A new client for each case, so neither the limits nor a connection left by the other case
    // can influence it.
    TRest R;
    R.Authorize();
    R.Client.SetSendTimeout(C.SendMs);
    R.Client.SetReadTimeout(C.ReadMs);
    if (C.Upload)
      R.Request.Params().AddItem(u"imageFile", Utf8ToUtf16(Big.string()), pkFILE, poDoNotEncode);
    Server.PushReply(C.Reply);
    EXPECT_EQ(R.Fails(rmPOST, Server.Url("/api/notify")), C.Message) << C.Name;
  }
}

TEST(ExchangeConnect, AConnectionThatIsNeverAcceptedEndsAtTheConnectTimeOut) {
  // A listener with a full queue: the kernel drops further connection requests, so the client's
  // connect waits until its own time-out.
  const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one. getsockname then writes it back into
  // A, which both the filling sockets and the client's address use.
  ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Listener, 0), 0);
  socklen_t Len = sizeof A;
  ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len);
  std::vector<int> Fillers;
  // With a backlog of 0, a few pending connections are enough to fill the queue. The sockets are
  // non-blocking because a connect that finds it full would otherwise hang the test here.
  for (int I = 0; I < 3; ++I) {
    const int F = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(F, F_SETFL, O_NONBLOCK);
    ::connect(F, reinterpret_cast<sockaddr*>(&A), sizeof A);
    Fillers.push_back(F);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the queue fill

  TRest Rest;
  Rest.Authorize();
  Rest.Client.SetConnectTimeout(300);
  const std::string Message = Rest.Fails(
      rmGET, u"https://127.0.0.1:" + Utf8ToUtf16(std::to_string(ntohs(A.sin_port))) + u"/api/status");
  EXPECT_TRUE(Message.starts_with("The connection timed out")) << Message;
  EXPECT_EQ(Message.find(TokenBytes), std::string::npos);
  for (const int F : Fillers)
    ::close(F);
  ::close(Listener);
}

TEST(ExchangeTls, CertificatesThatDoNotVerifyRaiseBeforeAnythingIsSent) {
  const struct {
    TServerCertificate Certificate;
    bool TrustTestAuthority;
    bool HandshakeFails; // the chain is refused inside the handshake; the name is checked right after it
    std::string Said;
  } Cases[] = {
      {TServerCertificate::Untrusted, true, true,
       "The server's certificate is not trusted: no authority this machine trusts signed it: "},
      {TServerCertificate::WrongHost, true, false, "The server's certificate is for another host: "},
      // the system's roots alone do not know the test authority
      {TServerCertificate::Trusted, false, true,
       "The server's certificate is not trusted: no authority this machine trusts signed it: "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Certificate));
    // The certificate is fixed when the server is built, so each case gets its own, and the
    // counters below start at zero.
    TTestTlsServer Server(C.Certificate);
    Server.Start();
    TRest Rest;
    // The wired client trusts the test authority from the start; this case takes that trust away.
    if (!C.TrustTestAuthority)
      Rest.Client.SetCAFile(u"");
    Rest.Authorize();
    Rest.Request.AddParameter(u"message", u"secret");
    const std::string Message = Rest.Fails(rmPOST, Server.Url("/api/notify"));
    EXPECT_TRUE(Message.starts_with(C.Said)) << Message;
    ASSERT_TRUE(Rest.LastFailure.has_value());
    EXPECT_EQ(Rest.LastFailure->Kind(), TFailureKind::Tls);
    EXPECT_EQ(Message.find(TokenBytes), std::string::npos);
    EXPECT_EQ(Server.Connections(), 1); // the client did connect...
    // The server thread notes the failed handshake on its own time, possibly after the client has
    // raised, so the count is polled. With the wrong host the handshake completes and the client
    // gives up afterwards, so 0 is expected.
    EXPECT_TRUE(Eventually([&] { return Server.FailedHandshakes() == (C.HandshakeFails ? 1 : 0); }))
        << Message;
    EXPECT_TRUE(Server.Requests().empty()); // ...and sent nothing over it
  }

  // A CA file that is no certificate at all.
  TTestTlsServer Server;
  Server.Start();
  TRest Rest;
  // Can be opened but holds no certificate. The exchange has to fail rather than carry on without
  // the authorities that were asked for.
  Rest.Client.SetCAFile(u"/dev/null");
  EXPECT_FALSE(Rest.Fails(rmGET, Server.Url("/api/status")).empty());
  EXPECT_TRUE(Server.Requests().empty());
}

// A client that already sent keeps its connection setup; a new authority file must still take effect,
// both ways, since one client serves notifications that each name their own.
TEST(ExchangeTls, AChangedAuthorityFileIsAppliedOnAClientThatAlreadySent) {
  TTestTlsServer Ours;
  // Its certificate is signed by a second authority, so neither CA file is good for both servers.
  TTestTlsServer Theirs(TServerCertificate::OtherAuthority);
  Ours.Start();
  Theirs.Start();
  TRest Rest;
  Rest.Get(Ours.Url("/api/status"));
  EXPECT_EQ(Rest.Response.StatusCode(), 200);
  Rest.Client.SetCAFile(Utf8ToUtf16(TTestTlsServer::OtherCAFile()));
  Rest.Get(Theirs.Url("/api/status"));
  EXPECT_EQ(Rest.Response.StatusCode(), 200);
  // The client has already talked to this server successfully. If it reused that connection or the
  // earlier trust settings, this call would succeed.
  EXPECT_FALSE(Rest.Fails(rmGET, Ours.Url("/api/status")).empty());
  Rest.Client.SetCAFile(TTestTlsServer::CAFileU());
  // Going back must work as well: the refusal just seen may not stick to the client.
  Rest.Get(Ours.Url("/api/status"));
  EXPECT_EQ(Rest.Response.StatusCode(), 200);
}

TEST_F(Exchange, AConfiguredProxyIsUsed) {
  TTestConnectProxy Proxy;
  Proxy.Start();
  Rest.Client.SetProxyServer(Utf8ToUtf16(Proxy.Origin()));
  Rest.Get(Server.Url("/api/status"));
  EXPECT_EQ(Rest.Response.StatusCode(), 200);
  // The proxy is asked for a tunnel to host and port and nothing else. The token travels inside
  // the TLS session and is checked at the server below.
  const std::vector<std::string> Expected = {"CONNECT 127.0.0.1:" + std::to_string(Server.Port()) +
                                             " HTTP/1.1"};
  EXPECT_EQ(Proxy.ConnectRequests(), Expected);
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Requests()[0].Header("Authorization"), "Bearer " + TokenBytes);
}

TEST_F(Exchange, TheSystemProxyConfigurationIsUsed) {
  // libproxy reads the proxy environment variables when no desktop configuration is present.
  TTestConnectProxy Proxy;
  Proxy.Start();
  ::setenv("https_proxy", Proxy.Origin().c_str(), 1);
  // The environment belongs to the whole process, so the variable is removed right after this
  // exchange; left set, it would send later tests through a proxy that is gone.
  Rest.Get(Server.Url("/api/status"));
  ::unsetenv("https_proxy");
  EXPECT_EQ(Proxy.ConnectRequests().size(), 1u);
  EXPECT_EQ(Rest.Response.StatusCode(), 200);

  // With no configuration the exchange goes direct.
  TRest Direct;
  // A new client has no tunnel left over from the first exchange, so the unchanged CONNECT count
  // shows a direct connection.
  Direct.Authorize();
  Direct.Get(Server.Url("/api/status"));
  EXPECT_EQ(Proxy.ConnectRequests().size(), 1u);
  EXPECT_EQ(Server.Requests().size(), 2u);
}

TEST_F(Exchange, CookieParametersJoinTheStoredCookiesInOneHeaderForTheFirstOriginOnly) {
  Server.PushReply(HttpReply(200, "OK", {"Set-Cookie: sid=abc123; Path=/"}, "{}"));
  Rest.Get(Server.Url("/api/status")); // the store now holds sid
  Rest.Request.AddParameter(u"flavour", u"oat meal", pkCOOKIE);
  // Already escaped by the caller. With poDoNotEncode it goes out as it is; encoding it again
  // would turn the percent sign into %25.
  Rest.Request.Params().AddItem(u"plain", u"a%20b", pkCOOKIE, poDoNotEncode);
  Rest.Get(Server.Url("/api/status"));
  ASSERT_EQ(Server.Requests().size(), 2u);
  const TRecordedRequest R = Server.Requests()[1];
  EXPECT_EQ(R.HeaderCount("Cookie"), 1);
  // A single header: the stored cookie first, then the parameters in the order they were added.
  EXPECT_EQ(R.Header("Cookie"), "sid=abc123; flavour=oat%20meal; plain=a%20b");

  // Like the token, they do not follow a redirect to another origin; the store's cookie, which is
  // not bound to a port, does.
  TTestTlsServer Other;
  Other.Start();
  Server.PushReply(HttpReply(302, "Found", {"Location: " + Other.Origin() + "/there"}));
  Rest.Get(Server.Url("/api/status"));
  ASSERT_EQ(Other.Requests().size(), 1u);
  EXPECT_EQ(Other.Requests()[0].Header("Cookie"), "sid=abc123");

  // Given both ways at once, the cookies would be lost one way: refused before anything is sent.
  Server.ClearRequests();
  // The two pkCOOKIE parameters are still in the list, so this header collides with the one built
  // from them.
  Rest.Request.AddParameter(u"Cookie", u"x=1", pkHTTPHEADER);
  const std::string Message = Rest.Fails(rmGET, Server.Url("/api/status"));
  EXPECT_NE(Message.find("Cookie"), std::string::npos) << Message;
  Rest.Request.AddParameter(u"line", u"a\r\nX-Injected: 1", pkCOOKIE);
  // The colliding Cookie header is still in the list too, yet the message expected here is the one
  // about the line break.
  EXPECT_NE(Rest.Fails(rmGET, Server.Url("/api/status")).find("line break"), std::string::npos);
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(Exchange, UrlSegmentsFillTheirPlaceInTheResource) {
  // The placeholders are matched without regard to case: "kind" fills {Kind} and "ID" fills {id}.
  Rest.Request.SetResource(u"/api/{Kind}/items/{id}");
  Rest.Request.AddParameter(u"kind", u"a b/c", pkURLSEGMENT);
  Rest.Request.Params().AddItem(u"ID", u"7/x", pkURLSEGMENT, poDoNotEncode);
  Rest.Request.AddParameter(u"q", u"1");
  Rest.Get(Server.Url("/base"));
  ASSERT_EQ(Server.Requests().size(), 1u);
  // The resource is appended to the base path and the ordinary field becomes the query. The
  // encoded slash (%2F) keeps "a b/c" a single segment, while the unencoded "7/x" adds a level to
  // the path.
  EXPECT_EQ(Server.Requests()[0].Target, "/base/api/a%20b%2Fc/items/7/x?q=1");

  // A segment with no place in the resource is refused rather than lost.
  Rest.Request.AddParameter(u"missing", u"1", pkURLSEGMENT);
  const std::string Message = Rest.Fails(rmGET, Server.Url("/base"));
  EXPECT_NE(Message.find("{missing}"), std::string::npos) << Message;
  EXPECT_EQ(Server.Requests().size(), 1u);
}

TEST_F(Exchange, ARequestBodyParameterIsTheWholeBodyWithItsContentType) {
  const struct {
    // The parameter's own type wins, then the client's, and with neither the body is labelled
    // application/octet-stream.
    std::u16string ParameterType;
    std::u16string ClientType;
    const char* Expected;
  } Cases[] = {
      {u"application/json", u"application/x-www-form-urlencoded", "application/json"},
      {u"", u"text/csv", "text/csv"},
      {u"", u"", "application/octet-stream"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Server.ClearRequests();
    Rest.Request.Params().Clear();
    Rest.Client.SetContentType(C.ClientType);
    // No options are set, and still the body arrives as plain UTF-8: percent-encoding applies to
    // form fields, not to a whole body.
    Rest.Request.Params().AddItem(u"body", ToUTF8CharString(u"{\"m\":\"\u00e9 x\"}"), pkREQUESTBODY, 0,
                                  C.ParameterType);
    Rest.Client.SetBaseURL(Server.Url("/api/items"));
    // The Post and Get helpers set their own method, so PUT is spelled out here.
    Rest.Request.SetMethod(rmPUT);
    Rest.Request.Execute();
    ASSERT_EQ(Server.Requests().size(), 1u);
    const TRecordedRequest R = Server.Requests()[0];
    EXPECT_EQ(R.RequestLine, "PUT /api/items HTTP/1.1");
    EXPECT_EQ(R.Body, "{\"m\":\"\xC3\xA9 x\"}");
    EXPECT_EQ(R.Header("Content-type"), C.Expected);
    EXPECT_EQ(R.HeaderCount("Content-type"), 1);
  }

  // What cannot go with it is refused before anything is sent.
  Server.ClearRequests();
  const struct {
    TRESTRequestMethod Method;
    // A parameter that conflicts with the body. Left without a name it isn't added, as in the GET
    // case, where the method alone is the conflict.
    TRESTRequestParameter Extra;
    const char* Says;
  } Refused[] = {
      {rmGET, {}, "needs the method"},
      {rmPOST, {u"message", u"x", pkGETorPOST}, "form fields"},
      {rmPOST, {u"imageFile", u"/etc/hostname", pkFILE}, "form fields or files"},
      {rmPOST, {u"second", u"y", pkREQUESTBODY}, "only one"},
  };
  for (const auto& C : Refused) {
    Rest.Request.Params().Clear();
    Rest.Request.AddParameter(u"body", u"x", pkREQUESTBODY);
    if (!C.Extra.Name.empty())
      Rest.Request.Params().Append(C.Extra);
    const std::string Message = Rest.Fails(C.Method, Server.Url("/api/items"));
    EXPECT_NE(Message.find(C.Says), std::string::npos) << Message;
  }
  // Checked once for all four cases: a single request from any of them would show up here.
  EXPECT_TRUE(Server.Requests().empty());
}
