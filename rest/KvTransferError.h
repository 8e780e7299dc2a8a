// The message and kind of a libcurl transfer that failed: one sentence for each kind of failure,
// then libcurl's own text. Pure, so that every case can be checked without a network.
#pragma once

#include "KvRestFailure.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

/// Which limit ended a transfer that the progress callback aborted: the send or receive silence,
/// the deadline of the reply, or an upload that moved too slowly.
enum class TTimedOut { None, Send, Read, Reply, SlowUpload };

/// The limits of the transfer, for the message that names the one that ran out.
struct TTransferTimeouts {
  int SendMs = 0;
  int ReadMs = 0;
  int ReplyMs = 0;
  uint64_t MinUploadRate = 0; // bytes per second
  int MinUploadWindowMs = 0;
};

/// What is known of a failed transfer besides libcurl's code.
struct TTransferFacts {
  TTimedOut TimedOut = TTimedOut::None;
  TTransferTimeouts Timeouts{};
  long VerifyResult = 0; // CURLINFO_SSL_VERIFYRESULT: the X509 verify code of the server's certificate
  long OsErrno = 0;      // CURLINFO_OS_ERRNO: the system's error number of a failed connect
};

/// A duration for messages: "60 s", "1.5 s".
std::u16string SecondsText(int Milliseconds);

/// The message for a transfer that libcurl ended with Code: the kind of failure, ": " and Detail
/// (libcurl's error text, already cleared of secrets). A transfer that the progress callback ended
/// because a limit ran out (TimedOut not None) names that limit alone.
std::u16string TransferErrorText(CURLcode Code, std::string_view Detail, TTimedOut TimedOut,
                                 TTransferTimeouts Timeouts);

/// The failure to raise for a transfer that libcurl ended with Code: its kind, and a message as
/// TransferErrorText gives, where a certificate refused says why (not trusted, expired, for another
/// host) from the verify code, and a failed connect why from the system's error number (refused,
/// no route).
TRESTFailure TransferFailure(CURLcode Code, std::string_view Detail, const TTransferFacts& Facts);

} // namespace kv
