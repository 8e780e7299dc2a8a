/*
 * Turns a libcurl result code, its error text and the facts gathered beside them into a
 * TRESTFailure. TransferFailure does the work: an abort for a limit that ran out gets a message of
 * its own, and any other code gets a general sentence, a more exact reason where one is known, and
 * then libcurl's text. TransferErrorText takes the same path and keeps only the message. The
 * sentence and the kind come from two separate switches over the same codes, so a newly handled
 * code may need a case in both.
 */
#include "KvTransferError.h"

#include "KvText.h"
#include "KvWireForm.h"

#include <cerrno>

namespace kv {

namespace {

/// The kind of failure a libcurl code stands for, as the first part of the message.
std::string_view FailureSentence(CURLcode Code) {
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

TFailureKind KindOf(CURLcode Code) {
  switch (Code) {
  // TransferFailure has already taken out the aborts for a limit that ran out, so what arrives
  // here counts as cancelled.
  case CURLE_ABORTED_BY_CALLBACK:
    return TFailureKind::Cancelled;
  case CURLE_COULDNT_RESOLVE_HOST:
    return TFailureKind::Resolve;
  // Shares its sentence with an unresolved server name but not its kind: here the proxy is what
  // could not be found.
  case CURLE_COULDNT_RESOLVE_PROXY:
    return TFailureKind::Proxy;
  case CURLE_COULDNT_CONNECT:
  case CURLE_OPERATION_TIMEDOUT: // the connect time-out: the progress callback bounds the rest
    return Code == CURLE_OPERATION_TIMEDOUT ? TFailureKind::Timeout : TFailureKind::Connect;
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_WEIRD_SERVER_REPLY:
    return TFailureKind::Interrupted;
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
    return TFailureKind::LocalInput;
  default:
    // The TLS codes are listed only in FailureSentence and recognised here by its wording.
    // Changing that sentence in one place alone would turn these failures into Other and lose the
    // certificate's reason as well.
    return FailureSentence(Code) == "The secure connection failed" ? TFailureKind::Tls : TFailureKind::Other;
  }
}

// X509 verify codes (OpenSSL's X509_V_ERR_*), stable across its versions.
constexpr long X509UnableToGetIssuer = 2, X509NotYetValid = 9, X509Expired = 10, X509SelfSignedLeaf = 18,
               X509SelfSignedInChain = 19, X509NoLocalIssuer = 20, X509UnableToVerifyLeaf = 21,
               X509Untrusted = 27, X509HostMismatch = 62;

/// Why the server's certificate was refused, from the verify code and libcurl's text; empty when it
/// was not refused.
std::string_view CertificateSentence(CURLcode Code, long VerifyResult, std::string_view Detail) {
  // libcurl checks the name itself once the chain has passed, and says so in its text.
  if (VerifyResult == X509HostMismatch ||
      (Code == CURLE_PEER_FAILED_VERIFICATION && Detail.find("target host name") != std::string_view::npos))
    return "The server's certificate is for another host";
  switch (VerifyResult) {
  case X509UnableToGetIssuer:
  case X509SelfSignedLeaf:
  case X509SelfSignedInChain:
  case X509NoLocalIssuer:
  case X509UnableToVerifyLeaf:
  case X509Untrusted:
    return "The server's certificate is not trusted: no authority this machine trusts signed it";
  case X509Expired:
    return "The server's certificate has expired";
  case X509NotYetValid:
    return "The server's certificate is not valid yet";
  // The verify code gives no reason, so the empty result lets the caller keep its general
  // sentence.
  case 0:
    return "";
  default:
    // An unlisted verify code is blamed on the certificate only when libcurl itself reports failed
    // verification; another TLS error keeps the general sentence.
    return Code == CURLE_PEER_FAILED_VERIFICATION ? "The server's certificate was refused" : "";
  }
}

/// Why a connect failed, from the system's error number; empty when it tells nothing more.
std::string_view ConnectReason(long OsErrno) {
  // Each reason starts with a space because it is appended straight to the sentence: "Could not
  // connect to the server (connection refused)".
  switch (OsErrno) {
  case ECONNREFUSED:
    return " (connection refused)";
  case ENETUNREACH:
  case EHOSTUNREACH:
    return " (no route to the host)";
  case ETIMEDOUT:
    return " (no answer to the connection request)";
  default:
    return "";
  }
}

std::u16string LimitText(const TTransferFacts& F) {
  const TTransferTimeouts& T = F.Timeouts;
  switch (F.TimedOut) {
  case TTimedOut::Send:
    return u"The request could not be sent within " + IntToStr(T.SendMs) + u" ms";
  case TTimedOut::Read:
    return u"No reply from the server within " + IntToStr(T.ReadMs) + u" ms";
  case TTimedOut::Reply:
    return u"The reply did not complete within " + SecondsText(T.ReplyMs);
  case TTimedOut::SlowUpload:
    return u"The upload moved slower than " + SizeText(T.MinUploadRate) + u"/s for " +
           SecondsText(T.MinUploadWindowMs);
  case TTimedOut::None:
    break;
  }
  return {};
}

} // namespace

std::u16string SecondsText(int Milliseconds) {
  // Whole seconds show no decimal. Otherwise the tenths are cut, not rounded: 1990 gives 1 and 990
  // / 100 = 9, so "1.9 s".
  if (Milliseconds % 1000 == 0)
    return IntToStr(Milliseconds / 1000) + u" s";
  return IntToStr(Milliseconds / 1000) + u"." + IntToStr(Milliseconds % 1000 / 100) + u" s";
}

std::u16string TransferErrorText(CURLcode Code, std::string_view Detail, TTimedOut TimedOut,
                                 TTransferTimeouts Timeouts) {
  // Verify code and system error number are both 0 here, so the text names no reason that depends
  // on them; a host mismatch is still recognised from Detail.
  return TransferFailure(Code, Detail, {TimedOut, Timeouts, 0}).Message();
}

TRESTFailure TransferFailure(CURLcode Code, std::string_view Detail, const TTransferFacts& Facts) {
  // Both conditions matter: an abort without a limit is a cancellation, and a limit noted beside
  // another code does not hide that code's own failure.
  if (Code == CURLE_ABORTED_BY_CALLBACK && Facts.TimedOut != TTimedOut::None)
    return TRESTFailure(TFailureKind::Timeout, LimitText(Facts));
  std::string Text(FailureSentence(Code));
  TFailureKind Kind = KindOf(Code);
  // A known certificate reason replaces the general sentence, whereas a connect reason is added to
  // it.
  if (Kind == TFailureKind::Tls)
    if (const std::string_view Why = CertificateSentence(Code, Facts.VerifyResult, Detail); !Why.empty())
      Text = Why;
  if (Code == CURLE_COULDNT_CONNECT)
    Text.append(ConnectReason(Facts.OsErrno));
  Text.append(": ").append(Detail);
  // The status and the Retry-After seconds keep their defaults, 0 and -1.
  return TRESTFailure(Kind, Utf8ToUtf16(Text));
}

} // namespace kv
