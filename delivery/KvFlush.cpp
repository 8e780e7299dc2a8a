// A flush: what waits in the outbox is sent, oldest first, one at a time, as the rules say.
#include "KvCourier.h"
#include "KvDelivery.h"
#include "KvOutboxFiles.h"

#include "KV_LineMessaging.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>

namespace kv {

namespace {

/// Image copies and temporary files younger than this may belong to a send that is keeping its
/// notification right now.
constexpr std::chrono::hours LeftoverAge{1};

/// A flush removes each sent notification at once but syncs the folder for the removals of this
/// long together: a folder sync costs milliseconds, and one per notification would make the disk,
/// not the service, the limit of a long flush. A crash of the machine may undo the removals of the
/// last interval, and those notifications would go again (a push within the day its retry key is
/// remembered is refused as a repeat, not delivered twice).
constexpr std::chrono::milliseconds RemovalSyncInterval{100};

/// How often a wait the service asked for looks whether the flush was cancelled.
constexpr std::chrono::milliseconds CancelCheckInterval{100};

std::u16string ServiceWords(TDeliveryService S) {
  return S == TDeliveryService::Notify ? u"the notify service" : u"the Messaging API";
}

TFlushResult Ended(TFlushStop How) {
  TFlushResult R;
  R.Stop = How;
  return R;
}

int64_t SecondsNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

class TFlushRun {
public:
  TFlushRun(const TOutboxFiles& Files, const TTokenSource& Tokens, const TDeliverySettings& Settings,
            const TDeliveryEventHandler& OnEvent)
      : FFiles(Files), FTokens(Tokens), FOnEvent(OnEvent), FCourier(Settings), FBudget{Settings.Deadline},
        FWaitLeft(Settings.MaxWaitSeconds), FMaxAttempts(std::max(1, Settings.MaxAttempts)),
        FCancelled(Settings.Cancelled) {}

  TFlushResult Run() {
    std::error_code Ec;
    if (!std::filesystem::exists(FFiles.Dir(), Ec))
      return Ended(TFlushStop::Nothing);
    FFiles.MakeFolder();
    const TOutboxLock Lock(FFiles);
    if (!Lock.Held())
      return Ended(TFlushStop::Busy);
    FFiles.RemoveLeftovers(LeftoverAge);
    const std::vector<std::string> Ids = FFiles.Ids(FFiles.Dir());
    if (Ids.empty())
      return Ended(TFlushStop::Nothing);
    {
      const TSyncAtEnd Sync(*this);
      for (size_t I = 0; I < Ids.size() && FlushOne(Ids[I], I + 1 < Ids.size()); ++I) {
      }
    }
    FResult.Waiting = FFiles.Ids(FFiles.Dir()).size();
    return FResult;
  }

private:
  /// Syncs the removals not yet synced when the flush ends, by a return or by an exception.
  class TSyncAtEnd {
  public:
    explicit TSyncAtEnd(TFlushRun& Run) : FRun(Run) {}
    ~TSyncAtEnd() {
      try {
        FRun.SyncRemovals();
      } catch (const std::exception&) {
        // Ending by an exception already; the removals are done, only their durability is late.
      }
    }
    TSyncAtEnd(const TSyncAtEnd&) = delete;
    TSyncAtEnd& operator=(const TSyncAtEnd&) = delete;

  private:
    TFlushRun& FRun;
  };

  void SyncRemovals() {
    if (FUnsynced == 0)
      return;
    FFiles.SyncFolder();
    FUnsynced = 0;
    FLastSync = std::chrono::steady_clock::now();
  }

