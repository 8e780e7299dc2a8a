// The message of a failed libcurl transfer, for every kind of failure, without a network.
#include "KvText.h"
#include "KvTransferError.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace kv;

// Checks how a CURLcode, libcurl's detail text and the facts gathered about a transfer turn into a
// sentence and a failure kind. The first tests take the sentence alone from TransferErrorText; the
// larger table takes sentence and kind together from TransferFailure. The last test leaves
// transfers aside and checks the kinds themselves, the status codes that count as temporary, and
// the search for a failure wrapped in other exceptions. The tables are local to their tests, so
// the tests share no state and need no order.
TEST(TransferError, EachKindOfFailureHasItsSentenceFollowedByLibcurlsText) {
  const struct {
    CURLcode Code;
    // With an abort by callback, Send and Read choose a sentence built from the limit, and
    // libcurl's text is dropped. With None the same code keeps that text after the colon.
    TTimedOut TimedOut;
    const char* Expected;
  } Cases[] = {
      {CURLE_ABORTED_BY_CALLBACK, TTimedOut::Send, "The request could not be sent within 300 ms"},
      {CURLE_ABORTED_BY_CALLBACK, TTimedOut::Read, "No reply from the server within 4500 ms"},
      {CURLE_ABORTED_BY_CALLBACK, TTimedOut::None, "The exchange was aborted: detail"},
      {CURLE_COULDNT_RESOLVE_HOST, TTimedOut::None, "The host name could not be resolved: detail"},
      {CURLE_COULDNT_RESOLVE_PROXY, TTimedOut::None, "The host name could not be resolved: detail"},
      {CURLE_COULDNT_CONNECT, TTimedOut::None, "Could not connect to the server: detail"},
      {CURLE_OPERATION_TIMEDOUT, TTimedOut::None, "The connection timed out: detail"},
      // A time-out state left from the progress callback names a time-out only for its abort.
      {CURLE_OPERATION_TIMEDOUT, TTimedOut::Read, "The connection timed out: detail"},
      {CURLE_SSL_CONNECT_ERROR, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_PEER_FAILED_VERIFICATION, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_CACERT_BADFILE, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_CERTPROBLEM, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_CIPHER, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_ISSUER_ERROR, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SSL_CRL_BADFILE, TTimedOut::None, "The secure connection failed: detail"},
      {CURLE_SEND_ERROR, TTimedOut::None, "The connection failed during the exchange: detail"},
      {CURLE_RECV_ERROR, TTimedOut::None, "The connection failed during the exchange: detail"},
      {CURLE_GOT_NOTHING, TTimedOut::None, "The connection failed during the exchange: detail"},
      {CURLE_PARTIAL_FILE, TTimedOut::None, "The connection failed during the exchange: detail"},
      {CURLE_WEIRD_SERVER_REPLY, TTimedOut::None, "The connection failed during the exchange: detail"},
      {CURLE_UNSUPPORTED_PROTOCOL, TTimedOut::None, "The address cannot be used: detail"},
      {CURLE_URL_MALFORMAT, TTimedOut::None, "The address cannot be used: detail"},
      {CURLE_OUT_OF_MEMORY, TTimedOut::None, "The exchange failed: detail"},
      {CURLE_TOO_MANY_REDIRECTS, TTimedOut::Send, "The exchange failed: detail"},
  };
  // The two limits differ so that a swap would show: the Send row must print 300 and the Read row
  // 4500.
  for (const auto& C : Cases)
    EXPECT_EQ(Utf16ToUtf8(TransferErrorText(C.Code, "detail", C.TimedOut, {300, 4500})), C.Expected)
        << "code " << C.Code;
}

TEST(TransferError, LibcurlsTextIsDecodedAsUtf8) {
  // The bytes C3 A9 are one character in UTF-8, U+00E9. Widening byte by byte would give two
  // characters and fail the comparison. The dot after them also ends the hex escape; a hex digit
  // there would be read as part of it.
  EXPECT_EQ(TransferErrorText(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: caf\xC3\xA9.test",
                              TTimedOut::None, {}),
            u"The host name could not be resolved: Could not resolve host: caf\u00e9.test");
}

