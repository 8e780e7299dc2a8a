// The message of a libcurl transfer that failed: one sentence for each kind of failure, then
// libcurl's own text. Pure, so that every case can be checked without a network.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace kv {

/// Which silence ended a transfer that the progress callback aborted.
enum class TTimedOut { None, Send, Read };

/// The time-outs of the transfer, in milliseconds, for the message that names the one that ran out.
struct TTransferTimeouts {
  int SendMs = 0;
  int ReadMs = 0;
};

/// The message for a transfer that libcurl ended with Code: the kind of failure, ": " and Detail
/// (libcurl's error text, already cleared of secrets). A transfer that the progress callback ended
/// because a time-out ran out (TimedOut not None) names that time-out alone.
std::u16string TransferErrorText(CURLcode Code, std::string_view Detail, TTimedOut TimedOut,
                                 TTransferTimeouts Timeouts);

} // namespace kv
