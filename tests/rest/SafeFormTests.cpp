// Bounds on what a reply may bring: a broken or hostile server gets a clear error, not our memory.
#include "KvRest.h"
#include "KvTestRest.h"
#include "KvTestServer.h"
#include "KvWireForm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kv;

namespace {

std::string Message(const std::function<void()>& F) {
  try {
    F();
  } catch (const Exception& E) {
    return Utf16ToUtf8(E.Message());
  }
  return "(no exception)";
}

} // namespace

TEST(SafeForm, InflatingStopsAtTheLimitAcrossMembers) {
  const std::string A(700, 'a'), B(300, 'b');
  const std::string Two = Gzip(A) + Gzip(B); // two members: 1000 bytes in all
  EXPECT_EQ(Gunzip(Two, 1000), A + B);
  EXPECT_EQ(Message([&] { Gunzip(Two, 999); }),
            "The reply body inflates to more than 999 bytes and was refused");
  EXPECT_EQ(Message([&] { Gunzip(Gzip(std::string(64 * 1024 * 1024 + 1, '\0'))); }),
            "The reply body inflates to more than 64 MiB and was refused");
}

TEST(SafeForm, ManyHeaderLinesAreShapedInOrderAndJoinedByName) {
  std::vector<std::string> Lines;
  for (int I = 0; I < 20000; ++I)
    Lines.push_back("H" + std::to_string(I) + ": " + std::to_string(I));
  Lines.push_back("h7: again");
  Lines.push_back("H19999:");
  const TStringList Shaped = ShapeHeaderLines(Lines);
  ASSERT_EQ(Shaped.Count(), 20000);
  EXPECT_EQ(Shaped[0], u"H0=0");
  EXPECT_EQ(Shaped[7], u"H7=7, again");
  EXPECT_EQ(Shaped[19999], u"H19999=19999");
}

TEST(SafeForm, RepliesPastTheBoundsRaiseClearErrors) {
  std::vector<std::string> ManyHeaders;
  for (int I = 0; I < 2800; ++I) // about 280 KiB: past our bound, below libcurl's own
    ManyHeaders.push_back("X-H" + std::to_string(I) + ": " + std::string(95, 'v'));
  const struct {
    std::string Raw;
    std::string Message;
  } Cases[] = {
      // A 2xx reply whose body alone is past the bounds stands with a warning (Faults tests); another
      // status raises.
      {HttpReply(404, "Not Found", {"Content-Encoding: gzip"}, Gzip(std::string(64 * 1024 * 1024 + 1, '{'))),
       "The reply body inflates to more than 64 MiB and was refused"},
      {HttpReply(404, "Not Found", {}, std::string(64 * 1024 * 1024 + 1, '{')),
       "The reply body is larger than 64 MiB and was refused"},
      {HttpReply(200, "OK", ManyHeaders, "{}"), "The reply's header lines exceed 256 KiB and were refused"},
  };
  TTestTlsServer Server;
  Server.Start();
  TWiredRest Rest;
  auto& [Client, Request, Response] = Rest;
  Rest.Aim(Server.Url("/api/status"), rmGET);
  for (const auto& C : Cases) {
    Server.PushReply(C.Raw);
    EXPECT_EQ(Message([&] { Request.Execute(); }), C.Message);
    Request.Execute(); // the client recovers
    EXPECT_EQ(Response.StatusCode(), 200);
  }

  // A connection closed in the middle of the header lines is a broken reply, not one without a body.
  const std::string Ok = TTestTlsServer::DefaultReply();
  Server.PushReply(TScriptedReply{Ok, 0, Ok.find("\r\n") + 2});
  EXPECT_EQ(Message([&] { Request.Execute(); }),
            "The connection failed during the exchange: it closed before the reply's header lines ended");
}

TEST(SafeForm, TextThatLooksLikeTheBodysOwnMarkupIsEscaped) {
  // A name that reads as an encoded word would be decoded by the receiver into another name.
  EXPECT_EQ(HeaderWord(u"=?UTF-8?B?YQ==?="), "=?UTF-8?B?PT9VVEYtOD9CP1lRPT0/PQ==?=");
  EXPECT_EQ(HeaderWord(u"a=b?c"), "a=b?c");

  // A message line equal to the multipart delimiter would end its part early.
  EXPECT_EQ(QuotedPrintable("a\r\n--B\r\nx--B\r\n--Bz", "--B"), "a\r\n=2D-B\r\nx--B\r\n=2D-Bz\r\n");
  EXPECT_EQ(QuotedPrintable(std::string(69, 'x') + "---B", "--B"), std::string(69, 'x') + "-=\r\n=2D-B\r\n");
  EXPECT_EQ(QuotedPrintable("--A\r\n", "--B"), "--A\r\n");

  const std::string Boundary = "--------010224123456789";
  TRESTRequestParameter Message;
  Message.Name = u"message";
  Message.Value = BytesToChars("hi\r\n--" + Boundary + "--\r\n--" + Boundary + "\r\n");
  TMultipartBody Body({Message}, Boundary);
  std::string Bytes(Body.Size(), '\0');
  ASSERT_EQ(Body.Read(Bytes.data(), Bytes.size()), Bytes.size());
  size_t Delimiters = 0;
  for (size_t P = Bytes.find("--" + Boundary); P != std::string::npos; P = Bytes.find("--" + Boundary, P + 1))
    Delimiters += P == 0 || Bytes.compare(P - 2, 2, "\r\n") == 0;
  EXPECT_EQ(Delimiters, 2u) << Bytes; // the opening one and the closing one
}