// One CURLcode can lead to several sentences, so the rows vary the facts beside it. For a failed
// peer verification, VerifyResult picks the reason: 18 and 20 share a sentence, 9, 10 and 62 have
// their own, and 23 gets the general refusal. The row with 1 is recognised as a wrong host from
// the detail text instead.
TEST(TransferError, EachFailureHasItsKindAndACertificateRefusalSaysWhy) {
  const struct {
    CURLcode Code;
    // Members a row does not name keep their defaults. OsErrno adds a reason in brackets to a
    // failed connect, but an errno without a phrase, such as ENOENT here, leaves the plain
    // sentence.
    TTransferFacts Facts;
    // A view is enough because the rows point at string literals, which outlive the table.
    std::string_view Detail;
    // The kind is not implied by the sentence: a failed host lookup and a failed proxy lookup read
    // alike but are Resolve and Proxy. An abort is Timeout when a limit caused it and Cancelled
    // otherwise.
    TFailureKind Kind;
    // Units depend on the limit: a reply limit of 1500 ms reads "1.5 s" and a rate of 1024 reads
    // "1 KiB/s", while a read limit of 2000 stays "2000 ms".
    const char* Expected;
  } Cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST,
       {},
       "Could not resolve host: a.invalid",
       TFailureKind::Resolve,
       "The host name could not be resolved: Could not resolve host: a.invalid"},
      {CURLE_COULDNT_RESOLVE_PROXY, {}, "d", TFailureKind::Proxy, "The host name could not be resolved: d"},
      {CURLE_COULDNT_CONNECT,
       {.OsErrno = ECONNREFUSED},
       "d",
       TFailureKind::Connect,
       "Could not connect to the server (connection refused): d"},
      {CURLE_COULDNT_CONNECT,
       {.OsErrno = EHOSTUNREACH},
       "d",
       TFailureKind::Connect,
       "Could not connect to the server (no route to the host): d"},
      {CURLE_COULDNT_CONNECT,
       {.OsErrno = ENOENT},
       "d",
       TFailureKind::Connect,
       "Could not connect to the server: d"},
      {CURLE_OPERATION_TIMEDOUT, {}, "d", TFailureKind::Timeout, "The connection timed out: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 20},
       "d",
       TFailureKind::Tls,
       "The server's certificate is not trusted: no authority this machine trusts signed it: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 18},
       "d",
       TFailureKind::Tls,
       "The server's certificate is not trusted: no authority this machine trusts signed it: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 10},
       "d",
       TFailureKind::Tls,
       "The server's certificate has expired: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 9},
       "d",
       TFailureKind::Tls,
       "The server's certificate is not valid yet: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 62},
       "d",
       TFailureKind::Tls,
       "The server's certificate is for another host: d"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 1},
       "no alternative ... matches target host name 'x'",
       TFailureKind::Tls,
       "The server's certificate is for another host: no alternative ... matches target host name 'x'"},
      {CURLE_PEER_FAILED_VERIFICATION,
       {.VerifyResult = 23},
       "d",
       TFailureKind::Tls,
       "The server's certificate was refused: d"},
      {CURLE_SSL_CONNECT_ERROR, {}, "d", TFailureKind::Tls, "The secure connection failed: d"},
      {CURLE_RECV_ERROR, {}, "d", TFailureKind::Interrupted, "The connection failed during the exchange: d"},
      {CURLE_URL_MALFORMAT, {}, "d", TFailureKind::LocalInput, "The address cannot be used: d"},
      {CURLE_ABORTED_BY_CALLBACK, {}, "d", TFailureKind::Cancelled, "The exchange was aborted: d"},
      {CURLE_ABORTED_BY_CALLBACK,
       {.TimedOut = TTimedOut::Reply, .Timeouts = {.ReplyMs = 60000}},
       "d",
       TFailureKind::Timeout,
       "The reply did not complete within 60 s"},
      {CURLE_ABORTED_BY_CALLBACK,
       {.TimedOut = TTimedOut::Reply, .Timeouts = {.ReplyMs = 1500}},
       "d",
       TFailureKind::Timeout,
       "The reply did not complete within 1.5 s"},
      {CURLE_ABORTED_BY_CALLBACK,
       {.TimedOut = TTimedOut::SlowUpload, .Timeouts = {.MinUploadRate = 1024, .MinUploadWindowMs = 30000}},
       "d",
       TFailureKind::Timeout,
       "The upload moved slower than 1 KiB/s for 30 s"},
      {CURLE_ABORTED_BY_CALLBACK,
       {.TimedOut = TTimedOut::Read, .Timeouts = {.ReadMs = 2000}},
       "d",
       TFailureKind::Timeout,
       "No reply from the server within 2000 ms"},
      {CURLE_OUT_OF_MEMORY, {}, "d", TFailureKind::Other, "The exchange failed: d"},
  };
  for (const auto& C : Cases) {
    const TRESTFailure F = TransferFailure(C.Code, C.Detail, C.Facts);
    EXPECT_EQ(Utf16ToUtf8(F.Message()), C.Expected) << "code " << C.Code;
    // Several rows share one CURLcode, so the expected sentence is printed to tell which row
    // failed.
    EXPECT_EQ(F.Kind(), C.Kind) << C.Expected;
  }
}