  /// False when the flush stops here.
  bool FlushOne(const std::string& Id, bool More) {
    TKeptJson J;
    TOutboxEntry E;
    try {
      J = FFiles.Read(FFiles.JsonPath(Id));
      E = FFiles.Entry(Id, J, FFiles.FilesPath(Id));
    } catch (const std::exception& Error) {
      ++FResult.Unreadable;
      Report({TDeliveryOutcome::Unreadable, Id, 0, ExceptionMessage(Error)});
      return true;
    }
    TNotification& N = E.Notification;
    if (N.Service == TDeliveryService::Messaging && !PrepareRetryKey(Id, J, N))
      return true;
    const std::optional<std::u16string> Token = TokenFor(N.Service);
    if (!Token)
      return false;
    for (int Attempt = 1;; ++Attempt) {
      if (!FBudget.Fits(0))
        return Stop(TFlushStop::Temporary, u"the time given is up", 0);
      const TCourierResult R = FCourier.Send(N, *Token, Attempt);
      NoteMayHaveArrived(Id, J, N, R);
      switch (R.Attempt.Verdict) {
      case TVerdict::Delivered:
        return Delivered(Id, R, More);
      case TVerdict::ForGood:
        FFiles.SetAside(Id, J, ReplyJson(R.Attempt), R.Cause);
        ++FResult.SetAside;
        Report({TDeliveryOutcome::SetAside, Id, R.Attempt.StatusCode, R.Cause});
        return true;
      case TVerdict::SetupFault:
        return Stop(TFlushStop::SetupFault, Utf8ToUtf16(Id) + u" not sent: " + R.Cause, R.Attempt.StatusCode);
      case TVerdict::Temporary:
        if (!TryAgain(Id, R, Attempt))
          return false;
      }
    }
  }

  /// A temporary failure: waits as the service asks (a second at least) when the budget allows
  /// another attempt; else stops the flush.
  bool TryAgain(const std::string& Id, const TCourierResult& R, int Attempt) {
    const std::u16string NotSent = Utf8ToUtf16(Id) + u" not sent: " + R.Cause;
    if (!R.AskedWait)
      return Stop(TFlushStop::Temporary, NotSent, R.Attempt.StatusCode);
    if (Attempt >= FMaxAttempts)
      return Stop(TFlushStop::Temporary,
                  NotSent + u" (" + Utf8ToUtf16(std::to_string(Attempt)) + u" attempts in this flush)",
                  R.Attempt.StatusCode);
    if (!Wait(Id, std::max(1LL, *R.AskedWait), u"the service asks to wait"))
      return Stop(TFlushStop::Temporary,
                  NotSent + u"; the service asks to wait " + Utf8ToUtf16(std::to_string(*R.AskedWait)) +
                      u" s",
                  R.Attempt.StatusCode);
    return true;
  }

  bool Delivered(const std::string& Id, const TCourierResult& R, bool More) {
    if (FFiles.Remove(Id, false))
      ++FUnsynced;
    if (std::chrono::steady_clock::now() - FLastSync >= RemovalSyncInterval)
      SyncRemovals();
    ++FResult.Delivered;
    Report({TDeliveryOutcome::Delivered, Id, R.Attempt.StatusCode, R.Cause});
    // The rate limit used up: the next notification waits for its reset.
    if (More && R.AskedWait && *R.AskedWait > 0 && !Wait(Id, *R.AskedWait, u"the rate limit is used up"))
      return Stop(TFlushStop::Temporary,
                  u"the rate limit is used up for " + Utf8ToUtf16(std::to_string(*R.AskedWait)) + u" s", 0);
    return true;
  }

