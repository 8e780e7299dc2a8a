// The limits on one transfer in time, judged from the bytes moved so far: silence while sending or
// while awaiting and reading the reply, a deadline for the whole reply, and a least upload rate.
// Pure (the clock is passed in), so each limit can be checked without a network.
#pragma once

#include "KvTransferError.h"

#include <chrono>
#include <cstdint>

namespace kv {

/// The limits, in milliseconds and bytes per second; 0 turns the limit off (all but the silences).
struct TWatchLimits {
  int SendTimeoutMs = 30000;     ///< no byte of the request moved for this long
  int ReadTimeoutMs = 30000;     ///< no byte of the reply came for this long
  int ReplyDeadlineMs = 60000;   ///< the reply is not complete this long after the request's last byte
  uint64_t MinUploadRate = 1024; ///< the body moved slower than this...
  int MinUploadWindowMs = 30000; ///< ...over a whole stretch this long
};

/// Watches one transfer from the moment its connection is ready. A stalled upload counts by
/// stretches: each stretch of the window must move at least rate times window bytes, so a slow
/// link that still moves keeps going and one that nearly stops ends within two windows.
class TTransferWatch {
public:
  using TClock = std::chrono::steady_clock;

  /// The connection is up and a request whose body has BodySize bytes is about to go out.
  void Start(const TWatchLimits& Limits, uint64_t BodySize, TClock::time_point Now);
  /// Forgets the transfer: Check answers None until the next Start.
  void Stop() { FStarted = false; }

  /// The limit that has run out by Now, given the body bytes sent (Up), the reply body bytes
  /// received (Down) and the reply's header bytes so far; None while all hold.
  TTimedOut Check(TClock::time_point Now, uint64_t Up, uint64_t Down, uint64_t HeaderBytes);

private:
  TWatchLimits FLimits;
  bool FStarted = false;
  uint64_t FBodySize = 0;
  uint64_t FUp = 0, FDown = 0, FHeaderBytes = 0;
  TClock::time_point FLastActivity;
  bool FRequestSent = false;
  TClock::time_point FRequestSentAt;
  TClock::time_point FStretchStart;
  uint64_t FStretchUp = 0;
};

} // namespace kv
