// Delivery that keeps its promise: an outbox of notifications that wait for a later send, for either
// service, and the rules that decide what is tried again, what waits and what is set aside.
//
//   kv::TOutbox Outbox(kv::TOutbox::DefaultDir());
//   const std::string Id = Outbox.Keep(Notification);         // waits for the next flush
//   Outbox.SetOnEvent([](const kv::TDeliveryEvent& E) { ... }); // sent, set aside, unreadable...
//   const kv::TFlushResult R = Outbox.Flush(Tokens, Settings);  // sends what waits, oldest first
//
//   kv::TSender Sender;                                         // one notification, now
//   Sender.SetOnAttempt([](const kv::TAttempt& A) { ... });     // each attempt's reply or failure
//   const kv::TSendResult S = Sender.Send(Notification, Token, Settings, Retries, &Outbox);
//
// No notification is lost: a file leaves the outbox only after the service took it or the user
// dropped it. None is sent twice where the service allows it to be told: a push carries the same
// X-Line-Retry-Key on every attempt, and one whose key the service may have forgotten is set aside
// rather than sent again. The notify service has no such key: a notification whose reply was lost
// arrives again.
#pragma once

#include "KvClasses.h"
#include "KvRestFailure.h"
#include "KvText.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class TDeliveryService { Notify, Messaging };

/// One notification: every parameter of a send but the token.
struct TNotification {
  TDeliveryService Service = TDeliveryService::Notify;
  std::u16string ApiOrigin; ///< empty: the component's built-in origin
  std::u16string CAFile;    ///< an extra authority file (an absolute path), or empty
  std::u16string Text;
  std::u16string Thumbnail;
  std::u16string Fullsize;
  std::u16string ImageFile; ///< given to Keep: the original; read back: the outbox's own copy
  int StickerPackageId = 0;
  int StickerId = 0;
  /// The recipients of a push: those of one request (one ID, or up to 500 user IDs of a multicast),
  /// which travel with one retry key. A push to more is first cut by SplitByRequest; one that was not
  /// is refused (set aside, not sent).
  std::vector<std::u16string> To;
  std::u16string RetryKey;     ///< X-Line-Retry-Key of every attempt (Messaging)
  int64_t RetryKeyMade = 0;    ///< when the key was made, seconds since 1970 (0: when it was kept)
  bool MayHaveArrived = false; ///< an earlier attempt may have reached the service
};

/// The notifications a push to N.To makes, one for each request the service takes (as the messaging
/// component cuts them): the user IDs together in multicasts of at most 500, each group or room
/// alone. Each part gets a retry key of its own when sent or kept, so that a part that failed waits
/// in the outbox alone while the others are delivered. A notify notification, or a push whose
/// recipients make one request, comes back as it is; a push without a recipient too.
std::vector<TNotification> SplitByRequest(const TNotification& N);
/// True when N goes out as one request: a notify notification, or a push whose recipients make at
/// most one request.
bool IsOneRequest(const TNotification& N);

/// What one attempt came to, as the rules weigh it.
enum class TVerdict {
  Delivered,  ///< the service took the notification
  Temporary,  ///< it may pass later: no network, no connection, a time-out, 408, 429, 5xx
  SetupFault, ///< the token's or the set-up's fault (401, 403, 407, TLS, a local error): keep all
  ForGood,    ///< the service refused this notification itself (400 and the other 4xx)
};

/// The facts of one attempt that the rules weigh.
struct TAttemptFacts {
  bool Delivered = false;
  bool Failed = false;                     ///< no reply: the exchange raised (or nothing could be tried)
  std::optional<TFailureKind> FailureKind; ///< the exchange's kind; none for a failure of another cause
  int StatusCode = 0;                      ///< the reply's status; 0 with !Failed: the input was refused
};

/// The one rule: what an attempt came to, by failure kind and reply status.
TVerdict Judge(const TAttemptFacts& Facts);
/// True when the attempt may have reached the service although it failed (a time-out, a broken
/// connection, a 5xx): a notification sent again then may arrive twice, unless a retry key says
/// otherwise.
bool MayHaveReachedService(const TAttemptFacts& Facts);
/// How long the service remembers a push's retry key.
inline constexpr std::chrono::hours RetryKeyLife{24};

/// The outbox failed: a folder or file that cannot be made, read, written or moved. The message
/// names the outbox.
class TOutboxError : public Exception {
public:
  using Exception::Exception;
};

/// A notification in the outbox, or one set aside.
struct TOutboxEntry {
  std::string Id;
  std::string Queued; ///< when it was kept, UTC: "2025-01-02T03:04:05Z"
  TNotification Notification;
  std::u16string Problem; ///< not empty: the file cannot be read, and why; the rest is empty
  // Set aside only:
  std::string SetAsideAt; ///< UTC, as Queued
  int StatusCode = 0;     ///< the reply's status (0: none came)
  std::u16string Reason;  ///< the reply's status line, or why it was set aside without one
};

/// What became of one notification during a flush.
enum class TDeliveryOutcome {
  Delivered,  ///< sent and removed from the outbox
  SetAside,   ///< refused for good: moved to the set-aside folder with the reply
  Unreadable, ///< its file cannot be read: left where it is (drop it by its id)
  Waiting,    ///< a wait the service asked for, before the next attempt or notification
};

