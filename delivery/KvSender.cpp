// One notification sent now, tried again within the run while the failure may pass, and kept in
// the outbox when it still failed for a temporary reason.
#include "KvCourier.h"
#include "KvDelivery.h"

#include "KV_LineMessaging.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace kv {

struct TSender::TImpl {
  TAttemptHandler OnAttempt;
};

namespace {

/// The pause before attempt Number + 1: a second more each time, or what the service asks for.
long long PauseAfter(int Number, const TCourierResult& R) {
  return std::max<long long>(Number, R.AskedWait.value_or(0));
}

} // namespace

TSender::TSender() : FImpl(std::make_unique<TImpl>()) {}

TSender::~TSender() = default;

void TSender::SetOnAttempt(TAttemptHandler Handler) {
  FImpl->OnAttempt = std::move(Handler);
}

TSendResult TSender::Send(TNotification N, const std::u16string& Token, const TDeliverySettings& Settings,
                          int Retries, const TOutbox* KeepIn) {
  TCourier Courier(Settings);
  const TBudget Budget{Settings.Deadline};
  long long WaitLeft = Settings.MaxWaitSeconds;
  if (N.Service == TDeliveryService::Messaging && N.RetryKey.empty()) {
    N.RetryKey = NewRetryKey(); // every attempt carries it, and so does the kept notification
    N.RetryKeyMade = static_cast<int64_t>(std::time(nullptr));
  }
  TCourierResult R;
  for (int Number = 1;; ++Number) {
    R = Courier.Send(N, Token, Number);
    if (R.Attempt.Verdict != TVerdict::Delivered && MayHaveReachedService(R.Facts))
      N.MayHaveArrived = true;
    const long long Pause = PauseAfter(Number, R);
    const bool Again = R.Attempt.Verdict == TVerdict::Temporary && Number <= Retries && Pause <= WaitLeft &&
                       Budget.Fits(Pause);
    R.Attempt.RetryInSeconds = Again ? Pause : -1;
    if (FImpl->OnAttempt)
      FImpl->OnAttempt(R.Attempt);
    if (!Again)
      break;
    std::this_thread::sleep_for(std::chrono::seconds(Pause));
    WaitLeft -= Pause;
  }
  TSendResult Result{
      R.Attempt.Verdict, R.Attempt.StatusCode, static_cast<bool>(R.Attempt.Failure), {}, {}, R.Cause};
  if (Result.Verdict == TVerdict::Temporary && KeepIn) {
    N.ApiOrigin = Courier.OriginOf(N);
    try {
      Result.KeptId = KeepIn->Keep(N);
    } catch (const std::exception& E) {
      Result.NotKept = ExceptionMessage(E);
    }
  }
  return Result;
}

} // namespace kv
