/*
 * Sends notifications through the delivery engine and manages the ones it kept.
 * SendThroughDelivery splits a notification into requests, sends them in turn and merges their
 * results into one exit status. RunQueueCommand serves the kept ones: Flush sends what waits and
 * reports through events, while RunOutboxCommand lists, drops or requeues. Settings and deadline
 * come from SettingsOf on both paths, and the engine's results become exit statuses here.
 */
#include "KvQueueCommands.h"

#include "KV_LineService.h"
#include "KvLocalInput.h"
#include "KvMessagingCommands.h"
#include "KvTerminalText.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kvcli {

namespace {

// In seconds. A direct send always uses this value, while flush takes its own from the arguments.
constexpr int DefaultMaxWait = 60;

struct TQueueOptions {
  std::string Command;
  std::optional<std::string> Outbox, TokenFile, Drop, Id;
  bool Failed = false;
  int MaxWait = DefaultMaxWait;
  TTransportOptions Transport; ///< for every notification flush sends
};

TQueueOptions QueueOptions(const TCliArguments& A) {
  TQueueOptions O;
  O.Command = A.Command;
  O.Outbox = A.Outbox;
  O.TokenFile = A.TokenFile;
  O.Drop = A.Drop;
  // Filled in for requeue alone, the one command that dereferences it.
  if (A.Command == "requeue")
    O.Id = A.Id;
  O.Failed = A.Failed;
  O.MaxWait = A.MaxWait;
  O.Transport = A.Transport;
  return O;
}

kv::TOutbox OutboxOf(const std::optional<std::string>& Dir) {
  return kv::TOutbox(Dir ? std::filesystem::path(*Dir) : kv::TOutbox::DefaultDir());
}

std::string Text8(const std::u16string& S) {
  return kv::Utf16ToUtf8(S);
}

/// The run's deadline: when --timeout runs out.
std::optional<std::chrono::steady_clock::time_point> Deadline(const TTransportOptions& T) {
  if (!T.Timeout)
    return std::nullopt;
  // Counted from RunStart() and not from now, so requests sent one after another share a single
  // allowance of --timeout seconds.
  return RunStart() + std::chrono::seconds(*T.Timeout);
}

kv::TDeliverySettings SettingsOf(const TTransportOptions& T, int MaxWait) {
  kv::TDeliverySettings S;
  if (T.Proxy)
    S.ProxyServer = kv::Utf8ToUtf16(*T.Proxy);
  S.Deadline = Deadline(T);
  S.MaxWaitSeconds = MaxWait;
  return S;
}

void PrintEvent(const kv::TDeliveryEvent& E, const kv::TOutbox& Outbox) {
  // Progress goes to standard output; what needs the user's attention goes through PrintError.
  switch (E.Outcome) {
  case kv::TDeliveryOutcome::Delivered:
    WriteText(STDOUT_FILENO, "kvnotify: sent " + E.Id + " (" + Text8(E.Cause) + ")\n");
    break;
  case kv::TDeliveryOutcome::SetAside:
    // A StatusCode of 0 means there is no status to blame, so the text says "set aside" instead of
    // "failed for good".
    PrintError(
        E.Id +
        (E.StatusCode ? " failed for good (" + Text8(E.Cause) + ")" : " set aside: " + Text8(E.Cause)) +
        "; moved to " + Outbox.FailedDir().string() + " (see kvnotify queue --failed)");
    break;
  case kv::TDeliveryOutcome::Unreadable:
    PrintError(E.Id + " cannot be read: " + Text8(E.Cause) + "; left where it is");
    std::cerr << "hint: when it cannot be mended, drop it with kvnotify queue --drop " << E.Id << '\n';
    break;
  case kv::TDeliveryOutcome::Waiting:
    WriteText(STDOUT_FILENO,
              "kvnotify: " + Text8(E.Cause) + ": waiting " + std::to_string(E.WaitSeconds) + " s\n");
    std::cout.flush();
    break;
  }
}

int ExitOfFlush(const kv::TFlushResult& R, const kv::TOutbox& Outbox) {
  // An empty outbox and a flush already running both count as success, so a scheduled flush does
  // not raise an alarm over them.
  switch (R.Stop) {
  case kv::TFlushStop::Nothing:
    std::cout << "kvnotify: nothing waits in " << Outbox.Dir().string() << '\n';
    return ExitOk;
  case kv::TFlushStop::Busy:
    std::cout << "kvnotify: another flush is running; it sends what waits\n";
    return ExitOk;
  case kv::TFlushStop::None:
    // The flush went through to its end, yet one notification set aside or unreadable is enough
    // for ExitNotDelivered.
    return R.SetAside + R.Unreadable > 0 ? ExitNotDelivered : ExitOk;
  case kv::TFlushStop::Temporary:
  case kv::TFlushStop::SetupFault:
    break;
  }
  PrintError("flush stopped: " + Text8(R.Why) + "; " + std::to_string(R.Waiting) +
             (R.Waiting == 1 ? " notification waits" : " notifications wait") + " in " +
             Outbox.Dir().string());
  // After a temporary fault a later flush may succeed, hence ExitQueued; a fault of the set-up has
  // to be mended first.
  return R.Stop == kv::TFlushStop::Temporary ? ExitQueued : ExitNotDelivered;
}

/// A token that cannot be read ends the flush with its cause, as any fault of the set-up does.
std::u16string FlushToken(kv::TDeliveryService Service, const std::optional<std::string>& TokenFile) {
  try {
    return Service == kv::TDeliveryService::Notify ? NotifyToken(TokenFile) : ChannelToken(TokenFile);
  } catch (const TInputError& E) {
    // This runs as a callback inside Outbox.Flush, so the input error is turned into the engine's
    // own exception type.
    throw kv::Exception(kv::Utf8ToUtf16(E.Message));
  }
}

int Flush(const TQueueOptions& O) {
  kv::TOutbox Outbox = OutboxOf(O.Outbox);
  // The handler refers to the local Outbox, which outlives the Flush call below.
  Outbox.SetOnEvent([&Outbox](const kv::TDeliveryEvent& E) { PrintEvent(E, Outbox); });
  // Handing over a function leaves it to Flush to ask for a token by service, so nothing is read
  // before that.
  const auto Tokens = [&O](kv::TDeliveryService S) { return FlushToken(S, O.TokenFile); };
  return ExitOfFlush(Outbox.Flush(Tokens, SettingsOf(O.Transport, O.MaxWait)), Outbox);
}

/// The first line of Text, at most Max characters.
std::string FirstLine(const std::u16string& Text, size_t Max = 60) {
  std::u16string Line = Text.substr(0, Text.find_first_of(u"\r\n"));
  // Max counts UTF-16 units, dots included: 80 units with a Max of 60 are cut at 57, or just
  // before if that would split a pair, and then get "...". Max must be at least 3, or the
  // subtraction wraps around.
  if (Line.size() > Max)
    Line = Line.substr(0, kv::CutWithoutSplittingPair(Line, Max - 3)) + u"...";
  return kv::Utf16ToUtf8(Line);
}

const char* ServiceName(kv::TDeliveryService S) {
  return S == kv::TDeliveryService::Notify ? "notify" : "messaging";
}

/// One line per notification; an unreadable one named, with a hint, without hiding the rest.
int List(const std::vector<kv::TOutboxEntry>& Entries, bool SetAside) {
  for (const auto& E : Entries) {
    // An entry with a Problem has no notification worth reading, so only its id and time are
    // printed. The listing still ends with ExitOk.
    if (!E.Problem.empty()) {
      WriteText(STDOUT_FILENO, E.Id + "  " + E.Queued + "  ?  (cannot be read)\n");
      PrintError(E.Id + " cannot be read: " + Text8(E.Problem));
      std::cerr << "hint: when it cannot be mended, drop it with kvnotify queue --drop " << E.Id << '\n';
      continue;
    }
    std::string Line =
        E.Id + "  " + (SetAside ? E.SetAsideAt : E.Queued) + "  " + ServiceName(E.Notification.Service);
    // The "-" holds the column when no reason was recorded.
    if (SetAside)
      Line += "  " + FirstLine(E.Reason.empty() ? u"-" : E.Reason, 100);
    WriteText(STDOUT_FILENO, Line + "  " + FirstLine(E.Notification.Text) + '\n');
  }
  return ExitOk;
}

int Drop(const kv::TOutbox& Outbox, const std::string& Id) {
  if (Outbox.Drop(Id)) {
    std::cout << "kvnotify: dropped " << Id << '\n';
    return ExitOk;
  }
  PrintError("no notification " + Id + " waits in " + Outbox.Dir().string());
  return ExitNotDelivered;
}

int Requeue(const kv::TOutbox& Outbox, const std::string& Id) {
  if (Outbox.Requeue(Id)) {
    std::cout << "kvnotify: " << Id << " waits again in " << Outbox.Dir().string() << '\n';
    return ExitOk;
  }
  PrintError("no notification " + Id + " was set aside in " + Outbox.FailedDir().string());
  return ExitNotDelivered;
}

int RunOutboxCommand(const TQueueOptions& O) {
  const kv::TOutbox Outbox = OutboxOf(O.Outbox);
  // A busy outbox is the one error handled here, with ExitQueued since trying again later may
  // work; others pass to the caller.
  try {
    if (O.Command == "requeue")
      return Requeue(Outbox, *O.Id);
    // A drop wins over a listing, so --failed has no effect beside it.
    if (O.Drop)
      return Drop(Outbox, *O.Drop);
    return List(O.Failed ? Outbox.SetAside() : Outbox.Waiting(), O.Failed);
  } catch (const kv::TOutboxBusy& E) {
    PrintError(E.what());
    return ExitQueued;
  }
}

void PrintAttempt(const kv::TAttempt& A, const TSendRequest& R) {
  // An attempt has either a Failure or a reply. Rethrowing is the way to reach the exception held
  // in the pointer.
  if (A.Failure) {
    try {
      std::rethrow_exception(A.Failure);
    } catch (const std::exception& E) {
      PrintFailure(E);
    }
  } else {
    PrintOutcome(A.StatusCode, A.StatusText, A.Header, A.Content);
    if (!A.Warning.empty())
      PrintError("warning: " + Text8(A.Warning));
    if (R.IsPush)
      PrintRefusedOutcome(A.StatusCode, A.StatusText, A.Header, A.Content);
    // 409 is the service's answer to a retry key it has already accepted, so with this verdict it
    // means success and needs explaining.
    if (R.IsPush && A.StatusCode == 409 && A.Verdict == kv::TVerdict::Delivered)
      std::cerr << "kvnotify: an earlier attempt had already been accepted: delivered\n";
  }
  // A negative value means no further try; 0 means one without delay. After the first attempt with
  // three retries allowed, the line ends in "(1 of 3)".
  if (A.RetryInSeconds >= 0)
    std::cerr << "kvnotify: trying again in " << A.RetryInSeconds << " s"
              << (R.IsPush ? " with the same retry key" : "") << " (" << A.Number << " of " << R.Retries
              << ")\n";
}

int ExitOfSend(const kv::TSendResult& S, const kv::TOutbox* Outbox) {
  // Being kept comes before the verdict: a temporary failure that was queued gives ExitQueued. A
  // KeptId requires a non-null Outbox, which holds because Send can keep something only in the
  // outbox it was given.
  if (!S.KeptId.empty()) {
    PrintError("queued " + S.KeptId + " in " + Outbox->Dir().string() +
               " for kvnotify flush: " + Text8(S.Cause));
    return ExitQueued;
  }
  if (!S.NotKept.empty()) {
    PrintError("the notification was not kept: " + Text8(S.NotKept));
    return ExitNotKept;
  }
  if (S.Verdict == kv::TVerdict::Delivered)
    return ExitOk;
  return S.Failed ? ExitFailed : ExitNotDelivered;
}

} // namespace