struct TDeliveryEvent {
  TDeliveryOutcome Outcome = TDeliveryOutcome::Delivered;
  std::string Id;
  int StatusCode = 0;
  std::u16string Cause;      ///< one line: the reply's status line, the failure and its causes; why it waits
  long long WaitSeconds = 0; ///< Waiting: how long
};
using TDeliveryEventHandler = std::function<void(const TDeliveryEvent& Event)>;

/// How a flush ended.
enum class TFlushStop {
  None,       ///< everything was tried
  Nothing,    ///< nothing waited
  Busy,       ///< another flush holds the outbox: it sends what waits
  Temporary,  ///< a notification failed for a temporary reason: it and all after it wait
  SetupFault, ///< the token or the set-up failed: everything from it on waits
};

struct TFlushResult {
  TFlushStop Stop = TFlushStop::None;
  std::u16string Why; ///< the stop's cause, in one line
  int StatusCode = 0; ///< the reply that stopped it (0: a failure without a reply)
  size_t Delivered = 0;
  size_t SetAside = 0;
  size_t Unreadable = 0;
  size_t Waiting = 0; ///< what still waits in the outbox when the flush ended
};

/// The access token for a service; may raise (a token file that cannot be read).
using TTokenSource = std::function<std::u16string(TDeliveryService Service)>;

struct TDeliverySettings {
  /// The proxy of every exchange ("http://host:port", "direct"); none: the system's settings.
  std::optional<std::u16string> ProxyServer;
  /// Every exchange and wait ends before this time; a notification not sent by then waits.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  /// The most a flush (or a send's retries) waits in all for what the service asks.
  int MaxWaitSeconds = 60;
  /// The most attempts at one notification in one flush.
  int MaxAttempts = 3;
  /// Asked before each attempt and while an exchange runs; true ends the exchange and makes the
  /// attempt a temporary failure, so that a flush stops there and what was not delivered waits.
  std::function<bool()> Cancelled;
};

/// The outbox: one file per notification, mode 0600, in a folder of mode 0700; notifications set
/// aside sit in the folder "failed" beside it, with the reply they got.
class TOutbox {
public:
  explicit TOutbox(std::filesystem::path Dir);
  ~TOutbox();
  TOutbox(TOutbox&&) noexcept;
  TOutbox& operator=(TOutbox&&) noexcept;

  /// $XDG_STATE_HOME/kvnotify/outbox, else ~/.local/state/kvnotify/outbox. Raises TOutboxError
  /// when neither variable is set.
  static std::filesystem::path DefaultDir();
  /// True for the form of an id: 20 digits of nanoseconds, "-", 8 hexadecimal digits.
  static bool IsId(std::string_view S);

  const std::filesystem::path& Dir() const;
  std::filesystem::path FailedDir() const;

  /// Keeps N, its image file copied in, and gives its id. A push without a retry key gets one.
  /// Raises TOutboxError: then nothing of it is kept.
  std::string Keep(const TNotification& N) const;
  /// What waits, oldest first (an unreadable file with its Problem); none without an outbox.
  std::vector<TOutboxEntry> Waiting() const;
  /// What was set aside, oldest first.
  std::vector<TOutboxEntry> SetAside() const;
  /// Removes a waiting notification and its files; false when it is not there. Raises TOutboxError,
  /// and TOutboxBusy while a flush runs.
  bool Drop(const std::string& Id) const;
  /// Puts a notification that was set aside back into the outbox; a push gets a new retry key.
  /// False when none of that id was set aside. Raises as Drop.
  bool Requeue(const std::string& Id) const;

  /// Sends what waits, oldest first, as the rules say; reports each notification through OnEvent.
  /// Consecutive notifications to one origin go over one connection.
  TFlushResult Flush(const TTokenSource& Tokens, const TDeliverySettings& Settings);

  void SetOnEvent(TDeliveryEventHandler Handler);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

/// A flush holds the outbox: try again when it has ended.
class TOutboxBusy : public TOutboxError {
public:
  using TOutboxError::TOutboxError;
};

/// One attempt of a send, as the component reported it.
struct TAttempt {
  int Number = 1;
  int StatusCode = 0; ///< as the component's event gave it (0 with "-": nothing was sent)
  std::u16string StatusText;
  TStringList Header;
  TStringList Content;
  std::u16string Warning;     ///< a 2xx reply whose body alone broke: what was wrong with it
  std::exception_ptr Failure; ///< the component's exception, when the exchange failed
  TVerdict Verdict = TVerdict::Delivered;
  long long RetryInSeconds = -1; ///< the pause before the next attempt; -1: none follows
};
using TAttemptHandler = std::function<void(const TAttempt& Attempt)>;

struct TSendResult {
  TVerdict Verdict = TVerdict::Delivered;
  int StatusCode = 0;     ///< of the last attempt
  bool Failed = false;    ///< the last attempt raised
  std::string KeptId;     ///< kept in the outbox (a temporary failure and an outbox given)
  std::u16string NotKept; ///< not empty: it should have been kept but could not be, and why
  std::u16string Cause;   ///< the last attempt's outcome in one line
};

/// Sends one notification now: tries a temporary failure again (Retries times at most, with the
/// pauses the service asks for, within the deadline), never a failure of another verdict, and keeps
/// the notification in an outbox when it still failed for a temporary reason.
class TSender {
public:
  TSender();
  ~TSender();
  TSender(const TSender&) = delete;
  TSender& operator=(const TSender&) = delete;

  TSendResult Send(TNotification N, const std::u16string& Token, const TDeliverySettings& Settings,
                   int Retries, const TOutbox* KeepIn);
  void SetOnAttempt(TAttemptHandler Handler);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace kv
