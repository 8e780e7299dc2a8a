// The rules of delivery on their own: the verdict on an attempt, whether it may have reached the
// service, the waits a reply asks for, and the time an exchange may take before a deadline.
#include "KvCourier.h"
#include "KvDelivery.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kv;

namespace {

// Builds the facts of an attempt that ended without a failure. Delivered is passed apart from
// Status because the status alone does not settle the verdict: 409 with true is expected as
// Delivered, 409 with false as ForGood. Status 0 stands for no reply because nothing was sent.
TAttemptFacts Reply(int Status, bool Delivered = false) {
  return {Delivered, false, std::nullopt, Status};
}
// Builds the facts of a failed attempt. Kind may be empty, for a failure with no exchange behind
// it, and Status stays 0 unless a reply came with the failure, as in the 503 row. The braces fill
// members by position, and the first two are both bool, so swapping them would still compile.
TAttemptFacts Failure(std::optional<TFailureKind> Kind, int Status = 0) {
  return {false, true, Kind, Status};
}

TEST(DeliveryRules, OneVerdictByFailureKindAndStatus) {
  const struct {
    const char* Name;
    TAttemptFacts Facts;
    TVerdict Verdict;
    // Expected on its own, since the verdict does not imply it: 429 and 503 are both Temporary,
    // but only 503 may have arrived; a refused certificate and a refused redirect are both
    // SetupFault, but only the redirect may have.
    bool MayHaveArrived;
  } Cases[] = {
      {"2xx", Reply(200, true), TVerdict::Delivered, true},
      {"409 answering a repeated key", Reply(409, true), TVerdict::Delivered, true},
      {"nothing sent: input refused", Reply(0), TVerdict::ForGood, false},
      {"400", Reply(400), TVerdict::ForGood, false},
      {"404", Reply(404), TVerdict::ForGood, false},
      {"409 without a repeated key", Reply(409), TVerdict::ForGood, false},
      {"401: the token", Reply(401), TVerdict::SetupFault, false},
      {"403: the token", Reply(403), TVerdict::SetupFault, false},
      {"407: the proxy's credentials", Reply(407), TVerdict::SetupFault, false},
      {"408", Reply(408), TVerdict::Temporary, true},
      {"429", Reply(429), TVerdict::Temporary, false},
      {"500", Reply(500), TVerdict::Temporary, true},
      {"503", Reply(503), TVerdict::Temporary, true},
      {"a redirect not followed", Reply(302), TVerdict::SetupFault, false},
      {"a failure without an exchange behind it", Failure(std::nullopt), TVerdict::Temporary, true},
      {"offline", Failure(TFailureKind::Offline), TVerdict::Temporary, false},
      {"resolve", Failure(TFailureKind::Resolve), TVerdict::Temporary, false},
      {"connect", Failure(TFailureKind::Connect), TVerdict::Temporary, false},
      {"proxy away", Failure(TFailureKind::Proxy), TVerdict::Temporary, false},
      {"time-out", Failure(TFailureKind::Timeout), TVerdict::Temporary, true},
      {"broken connection", Failure(TFailureKind::Interrupted), TVerdict::Temporary, true},
      {"5xx raised", Failure(TFailureKind::ServerError, 503), TVerdict::Temporary, true},
      {"cancelled", Failure(TFailureKind::Cancelled), TVerdict::Temporary, true},
      {"certificate refused", Failure(TFailureKind::Tls), TVerdict::SetupFault, false},
      {"redirect refused", Failure(TFailureKind::Redirect), TVerdict::SetupFault, true},
      {"reply too large", Failure(TFailureKind::TooLarge), TVerdict::SetupFault, true},
      {"a local file unreadable", Failure(TFailureKind::LocalInput), TVerdict::SetupFault, false},
      {"other", Failure(TFailureKind::Other), TVerdict::SetupFault, true},
  };
  for (const auto& C : Cases) {
    // Puts the row's name into a failure message; the EXPECT checks then let the remaining rows
    // run.
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Judge(C.Facts), C.Verdict);
    EXPECT_EQ(MayHaveReachedService(C.Facts), C.MayHaveArrived);
  }
}

