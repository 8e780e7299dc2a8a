/*
 * Runs exchanges with the two messaging services, and flushes of the outbox, one after another on
 * a worker thread. TKvExchangeThread numbers each request on the posting thread and queues it as a
 * call; the worker's event loop takes the calls in order and answers through signals, ending with
 * Finished for an exchange and Flushed for a flush. Cancelling only raises a number that both
 * threads share, which the running request compares with its own whenever progress is reported. A
 * send that fails for a temporary reason is stored in the outbox, where a later flush picks it up.
 */
#include "KvExchangeThread.h"

#include "KvRest.h"
#include "KvRestFailure.h"

namespace kv {

namespace {
// Progress reaches the window at most this often while bytes move; more would only flood its queue.
constexpr qint64 ProgressReportMs = 20;

// The failure, or one of its nested causes, is the exchange's cancellation.
bool IsCancellation(const std::exception& E) {
  try {
    // Does nothing when E carries no nested exception, so the search ends with false. The message
    // of E itself is not tested here; Run compares that one before calling.
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    return ExceptionMessage(Cause) == CancelledMessage || IsCancellation(Cause);
  } catch (...) {
  }
  return false;
}
} // namespace

TKvExchangeWorker::TKvExchangeWorker() {
  // One pair of handlers serves both components: an outcome records what kind of exchange it came
  // from, not which service.
  auto Send = [this](TObject*, int Code, const std::u16string& Text, TStringList& Header,
                     TStringList& Content) {
    TakeOutcome(TKvExchangeKind::Send, Code, Text, Header, Content);
  };
  auto Validate = [this](TObject*, int Code, const std::u16string& Text, TStringList& Header,
                         TStringList& Content) {
    TakeOutcome(TKvExchangeKind::Validate, Code, Text, Header, Content);
  };
  FNotify.SetOnAfterSendMessage(Send);
  FNotify.SetOnAfterValidateAccessToken(Validate);
  FMessaging.SetOnAfterSendMessage(Send);
  FMessaging.SetOnAfterValidateAccessToken(Validate);
  FNotify.SetstickerId(0);
  FNotify.SetstickerPackageId(0);
  FNotify.SetOnProgress([this](TObject*, uint64_t Sent, uint64_t ToSend, uint64_t Received, uint64_t) {
    if (ReportProgress(Sent, ToSend, Received))
      FNotify.Abort();
  });
  FMessaging.SetOnProgress([this](TObject*, uint64_t Sent, uint64_t ToSend, uint64_t Received, uint64_t) {
    if (ReportProgress(Sent, ToSend, Received))
      FMessaging.Abort();
  });
}

void TKvExchangeWorker::TakeOutcome(TKvExchangeKind Kind, int StatusCode, const std::u16string& StatusText,
                                    const TStringList& Header, const TStringList& Content) {
  emit Outcome(TKvOutcome{Kind, StatusCode, StatusText, Header, Content});
}

bool TKvExchangeWorker::ReportProgress(uint64_t Sent, uint64_t ToSend, uint64_t Received) {
  // Stays set until the next Run. With nothing to send (ToSend 0) it is never set, so such an
  // exchange does not count as sent.
  if (ToSend > 0 && Sent >= ToSend)
    FRequestSent = true;
  const qint64 Now = FClock.elapsed();
  const bool Moved = Sent != FLastSent || Received != FLastReceived;
  // True once per upload: with ToSend 1000 and 900 last reported, Sent 1000 is reported at once
  // even 5 ms after the previous report; from then on FLastSent is 1000 and the time limit applies
  // again.
  const bool UploadEnd = ToSend > 0 && Sent >= ToSend && FLastSent < ToSend;
  if (Moved && (UploadEnd || FLastReportMs < 0 || Now - FLastReportMs >= ProgressReportMs)) {
    // Updated only when a report goes out, so movement held back by the time limit still counts as
    // movement at the next call.
    FLastSent = Sent;
    FLastReceived = Received;
    FLastReportMs = Now;
    emit Progress(Sent, ToSend, Received);
  }
  // Answered on every call, including those that report nothing, so the time limit does not delay
  // a cancel.
  return Cancelled();
}

void TKvExchangeWorker::Run(uint64_t Job, TKvService Service, TKvExchangeKind Kind) {
  FJob = Job;
  FRequestSent = false;
  FLastSent = FLastReceived = 0;
  // A negative time lets the first movement through without waiting for the interval.
  FLastReportMs = -1;
  FClock.start();
  TKvEnding Ending;
  try {
    // A request cancelled while still queued stops here, before its component is touched, and ends
    // through the same path as one cancelled midway.
    if (Cancelled())
      throw Exception(std::u16string(CancelledMessage));
    if (Service == TKvService::Notify)
      Kind == TKvExchangeKind::Send ? FNotify.SendMessage() : FNotify.ValidateAccessToken();
    else
      Kind == TKvExchangeKind::Send ? FMessaging.SendMessage() : FMessaging.ValidateAccessToken();
  } catch (const std::exception& E) {
    // A cancel asked for before the request went out needs no exchange to notice it.
    Ending.Cancelled = ExceptionMessage(E) == CancelledMessage || IsCancellation(E);
    // A cancelled exchange leaves Failure empty and is not put in the outbox.
    if (!Ending.Cancelled)
      Ending.Failure = std::current_exception();
    if (!Ending.Cancelled && Kind == TKvExchangeKind::Send)
      KeepIfTemporary(Service, E, Ending);
  } catch (...) {
    Ending.Failure = std::current_exception();
  }
  Ending.RequestSent = FRequestSent;
  emit Finished(Ending);
}

TNotification TKvExchangeWorker::CurrentNotification(TKvService Service) {
  TNotification N;
  // Generic because the two components are separate types; it copies the settings both of them
  // have. The fields set after the Notify return apply to Messaging alone.
  auto Take = [&N](auto& C, const std::u16string& Text) {
    N.ApiOrigin = C.ApiOrigin();
    N.CAFile = C.RestOperation().Client()->CAFile();
    N.Text = Text;
    N.Thumbnail = C.imageThumbnail();
    N.Fullsize = C.imageFullsize();
    N.ImageFile = C.imageFile();
    N.StickerPackageId = C.stickerPackageId();
    N.StickerId = C.stickerId();
  };
  if (Service == TKvService::Notify) {
    Take(FNotify, FNotify.Text().Count() > 0 ? FNotify.Text()[0] : std::u16string());
    return N;
  }
  Take(FMessaging, FMessaging.Text().Count() > 0 ? FMessaging.Text()[0] : std::u16string());
  N.Service = TDeliveryService::Messaging;
  N.To = {FMessaging.To()};
  // The key the failed attempt carried: should that attempt have arrived, the service drops the next.
  N.RetryKey = FMessaging.RetryKey();
  N.MayHaveArrived = FRequestSent;
  return N;
}

void TKvExchangeWorker::KeepIfTemporary(TKvService Service, const std::exception& Failure,
                                        TKvEnding& Ending) {
  TAttemptFacts Facts;
  Facts.Failed = true;
  // When no REST failure is found in the exception, Judge has only the Failed flag and the default
  // facts to go by.
  if (const auto F = FindRESTFailure(Failure)) {
    Facts.FailureKind = F->Kind();
    Facts.StatusCode = F->StatusCode();
  }
  if (Judge(Facts) != TVerdict::Temporary)
    return;
  // Caught here so that a failure to store the notification is reported beside the send's own
  // failure instead of replacing it.
  try {
    Ending.KeptId = TOutbox(TOutbox::DefaultDir()).Keep(CurrentNotification(Service));
  } catch (const std::exception& E) {
    Ending.NotKept = ExceptionMessage(E);
  }
}

size_t TKvExchangeWorker::CountWaiting() {
  try {
    return TOutbox(TOutbox::DefaultDir()).Waiting().size();
  } catch (const std::exception&) {
    return 0;
  }
}

void TKvExchangeWorker::Flush(uint64_t Job, const std::u16string& NotifyToken,
                              const std::u16string& ChannelToken) {
  // Cancelled() compares this number, so it must be set before the outbox starts asking.
  FJob = Job;
  TKvFlushReport Report;
  try {
    TOutbox Outbox(TOutbox::DefaultDir());
    // No token for a service is the set-up's fault: its notifications keep waiting.
    const TTokenSource Tokens = [&](TDeliveryService Service) {
      const std::u16string& Token = Service == TDeliveryService::Notify ? NotifyToken : ChannelToken;
      if (Token.empty())
        throw Exception(Service == TDeliveryService::Notify
                            ? u"No LINE Notify access token: set one with \"Authorization config...\""
                            : u"No channel access token: set one with \"Authorization config...\"");
      return Token;
    };
    // The window's thread is free, but a send waits behind the flush: no long waits for the service.
    TDeliverySettings Settings;
    Settings.MaxWaitSeconds = 5;
    Settings.Cancelled = [this] { return Cancelled(); };
    const TFlushResult Result = Outbox.Flush(Tokens, Settings);
    Report.Delivered = Result.Delivered;
    // Another flush (kvnotify's) holds the outbox: what waits is its to send.
    Report.Waiting = Result.Stop == TFlushStop::Busy ? CountWaiting() : Result.Waiting;
    Report.Why = Result.Stop == TFlushStop::Busy ? u"another flush is sending it" : Result.Why;
    // A cancel that arrives after the last delivery is not reported: with 3 still waiting this is
    // true, with 0 it is false.
    Report.Cancelled = Cancelled() && Result.Waiting > 0;
  } catch (const std::exception& E) {
    Report.Waiting = CountWaiting();
    Report.Why = ExceptionMessage(E);
  }
  emit Flushed(Report);
}

TKvExchangeThread::TKvExchangeThread() : FWorker(std::make_unique<TKvExchangeWorker>()) {
  // Queued signals copy their arguments: the types must be known to the meta-type system.
  qRegisterMetaType<TKvOutcome>();
  qRegisterMetaType<TKvEnding>();
  qRegisterMetaType<TKvFlushReport>();
  FThread.setObjectName(QStringLiteral("KvExchange"));
  // The thread starts with the first request: a window that is opened and closed without sending
  // anything never pays for it.
  FWorker->moveToThread(&FThread);
}

void TKvExchangeThread::Start() {
  if (!FThread.isRunning())
    FThread.start();
}

TKvExchangeThread::~TKvExchangeThread() {
  // The order matters: the cancel lets a running request return to the event loop, where quit
  // takes effect, and the wait keeps the worker alive until its thread has ended. If the thread
  // was never started, quit and wait return at once.
  FWorker->RequestCancel();
  FThread.quit();
  FThread.wait();
}

void TKvExchangeThread::Post(TKvService Service, TKvExchangeKind Kind) {
  Start();
  TKvExchangeWorker* Worker = FWorker.get();
  // Numbered before queueing, so a cancel also covers requests that have not begun. With 1 and 2
  // posted, a cancel stores 2: both end, while a later request 3 runs.
  const uint64_t Job = Worker->NextJob();
  QMetaObject::invokeMethod(
      Worker, [Worker, Job, Service, Kind] { Worker->Run(Job, Service, Kind); }, Qt::QueuedConnection);
}

void TKvExchangeThread::PostFlush(const std::u16string& NotifyToken, const std::u16string& ChannelToken) {
  Start();
  TKvExchangeWorker* Worker = FWorker.get();
  const uint64_t Job = Worker->NextJob();
  // The tokens are captured by value because the call runs later on the other thread, when the
  // caller's strings may be gone.
  QMetaObject::invokeMethod(
      Worker, [Worker, Job, NotifyToken, ChannelToken] { Worker->Flush(Job, NotifyToken, ChannelToken); },
      Qt::QueuedConnection);
}

} // namespace kv
