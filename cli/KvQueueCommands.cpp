#include "KvQueueCommands.h"

#include "KV_LineMessaging.h"
#include "KV_LineNotify.h"
#include "KvCliCommon.h"
#include "KvNumbers.h"
#include "KvTerminalText.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

namespace kvcli {

namespace {

constexpr std::string_view NotifyService = "notify";
struct TQueueOptions {
  std::string Command;
  std::optional<std::string> Outbox, TokenFile, Drop;
  int MaxWait = 60;
  TTransportOptions Transport; ///< for every notification flush sends
};

TQueueOptions QueueOptions(const TCliArguments& A) {
  return {A.Command, A.Outbox, A.TokenFile, A.Drop, A.MaxWait, A.Transport};
}

TOutbox OutboxOf(const std::optional<std::string>& Dir) {
  return TOutbox(Dir ? std::filesystem::path(*Dir) : TOutbox::DefaultDir());
}

/// The value of the reply header Name (header lines are "name=value"), without regard to case.
std::optional<std::string> HeaderValue(const kv::TStringList& Header, std::u16string_view Name) {
  for (const auto& Line : Header) {
    const size_t Eq = Line.find(u'=');
    if (Eq != std::u16string::npos && kv::SameText(std::u16string_view(Line).substr(0, Eq), Name))
      return kv::Utf16ToUtf8(kv::Trim(std::u16string_view(Line).substr(Eq + 1)));
  }
  return std::nullopt;
}

std::optional<long long> WholeNumber(const std::optional<std::string>& S) {
  if (!S)
    return std::nullopt;
  return kv::ParseWholeNumber<long long>(*S, 0, 999'999'999'999LL);
}

/// Seconds to wait before the next request, from Retry-After (seconds or an HTTP date) or, when the
/// rate limit is used up, from X-RateLimit-Reset (the time of the reset, in seconds since 1970).
std::optional<long long> WaitAsked(const TSendResult& R) {
  const long long Now = static_cast<long long>(std::time(nullptr));
  // A 5xx reply raises: its Retry-After travels with the failure.
  if (R.Exchange && R.Exchange->RetryAfterSeconds() >= 0)
    return R.Exchange->RetryAfterSeconds();
  if (const auto After = HeaderValue(R.Header, u"Retry-After")) {
    if (const auto Seconds = WholeNumber(After))
      return *Seconds;
    tm Date{};
    if (const char* End = ::strptime(After->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Date); End && !*End)
      return std::max(0LL, static_cast<long long>(::timegm(&Date)) - Now);
  }
  if (WholeNumber(HeaderValue(R.Header, u"X-RateLimit-Remaining")) == 0LL)
    if (const auto Reset = WholeNumber(HeaderValue(R.Header, u"X-RateLimit-Reset")))
      return std::max(0LL, *Reset - Now);
  return std::nullopt;
}

/// What went wrong, in one line.
std::string CauseOf(const TSendResult& R) {
  if (R.Raised)
    return R.Failure;
  if (R.StatusCode == 0) {
    std::string Lines;
    for (const auto& Line : R.Header)
      Lines += (Lines.empty() ? "" : " ") + kv::Utf16ToUtf8(Line);
    return Lines.empty() ? std::string("nothing was sent") : Lines;
  }
  return std::to_string(R.StatusCode) + " " + kv::Utf16ToUtf8(R.StatusText);
}

nlohmann::ordered_json ReplyOf(const TSendResult& R) {
  nlohmann::ordered_json Headers = nlohmann::ordered_json::array();
  for (const auto& Line : R.Header)
    Headers.push_back(kv::Utf16ToUtf8(Line));
  return {{"status", R.StatusCode},
          {"status_text", kv::Utf16ToUtf8(R.StatusText)},
          {"headers", std::move(Headers)},
          {"body", kv::Utf16ToUtf8(R.Content.Text())}};
}

template <class TComponent>
void SetCommonParts(TComponent& C, const TNotification& N, const std::u16string& Token,
                    const TTransportOptions& Transport) {
  ConnectComponent(C, N.ApiOrigin, N.CAFile, Transport);
  C.SetAccess_Token(Token);
  C.Text().SetText(kv::Utf8ToUtf16(N.Text));
  C.SetimageThumbnail(kv::Utf8ToUtf16(N.Thumbnail));
  C.SetimageFullsize(kv::Utf8ToUtf16(N.Fullsize));
  C.SetimageFile(kv::Utf8ToUtf16(N.ImageFile));
  C.SetstickerPackageId(N.StickerPackageId);
  C.SetstickerId(N.StickerId);
}

/// Sends a kept notification with Token: the same parameters, and for a push the same retry key;
/// through the run's proxy and within its time-out.
TSendResult SendKept(const TNotification& N, const std::u16string& Token,
                     const TTransportOptions& Transport) {
  TSendResult R;
  auto Report = [&R](kv::TObject*, int Code, const std::u16string& Text, kv::TStringList& H,
                     kv::TStringList& C) { R.TakeOutcome(Code, Text, H, C); };
  try {
    if (N.Service == NotifyService) {
      kv::TKavoLineNotify Notify;
      SetCommonParts(Notify, N, Token, Transport);
      Notify.SetOnAfterSendMessage(Report);
      Notify.SendMessage();
      R.Delivered = R.StatusCode >= 200 && R.StatusCode <= 299;
    } else {
      kv::TKavoLineMessaging Messaging;
      SetCommonParts(Messaging, N, Token, Transport);
      Messaging.SetTo(kv::Utf8ToUtf16(N.To));
      Messaging.SetRetryKey(kv::Utf8ToUtf16(N.RetryKey));
      Messaging.SetOnAfterSendMessage(Report);
      Messaging.SendMessage();
      R.Delivered = Messaging.Delivered();
    }
  } catch (const std::exception& E) {
    R.TakeFailure(E);
  }
  return R;
}

/// How one flush goes on after a notification: on to the next one, or stop with an exit status.
struct TStep {
  bool Stop = false;
  int Exit = ExitOk;
};

class TFlush {
public:
  TFlush(const TQueueOptions& O, TOutbox Outbox)
      : FOptions(O), FOutbox(std::move(Outbox)), FBudget(O.MaxWait) {}

  int Run() {
    if (FOutbox.Ids().empty()) {
      std::cout << "kvnotify: nothing waits in " << FOutbox.Dir().string() << '\n';
      return ExitOk;
    }
    FOutbox.MakeFolder();
    const TOutboxLock Lock(FOutbox);
    if (!Lock.Held()) {
      std::cout << "kvnotify: another flush is running; it sends what waits\n";
      return ExitOk;
    }
    const std::vector<std::string> Ids = FOutbox.Ids(); // read again: the other flush may have sent some
    for (size_t I = 0; I < Ids.size(); ++I) {
      FWaiting = Ids.size() - I;
      const TStep Step = FlushOne(Ids[I], I + 1 < Ids.size());
      if (Step.Stop)
        return Step.Exit;
    }
    return FAnyFailed ? ExitNotDelivered : ExitOk;
  }

private:
  TStep FlushOne(const std::string& Id, bool More) {
    if (FOutbox.IsFailed(Id)) { // a move to the failed folder that a crash cut short
      FOutbox.FinishMove(Id);
      return {};
    }
    TOutboxEntry E;
    try {
      E = FOutbox.Load(Id);
    } catch (const TOutboxError& Error) {
      std::cerr << "kvnotify: " << Error.what() << "; left where it is\n";
      FAnyFailed = true;
      return {};
    }
    const bool Notify = E.Notification.Service == NotifyService;
    const std::u16string Token = Notify ? NotifyToken(FOptions.TokenFile) : ChannelToken(FOptions.TokenFile);
    if (kv::IsBlank(Token))
      return Stop(ExitNotDelivered, std::string("no access token for the ") +
                                        (Notify ? "notify service" : "Messaging API") + ": nothing sent");
    for (;;) {
      const TSendResult R = SendKept(E.Notification, Token, FOptions.Transport);
      const TSendClass Kind = ClassifyFailure(R);
      if (Kind == TSendClass::ForGood)
        return MoveToFailed(Id, R);
      if (Kind == TSendClass::None) {
        FOutbox.Remove(Id);
        WriteText(STDOUT_FILENO, "kvnotify: sent " + Id + " (" + CauseOf(R) + ")\n");
        if (const auto Wait = WaitAsked(R); Wait && More && !Sleep(*Wait, "the rate limit is used up"))
          return Stop(ExitQueued, "the rate limit is used up for " + std::to_string(*Wait) + " s", 1);
        return {};
      }
      const auto Wait = WaitAsked(R);
      if (!Wait || !Sleep(*Wait, "the service asks to wait"))
        return Stop(ExitQueued, Id + " not sent: " + CauseOf(R));
    }
  }

  TStep MoveToFailed(const std::string& Id, const TSendResult& R) {
    FOutbox.MoveToFailed(Id, ReplyOf(R));
    FAnyFailed = true;
    PrintError(Id + " failed for good (" + CauseOf(R) + "): moved to " + FOutbox.FailedDir().string());
    if (R.StatusCode == 401) // the token's fault: the next ones would fail alike
      return Stop(ExitNotDelivered, "the service refused the token", 1);
    return {};
  }

  /// Waits Seconds when the budget allows it; false when it does not.
  bool Sleep(long long Seconds, const char* Why) {
    if (Seconds > FBudget)
      return false;
    std::cout << "kvnotify: " << Why << ": waiting " << Seconds << " s\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    FBudget -= Seconds;
    return true;
  }

  TStep Stop(int Exit, const std::string& Why, size_t Done = 0) {
    const size_t Left = FWaiting - Done;
    PrintError("flush stopped: " + Why + "; " + std::to_string(Left) +
               (Left == 1 ? " notification waits" : " notifications wait") + " in " + FOutbox.Dir().string());
    return {true, Exit};
  }

  const TQueueOptions& FOptions;
  TOutbox FOutbox;
  long long FBudget;
  size_t FWaiting = 0;
  bool FAnyFailed = false;
};

/// The first line of Text, at most Max characters.
std::string FirstLine(const std::string& Text, size_t Max = 60) {
  std::u16string Line = kv::Utf8ToUtf16(Text.substr(0, Text.find_first_of("\r\n")));
  if (Line.size() > Max)
    Line = Line.substr(0, kv::CutWithoutSplittingPair(Line, Max - 3)) + u"...";
  return kv::Utf16ToUtf8(Line);
}

int ListOrDrop(const TQueueOptions& O) {
  const TOutbox Outbox = OutboxOf(O.Outbox);
  if (!O.Drop) {
    for (const auto& Id : Outbox.Ids()) {
      const TOutboxEntry E = Outbox.Load(Id);
      WriteText(STDOUT_FILENO, Id + "  " + E.Queued + "  " + E.Notification.Service + "  " +
                                   FirstLine(E.Notification.Text) + '\n');
    }
    return ExitOk;
  }
  if (!Outbox.Ids().empty()) {
    const TOutboxLock Lock(Outbox);
    if (!Lock.Held()) {
      std::cerr << "kvnotify: a flush is running; try again when it has ended\n";
      return ExitQueued;
    }
    if (Outbox.Remove(*O.Drop)) {
      std::cout << "kvnotify: dropped " << *O.Drop << '\n';
      return ExitOk;
    }
  }
  std::cerr << "kvnotify: no notification " << *O.Drop << " waits in " << Outbox.Dir().string() << '\n';
  return ExitNotDelivered;
}

} // namespace

void TSendResult::TakeOutcome(int Code, const std::u16string& Text, const kv::TStringList& H,
                              const kv::TStringList& C) {
  StatusCode = Code;
  StatusText = Text;
  Header = H;
  Content = C;
}

void TSendResult::TakeFailure(const std::exception& E) {
  Raised = true;
  Failure = E.what();
  Exchange = kv::FindRESTFailure(E);
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    Failure += std::string(" (") + Cause.what() + ")";
  } catch (...) {
  }
}

TSendClass ClassifyFailure(const TSendResult& R) {
  if (R.Delivered)
    return TSendClass::None;
  // The components raise their fixed exception when the exchange fails, with the exchange's failure
  // as its cause: no connection, a time-out or a 5xx reply pass, a refused certificate or an
  // unreadable file does not. Anything else that raised says nothing against the notification.
  if (R.Raised)
    return !R.Exchange || R.Exchange->IsTemporary() ? TSendClass::Temporary : TSendClass::ForGood;
  if (R.StatusCode == 0) { // nothing was sent: offline, or the input was refused
    for (const auto& Line : R.Header)
      if (Line == kv::OfflineLine)
        return TSendClass::Temporary;
    return TSendClass::ForGood;
  }
  if (R.StatusCode == 408 || R.StatusCode == 429 || R.StatusCode >= 500)
    return TSendClass::Temporary;
  return TSendClass::ForGood;
}

int QueueIfTemporary(const TNotification& N, const TSendResult& R,
                     const std::optional<std::string>& OutboxDir, int Otherwise) {
  if (ClassifyFailure(R) != TSendClass::Temporary)
    return Otherwise;
  try {
    TNotification Kept = N;
    if (Kept.Service != NotifyService && Kept.RetryKey.empty())
      Kept.RetryKey = kv::Utf16ToUtf8(kv::NewRetryKey()); // nothing went out: the first key is ours
    const TOutbox Outbox = OutboxOf(OutboxDir);
    const std::string Id = Outbox.Add(Kept);
    PrintError("queued " + Id + " for kvnotify flush: " + CauseOf(R));
    return ExitQueued;
  } catch (const std::exception& E) {
    std::cerr << "kvnotify: the notification could not be queued: " << E.what() << '\n';
    return Otherwise;
  }
}

int RunQueueCommand(const TCliArguments& A) {
  const TQueueOptions O = QueueOptions(A);
  if (O.Drop && !TOutbox::IsId(*O.Drop))
    throw TUsageError{O.Command, "'" + *O.Drop + "' is not a notification's id (see kvnotify queue)"};
  if (O.Command == "flush")
    return TFlush(O, OutboxOf(O.Outbox)).Run();
  return ListOrDrop(O);
}

} // namespace kvcli
