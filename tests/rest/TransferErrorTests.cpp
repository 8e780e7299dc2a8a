// The message of a failed libcurl transfer, for every kind of failure, without a network.
#include "KvText.h"
#include "KvTransferError.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(TransferError, EachKindOfFailureHasItsSentenceFollowedByLibcurlsText) {
  const struct {
    CURLcode Code;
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
  for (const auto& C : Cases)
    EXPECT_EQ(Utf16ToUtf8(TransferErrorText(C.Code, "detail", C.TimedOut, {300, 4500})), C.Expected)
        << "code " << C.Code;
}

TEST(TransferError, LibcurlsTextIsDecodedAsUtf8) {
  EXPECT_EQ(TransferErrorText(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: caf\xC3\xA9.test",
                              TTimedOut::None, {}),
            u"The host name could not be resolved: Could not resolve host: caf\u00e9.test");
}
