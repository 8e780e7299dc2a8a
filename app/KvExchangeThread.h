// The window's exchanges run on a thread of their own, which owns both components: the window only
// posts requests to it and hears back through queued signals, so it keeps painting and taking input
// while a server stalls, and nothing of the window runs inside an exchange.
#pragma once

#include "KV_LineMessaging.h"
#include "KV_LineNotify.h"
#include "KvDelivery.h"
#include "KvServiceStore.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace kv {

/// What one exchange does.
enum class TKvExchangeKind { Send, Validate };

/// An outcome that a component reported, copied out of the component for the window.
struct TKvOutcome {
  TKvExchangeKind Kind = TKvExchangeKind::Send;
  int StatusCode = 0;
  std::u16string StatusText;
  TStringList ResponseHeader;
  TStringList ResponseContent;
};

/// How an exchange ended. Failure is empty when it ended with an outcome, or was cancelled.
struct TKvEnding {
  bool Cancelled = false;
  std::exception_ptr Failure;
  /// The whole request had left this machine: a cancelled or failed send may have reached the service.
  bool RequestSent = false;
  /// A send that failed for a temporary reason: its id in the outbox, or why it could not be kept.
  std::string KeptId;
  std::u16string NotKept;
};

/// What a flush of the outbox came to.
struct TKvFlushReport {
  size_t Delivered = 0;
  size_t Waiting = 0;
  std::u16string Why;     ///< why something still waits, in one line; empty when nothing does
  bool Cancelled = false; ///< a cancel ended it before everything was sent
};

/// Runs exchanges on the thread it lives on. Made by TKvExchangeThread.
class TKvExchangeWorker : public QObject {
  Q_OBJECT
public:
  TKvExchangeWorker();

  TKavoLineNotify& Notify() { return FNotify; }
  TKavoLineMessaging& Messaging() { return FMessaging; }

  /// Numbers a request about to be posted; from the window's thread.
  uint64_t NextJob() { return ++FPosted; }
  /// Runs one exchange of the service's component; on the worker's thread. Job is its number.
  void Run(uint64_t Job, TKvService Service, TKvExchangeKind Kind);
  /// Ends the running exchange or flush at its next progress report, and every one posted so far
  /// before it begins; from any thread.
  void RequestCancel() { FCancelledUpTo = FPosted.load(); }
  /// Sends what waits in the outbox with these tokens; a service without one leaves its notifications
  /// waiting, and a cancel leaves the rest waiting. On the worker's thread.
  void Flush(uint64_t Job, const std::u16string& NotifyToken, const std::u16string& ChannelToken);
  /// How many notifications wait in the outbox; 0 when it cannot be read.
  static size_t CountWaiting();

signals:
  void Outcome(const kv::TKvOutcome& Outcome);
  /// Bytes of the request body sent and to send, bytes of the reply received; a few dozen a second
  /// at most, and always the last one of an upload.
  void Progress(quint64 Sent, quint64 ToSend, quint64 Received);
  void Finished(const kv::TKvEnding& Ending);
  void Flushed(const kv::TKvFlushReport& Report);

private:
  void TakeOutcome(TKvExchangeKind Kind, int StatusCode, const std::u16string& StatusText,
                   const TStringList& Header, const TStringList& Content);
  /// Called by either component's progress report: passes it on and says whether to stop.
  bool ReportProgress(uint64_t Sent, uint64_t ToSend, uint64_t Received);
  /// Keeps the notification of a send that failed, when the failure is a temporary one.
  void KeepIfTemporary(TKvService Service, const std::exception& Failure, TKvEnding& Ending);
  TNotification CurrentNotification(TKvService Service);
  bool Cancelled() const { return FJob <= FCancelledUpTo.load(); }

  TKavoLineNotify FNotify;
  TKavoLineMessaging FMessaging;
  // A cancel ends the requests posted before it, and none after: a request posted later cannot
  // undo a cancel that its predecessor has not seen yet.
  std::atomic<uint64_t> FPosted = 0;
  std::atomic<uint64_t> FCancelledUpTo = 0;
  uint64_t FJob = 0; // the running request's number
  bool FRequestSent = false;
  uint64_t FLastSent = 0;
  uint64_t FLastReceived = 0;
  qint64 FLastReportMs = -1;
  QElapsedTimer FClock; // since the exchange began
};

/// The worker and its thread, for the window's life. Destroying it cancels a running exchange and
/// waits for the thread to end.
class TKvExchangeThread {
public:
  TKvExchangeThread();
  ~TKvExchangeThread();
  TKvExchangeThread(const TKvExchangeThread&) = delete;
  TKvExchangeThread& operator=(const TKvExchangeThread&) = delete;

  TKvExchangeWorker& Worker() { return *FWorker; }
  /// Posts one exchange; its outcome, progress and ending come as the worker's signals.
  void Post(TKvService Service, TKvExchangeKind Kind);
  /// Posts a flush of the outbox; its report comes as the worker's Flushed signal.
  void PostFlush(const std::u16string& NotifyToken, const std::u16string& ChannelToken);

private:
  void Start();

  QThread FThread;
  std::unique_ptr<TKvExchangeWorker> FWorker;
};

} // namespace kv

Q_DECLARE_METATYPE(kv::TKvOutcome)
Q_DECLARE_METATYPE(kv::TKvEnding)
Q_DECLARE_METATYPE(kv::TKvFlushReport)
