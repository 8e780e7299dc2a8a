#include "KvTransferError.h"

#include "KvText.h"

namespace kv {

namespace {

/// The kind of failure a libcurl code stands for, as the first part of the message.
std::string_view FailureKind(CURLcode Code) {
  switch (Code) {
  case CURLE_ABORTED_BY_CALLBACK:
    return "The exchange was aborted";
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return "The host name could not be resolved";
  case CURLE_COULDNT_CONNECT:
    return "Could not connect to the server";
  case CURLE_OPERATION_TIMEDOUT:
    return "The connection timed out";
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_CRL_BADFILE:
    return "The secure connection failed";
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_WEIRD_SERVER_REPLY:
    return "The connection failed during the exchange";
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
    return "The address cannot be used";
  default:
    return "The exchange failed";
  }
}

} // namespace

std::u16string TransferErrorText(CURLcode Code, std::string_view Detail, TTimedOut TimedOut,
                                 TTransferTimeouts Timeouts) {
  if (Code == CURLE_ABORTED_BY_CALLBACK && TimedOut == TTimedOut::Send)
    return u"The request could not be sent within " + IntToStr(Timeouts.SendMs) + u" ms";
  if (Code == CURLE_ABORTED_BY_CALLBACK && TimedOut == TTimedOut::Read)
    return u"No reply from the server within " + IntToStr(Timeouts.ReadMs) + u" ms";
  std::string Text(FailureKind(Code));
  Text.append(": ").append(Detail);
  return Utf8ToUtf16(Text);
}

} // namespace kv