namespace {

/// Of two exit statuses of a send's parts, the one a script most needs to hear: a notification that
/// could not be kept, then a failure, a refusal, one kept for later, and last a delivery.
int WorseExit(int A, int B) {
  constexpr int Order[] = {ExitNotKept, ExitFailed, ExitNotDelivered, ExitQueued, ExitOk};
  // The first status in the list that either side has wins: ExitQueued with ExitNotDelivered gives
  // ExitNotDelivered. Starting from ExitOk therefore hides nothing.
  for (const int Exit : Order)
    if (A == Exit || B == Exit)
      return Exit;
  // Reached only when neither status is in the list.
  return std::max(A, B);
}

/// "kvnotify: request 2 of 3: multicast to 100 recipients", before each part of a push to many.
void PrintPart(const kv::TNotification& Part, size_t Index, size_t Count) {
  const size_t To = Part.To.size();
  std::cerr << "kvnotify: request " << Index + 1 << " of " << Count << ": "
            << (To > 1 ? "multicast to " + std::to_string(To) + " recipients" : std::string("push")) << '\n';
}

} // namespace

int SendThroughDelivery(const TSendRequest& R) {
  // Stays empty without --queue, or when no folder can be determined; Send then gets a null
  // pointer and keeps nothing.
  std::optional<kv::TOutbox> Outbox;
  std::u16string NoOutbox;
  if (R.Queue) {
    try {
      Outbox.emplace(OutboxOf(R.Outbox));
    } catch (const kv::TOutboxError& E) {
      NoOutbox = E.Message(); // no place to keep it: said only if it needs keeping
    }
  }
  kv::TSender Sender;
  Sender.SetOnAttempt([&R](const kv::TAttempt& A) { PrintAttempt(A, R); });
  // A push to many goes as the service takes it, one request at a time, each with its own retry key
  // and, when it fails for a temporary reason, kept on its own.
  const std::vector<kv::TNotification> Parts = kv::SplitByRequest(R.Notification);
  int Exit = ExitOk;
  for (size_t I = 0; I < Parts.size(); ++I) {
    if (Parts.size() > 1)
      PrintPart(Parts[I], I, Parts.size());
    kv::TSendResult S = Sender.Send(Parts[I], R.Token, SettingsOf(R.Transport, DefaultMaxWait), R.Retries,
                                    Outbox ? &*Outbox : nullptr);
    // Send had no outbox to report on, so the reason saved above is filled in here, and ExitOfSend
    // then returns ExitNotKept.
    if (R.Queue && !Outbox && S.Verdict == kv::TVerdict::Temporary)
      S.NotKept = NoOutbox;
    Exit = WorseExit(Exit, ExitOfSend(S, Outbox ? &*Outbox : nullptr));
    // With three parts and a fault in the first, 3 - 0 - 1 = 2 are reported as not sent. Other
    // failures do not stop the loop, since the next request may still succeed.
    if (S.Verdict == kv::TVerdict::SetupFault && I + 1 < Parts.size()) {
      // The token or the set-up would fail the others as well.
      PrintError("the other " + std::to_string(Parts.size() - I - 1) + " requests were not sent");
      break;
    }
  }
  return Exit;
}

int RunQueueCommand(const TCliArguments& A) {
  const TQueueOptions O = QueueOptions(A);
  return O.Command == "flush" ? Flush(O) : RunOutboxCommand(O);
}

} // namespace kvcli