TEST(DeliveryRules, WaitsFromRetryAfterAndTheRateLimit) {
  // A fixed clock makes the waits exact: 22:14:00 less 22:13:20 is 40 s, and a reset at 1700000025
  // is 25 s away. Moments already past give 0, not a negative wait.
  const long long Now = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    const char* Name;
    std::vector<std::u16string> Header;
    // -1 when the failure brought no wait of its own.
    int RetryAfterOfFailure;
    // Empty means that no wait was asked for, which differs from 0, a wait that is already over.
    std::optional<long long> Wait;
  } Cases[] = {
      {"nothing asked", {u"Content-Type=application/json"}, -1, std::nullopt},
      {"seconds", {u"Retry-After=30"}, -1, 30},
      {"the name in any case, blanks around", {u"retry-after= 7 "}, -1, 7},
      {"zero", {u"Retry-After=0"}, -1, 0},
      {"a date ahead", {u"Retry-After=Tue, 14 Nov 2023 22:14:00 GMT"}, -1, 40},
      {"a date gone by", {u"Retry-After=Thu, 01 Jan 1970 00:00:00 GMT"}, -1, 0},
      {"nonsense", {u"Retry-After=soon"}, -1, std::nullopt},
      {"the failure's own", {}, 12, 12},
      {"rate limit used up", {u"X-RateLimit-Remaining=0", u"X-RateLimit-Reset=1700000025"}, -1, 25},
      {"rate limit reset gone by", {u"X-RateLimit-Remaining=0", u"X-RateLimit-Reset=1"}, -1, 0},
      {"rate limit left", {u"X-RateLimit-Remaining=5", u"X-RateLimit-Reset=1700000025"}, -1, std::nullopt},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TStringList Header;
    for (const auto& Line : C.Header)
      Header.Add(Line);
    EXPECT_EQ(AskedWait(Header, C.RetryAfterOfFailure, Now), C.Wait);
  }
}

TEST(DeliveryRules, AnExchangeEndsBeforeTheDeadlineWithRoomToKeepTheNotification) {
  // Without a deadline there is no time limit to give, and even an hour's wait fits.
  EXPECT_FALSE(TBudget{}.ExchangeMs());
  EXPECT_TRUE(TBudget{}.Fits(3600));
  // One steady clock reading serves all three budgets, so a change of the system's time cannot
  // shift them.
  const auto Now = std::chrono::steady_clock::now();
  const TBudget Ten{Now + std::chrono::seconds(10)};
  // ASSERT stops the test here if the value is empty, because the next line dereferences it.
  ASSERT_TRUE(Ten.ExchangeMs());
  EXPECT_EQ(*Ten.ExchangeMs(), 8500); // 1.5 s kept back
  // Waiting 6 s of the 10 leaves 4 s for another attempt, which is enough; waiting 8 s leaves 2 s,
  // which is not.
  EXPECT_TRUE(Ten.Fits(6));
  EXPECT_FALSE(Ten.Fits(8)); // an attempt after the wait would have no time of its own
  const TBudget Two{Now + std::chrono::seconds(2)};
  // At 2 s both ways of reckoning meet: a quarter of 2000 ms is 500, and so is 2000 less the 1500
  // kept back.
  EXPECT_EQ(*Two.ExchangeMs(), 500); // a short time: a quarter of it
  // Even with no wait, 2 s left is too little for another attempt, in line with the 8 s case
  // above.
  EXPECT_FALSE(Two.Fits(0));
  const TBudget Gone{Now - std::chrono::seconds(1)};
  EXPECT_EQ(*Gone.ExchangeMs(), 1); // never 0, which would mean no limit at all
}

} // namespace