  /// A push's key lives as long as the service remembers it. One older than that is replaced when
  /// no earlier attempt can have reached the service; otherwise a new key could bring a second copy,
  /// so the push is set aside for the user to decide (false).
  bool PrepareRetryKey(const std::string& Id, TKeptJson& J, TNotification& N) {
    const int64_t Life = std::chrono::duration_cast<std::chrono::seconds>(RetryKeyLife).count();
    if (!N.RetryKey.empty() && SecondsNow() - N.RetryKeyMade > Life) {
      if (N.MayHaveArrived) {
        const std::u16string Why = u"the retry key is over 24 hours old and an earlier attempt may have "
                                   u"reached the service: sent again it could arrive twice";
        FFiles.SetAside(Id, J, TKeptJson(), Why);
        ++FResult.SetAside;
        Report({TDeliveryOutcome::SetAside, Id, 0, Why});
        return false;
      }
      N.RetryKey.clear();
    }
    if (N.RetryKey.empty()) {
      N.RetryKey = NewRetryKey();
      N.RetryKeyMade = SecondsNow();
      J["retry_key"] = Utf16ToUtf8(N.RetryKey);
      J["retry_key_made"] = N.RetryKeyMade;
      J["may_have_arrived"] = false;
      FFiles.Rewrite(Id, J);
    }
    return true;
  }

  /// Records in the push's file that an attempt may have reached the service, before anything else
  /// can happen to it.
  void NoteMayHaveArrived(const std::string& Id, TKeptJson& J, TNotification& N, const TCourierResult& R) {
    if (N.Service != TDeliveryService::Messaging || N.MayHaveArrived ||
        R.Attempt.Verdict == TVerdict::Delivered || !MayHaveReachedService(R.Facts))
      return;
    N.MayHaveArrived = true;
    J["may_have_arrived"] = true;
    FFiles.Rewrite(Id, J);
  }

  std::optional<std::u16string> TokenFor(TDeliveryService Service) {
    if (const auto It = FTokenCache.find(Service); It != FTokenCache.end())
      return It->second;
    std::u16string Token;
    try {
      Token = Trim(FTokens ? FTokens(Service) : std::u16string());
    } catch (const std::exception& E) {
      Stop(TFlushStop::SetupFault,
           u"the access token for " + ServiceWords(Service) + u" cannot be read: " + ExceptionMessage(E) +
               u"; nothing sent",
           0);
      return std::nullopt;
    }
    if (Token.empty()) {
      Stop(TFlushStop::SetupFault, u"no access token for " + ServiceWords(Service) + u": nothing sent", 0);
      return std::nullopt;
    }
    return FTokenCache[Service] = Token;
  }

  /// Waits Seconds when the budget and the deadline allow it; false when they do not.
  bool Wait(const std::string& Id, long long Seconds, const std::u16string& Why) {
    if (Seconds > FWaitLeft || !FBudget.Fits(Seconds))
      return false;
    SyncRemovals();
    Report({TDeliveryOutcome::Waiting, Id, 0, Why, Seconds});
    // In short steps, so that a cancel ends the wait too.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    for (auto Now = std::chrono::steady_clock::now(); Now < End; Now = std::chrono::steady_clock::now()) {
      if (FCancelled && FCancelled())
        return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(CancelCheckInterval, End - Now));
    }
    FWaitLeft -= Seconds;
    return true;
  }

  bool Stop(TFlushStop How, const std::u16string& Why, int StatusCode) {
    FResult.Stop = How;
    FResult.Why = Why;
    FResult.StatusCode = StatusCode;
    return false;
  }

  void Report(const TDeliveryEvent& E) const {
    if (FOnEvent)
      FOnEvent(E);
  }

  const TOutboxFiles& FFiles;
  const TTokenSource& FTokens;
  const TDeliveryEventHandler& FOnEvent;
  TCourier FCourier;
  TBudget FBudget;
  long long FWaitLeft;
  int FMaxAttempts;
  std::function<bool()> FCancelled;
  std::map<TDeliveryService, std::u16string> FTokenCache;
  TFlushResult FResult;
  size_t FUnsynced = 0;
  std::chrono::steady_clock::time_point FLastSync = std::chrono::steady_clock::now();
};

} // namespace

TFlushResult FlushOutbox(const TOutboxFiles& Files, const TTokenSource& Tokens,
                         const TDeliverySettings& Settings, const TDeliveryEventHandler& OnEvent) {
  return TFlushRun(Files, Tokens, Settings, OnEvent).Run();
}

} // namespace kv
