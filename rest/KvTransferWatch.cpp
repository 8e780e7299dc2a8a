/*
 * Judges one transfer against its time limits from running byte totals and a clock value that the
 * caller passes in. Start sets the baseline, and each Check compares the new totals with those of
 * the call before, so it has to be called repeatedly while the transfer runs. Silence is tested
 * first, then the reply deadline, then the upload rate, and the first limit exceeded is the
 * answer.
 */
#include "KvTransferWatch.h"

namespace kv {

namespace {
long long MsBetween(TTransferWatch::TClock::time_point From, TTransferWatch::TClock::time_point To) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count();
}
} // namespace

void TTransferWatch::Start(const TWatchLimits& Limits, uint64_t BodySize, TClock::time_point Now) {
  FLimits = Limits;
  FStarted = true;
  FBodySize = BodySize;
  FUp = FDown = FHeaderBytes = 0;
  FLastActivity = FStretchStart = Now;
  FStretchUp = 0;
  FRequestSent = false;
}

TTimedOut TTransferWatch::Check(TClock::time_point Now, uint64_t Up, uint64_t Down, uint64_t HeaderBytes) {
  if (!FStarted)
    return TTimedOut::None;
  if (Up != FUp || Down != FDown || HeaderBytes != FHeaderBytes) {
    FUp = Up;
    FDown = Down;
    FHeaderBytes = HeaderBytes;
    FLastActivity = Now;
  }
  // With a body size of 0 this is false from the first Check, so the read silence and the reply
  // deadline apply at once.
  const bool Sending = Up < FBodySize;
  if (!Sending && !FRequestSent) {
    FRequestSent = true; // noticed within one call of the last byte going out
    FRequestSentAt = Now;
  }
  const long long Silence = MsBetween(FLastActivity, Now);
  if (Sending && Silence > FLimits.SendTimeoutMs)
    return TTimedOut::Send;
  if (!Sending && Silence > FLimits.ReadTimeoutMs)
    return TTimedOut::Read;
  if (FRequestSent && FLimits.ReplyDeadlineMs > 0 && MsBetween(FRequestSentAt, Now) > FLimits.ReplyDeadlineMs)
    return TTimedOut::Reply;
  if (Sending && FLimits.MinUploadRate > 0 && FLimits.MinUploadWindowMs > 0) {
    const long long Stretch = MsBetween(FStretchStart, Now);
    if (Stretch >= FLimits.MinUploadWindowMs) {
      // Multiplying both sides avoids a rounding division. At 1024 bytes per second over 30000 ms,
      // 30000 bytes give 30000000 against 30720000, which is too slow; 30720 bytes would just
      // pass.
      if ((Up - FStretchUp) * 1000 < FLimits.MinUploadRate * static_cast<uint64_t>(Stretch))
        return TTimedOut::SlowUpload;
      FStretchStart = Now;
      FStretchUp = Up;
    }
  }
  return TTimedOut::None;
}

} // namespace kv