TEST(RestFailure, KindsTellTemporaryFromPermanentAndAreFoundThroughNesting) {
  const struct {
    TFailureKind Kind;
    const char16_t* Name;
    // Other is false, so a failure that fits no named kind counts as permanent. Nothing here
    // checks that the table is complete: a new kind needs its own row.
    bool Temporary;
  } Kinds[] = {
      {TFailureKind::Resolve, u"Resolve", true},
      {TFailureKind::Connect, u"Connect", true},
      {TFailureKind::Tls, u"Tls", false},
      {TFailureKind::Proxy, u"Proxy", true},
      {TFailureKind::Timeout, u"Timeout", true},
      {TFailureKind::Interrupted, u"Interrupted", true},
      {TFailureKind::ServerError, u"ServerError", true},
      {TFailureKind::Redirect, u"Redirect", false},
      {TFailureKind::TooLarge, u"TooLarge", false},
      {TFailureKind::LocalInput, u"LocalInput", false},
      {TFailureKind::Cancelled, u"Cancelled", false},
      {TFailureKind::Offline, u"Offline", true},
      {TFailureKind::Other, u"Other", false},
  };
  for (const auto& K : Kinds) {
    EXPECT_EQ(FailureKindName(K.Kind), K.Name);
    // The name is converted because a narrow output stream does not print char16_t text.
    EXPECT_EQ(IsTemporary(K.Kind), K.Temporary) << Utf16ToUtf8(K.Name);
  }
  // 429 is the one temporary status here below 500; 500 and 599 are the two ends of the server
  // error range.
  for (const int Status : {429, 500, 503, 599})
    EXPECT_TRUE(IsTemporaryStatus(Status)) << Status;
  // 428 sits right beside 429, so a check that took in a range around 429 would fail here.
  for (const int Status : {200, 400, 401, 404, 409, 428})
    EXPECT_FALSE(IsTemporaryStatus(Status)) << Status;

  try {
    try {
      try {
        // The last two arguments are the status code and the seconds to wait before a retry, read
        // back below as 503 and 60.
        throw TRESTFailure(TFailureKind::ServerError, u"busy", 503, 60);
      } catch (...) {
        // This must run inside the handler: it stores the exception being handled as the nested
        // one, and outside a handler there would be none to store.
        std::throw_with_nested(Exception(u"middle"));
      }
    } catch (...) {
      // The second wrapping puts the failure two levels down, so a search that looks only one
      // level deep does not find it.
      std::throw_with_nested(Exception(u"Can not send message to Line server."));
    }
  } catch (const Exception& E) {
    // E is a reference to the thrown object, so its nested part is still there to follow. Catching
    // by value would slice that part off.
    const auto F = FindRESTFailure(E);
    // Stops the test on an empty result, since the lines below dereference F.
    ASSERT_TRUE(F.has_value());
    EXPECT_EQ(F->Kind(), TFailureKind::ServerError);
    EXPECT_EQ(F->StatusCode(), 503);
    EXPECT_EQ(F->RetryAfterSeconds(), 60);
    // The text is the failure's own, not that of either exception around it.
    EXPECT_EQ(F->Message(), u"busy");
  }
  // An exception with nothing nested and no failure of its own gives an empty result, not an
  // error.
  EXPECT_FALSE(FindRESTFailure(Exception(u"plain")).has_value());
}
