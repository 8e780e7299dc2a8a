// The limits on a transfer in time, judged from the bytes moved, with a clock the test moves.
#include "KvTransferWatch.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace std::chrono_literals;

namespace {

// Feeds scripted times and byte counts to a TTransferWatch and checks which limit, if any, it
// reports. RunSteps starts a new watch for each script and passes the steps in order, because the
// watch remembers earlier ones. The counts are running totals, and times are offsets from one
// start point, so nothing sleeps.
struct TStep {
  std::chrono::milliseconds At; // since the start
  uint64_t Up, Down, Header;
  TTimedOut Expected;
};

void RunSteps(const TWatchLimits& Limits, uint64_t BodySize, std::initializer_list<TStep> Steps) {
  TTransferWatch Watch;
  const auto Start = TTransferWatch::TClock::now();
  Watch.Start(Limits, BodySize, Start);
  for (const auto& S : Steps)
    EXPECT_EQ(Watch.Check(Start + S.At, S.Up, S.Down, S.Header), S.Expected)
        << "at " << S.At.count() << " ms";
}

} // namespace

TEST(TransferWatch, EachLimitEndsTheTransferAtItsTime) {
  const TWatchLimits L{.SendTimeoutMs = 3000,
                       .ReadTimeoutMs = 4000,
                       .ReplyDeadlineMs = 10000,
                       .MinUploadRate = 1000,
                       .MinUploadWindowMs = 5000};
  SCOPED_TRACE("silence while sending");
  // The last byte moved at 1000 ms, so 4001 is the first millisecond past the 3000 ms of allowed
  // silence.
  RunSteps(L, 100000, {{1000ms, 10000, 0, 0, TTimedOut::None}, {4001ms, 10000, 0, 0, TTimedOut::Send}});
  SCOPED_TRACE("silence while awaiting the reply");
  RunSteps(L, 0, {{3000ms, 0, 0, 0, TTimedOut::None}, {4001ms, 0, 0, 0, TTimedOut::Read}});
  SCOPED_TRACE("a reply that trickles in: the deadline counts from the request's last byte");
  // The gaps stay below the 4000 ms read limit, so only the deadline can end this: 2000 + 10000 =
  // 12000 ms.
  RunSteps(L, 10,
           {{2000ms, 10, 0, 0, TTimedOut::None},
            {5000ms, 10, 0, 20, TTimedOut::None},
            {8000ms, 10, 1, 40, TTimedOut::None},
            {11000ms, 10, 2, 40, TTimedOut::None},
            {12001ms, 10, 3, 40, TTimedOut::Reply}});
  SCOPED_TRACE("an upload slower than the least rate over a whole window");
  RunSteps(L, 1000000,
           {{1000ms, 1000, 0, 0, TTimedOut::None},
            {5000ms, 6000, 0, 0, TTimedOut::None}, // 6000 bytes in 5 s: fast enough
            {7000ms, 7000, 0, 0, TTimedOut::None},
            {10000ms, 9000, 0, 0, TTimedOut::SlowUpload}}); // 3000 bytes in 5 s
  SCOPED_TRACE("a slow but moving upload of a large file goes on past the deadline's length");
  // Each window carries 5000 bytes in 5 s, exactly the least rate, which still passes.
  RunSteps(L, 1000000,
           {{5000ms, 5000, 0, 0, TTimedOut::None},
            {10000ms, 10000, 0, 0, TTimedOut::None},
            {15000ms, 15000, 0, 0, TTimedOut::None},
            {20000ms, 20000, 0, 0, TTimedOut::None}});
  SCOPED_TRACE("limits of 0 are off");
  RunSteps({.SendTimeoutMs = 3000, .ReadTimeoutMs = 3000, .ReplyDeadlineMs = 0, .MinUploadRate = 0}, 1000000,
           {{2000ms, 1, 0, 0, TTimedOut::None}, {60000ms, 2, 0, 0, TTimedOut::None}});
  SCOPED_TRACE("nothing before Start");
  TTransferWatch Idle;
  // A watch without Start has no limits to apply, even an hour on.
  EXPECT_EQ(Idle.Check(TTransferWatch::TClock::now() + 1h, 0, 0, 0), TTimedOut::None);
}
