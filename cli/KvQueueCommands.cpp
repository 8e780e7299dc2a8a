#include "KvQueueCommands.h"

#include "KV_LineService.h"
#include "KvLocalInput.h"
#include "KvTerminalText.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kvcli {

const char* const QueueHelpText = R"(
The outbox: never lose a notification
  kvnotify [OPTIONS] send --queue ...   and   kvnotify [OPTIONS] push --queue ...
            send at once; when that fails for a temporary reason (no network, no connection, a
            time-out, 408, 429, a 5xx reply) the notification is kept in the outbox: "queued", the
            cause on stderr, exit 75, before --timeout runs out. A failure for good (400, 401, bad
            input) is reported as without --queue and not kept. When the outbox cannot keep it
            (unwritable, disk full), "not kept" and exit 74. A notification sent at once may
            overtake ones that wait.
  kvnotify [--outbox DIR] [--token-file PATH] [--max-wait SECONDS] [--proxy URL|direct]
           [--timeout SECONDS] flush
            sends what waits, oldest first, one at a time; consecutive ones to one origin share a
            connection. It stops at a temporary failure: that notification and all after it keep
            waiting, in order (exit 75). Retry-After and X-RateLimit-Remaining/-Reset are honoured:
            flush waits when the wait is short (in all at most --max-wait seconds, default 60; at
            least 1 s between two attempts at one notification, at most 3 attempts) and stops
            otherwise. A fault of the token or the set-up (401, 403, a proxy's 407, a TLS failure,
            an authority file or token that cannot be read) ends the flush and keeps everything
            (exit 1). Only a reply that refuses the notification itself (400 and the other 4xx)
            sets it aside, with the reply, in the folder "failed" beside the outbox (exit 1). A
            file that cannot be read is named and skipped. A second flush while one runs says so
            and exits 0.
  kvnotify [--outbox DIR] queue [--drop ID | --failed]
            lists what waits (id, time queued, service, first line of the text), or removes one;
            with --failed, what was set aside (id, time, service, the reply's status or the reason).
  kvnotify [--outbox DIR] requeue ID
            puts a notification that was set aside back into the outbox (a push gets a new retry key).

  The outbox is $XDG_STATE_HOME/kvnotify/outbox (~/.local/state/kvnotify/outbox), or --outbox DIR:
  one file per notification with every parameter but the token (an image file is copied in), mode
  0600 in a folder of mode 0700. Flush reads the tokens as send and push do (--token-file for both,
  else KV_LINE_NOTIFY_TOKEN or the token store, and KV_LINE_CHANNEL_TOKEN) and sends each
  notification to the origin it was queued for, through --proxy when given; --timeout ends the
  whole flush, its waits included (what was not sent keeps waiting). A flush killed at any moment
  loses nothing: a file goes only after the service's reply. A push keeps its X-Line-Retry-Key, so it
  is never delivered twice; the service forgets a key after 24 hours, so a push whose earlier attempt
  may have arrived and whose key is older is set aside rather than risk a second copy (requeue it to
  send it anyway). A notify notification has no such key: when a flush is killed between the reply
  and the removal of the file, that one notification is sent again by the next flush.
  Run flush from cron (*/5 * * * * kvnotify flush) or a systemd user timer (see the README).

  Exit status 75: the notification was queued (send, push) or notifications still wait (flush);
  74: it should have been queued but could not be.
)";

namespace {

constexpr int DefaultMaxWait = 60;

const char* const QueueUsageText =
    R"(usage: kvnotify [--outbox DIR] [--token-file PATH] [--max-wait SECONDS] [--proxy URL|direct]
                [--timeout SECONDS] flush
       kvnotify [--outbox DIR] queue [--drop ID | --failed]
       kvnotify [--outbox DIR] requeue ID
)";

struct TQueueOptions {
  std::string Command;
  std::optional<std::string> Outbox, TokenFile, Drop, Id;
  bool Failed = false;
  int MaxWait = DefaultMaxWait;
  TTransportOptions Transport; ///< for every notification flush sends
};

/// The options of these commands that take a value, and the global ones of the other commands
/// (so that the command word is found behind them).
bool TakesValue(std::string_view Option) {
  for (const char* Name : {"--outbox", "--token-file", "--max-wait", "--drop", "--api-origin", "--ca-file"})
    if (Option == Name)
      return true;
  return IsTransportOption(Option);
}

int ParseMaxWait(const std::string& S) {
  if (!S.empty() && S.size() <= 4 &&
      std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return std::stoi(S);
  throw TUsageError{"--max-wait takes a whole number of seconds from 0 to 9999, got '" + S + "'"};
}

void SetQueueOption(TQueueOptions& O, const std::string& A, const std::string& V) {
  if (A == "--outbox")
    O.Outbox = V;
  else if (A == "--token-file")
    O.TokenFile = V;
  else if (A == "--max-wait")
    O.MaxWait = ParseMaxWait(V);
  else if (IsTransportOption(A))
    SetTransportOption(O.Transport, A, V);
  else
    O.Drop = V;
}

void CheckQueueOptions(const TQueueOptions& O) {
  if ((O.Drop || O.Failed) && O.Command != "queue")
    throw TUsageError{std::string(O.Drop ? "--drop" : "--failed") + " is for the queue command"};
  if (O.Drop && O.Failed)
    throw TUsageError{"--drop and --failed do not go together"};
  if (O.Command == "requeue" && !O.Id)
    throw TUsageError{
        "requeue needs the id of a notification that was set aside (see kvnotify queue --failed)"};
  for (const auto& Id : {O.Drop, O.Id})
    if (Id && !kv::TOutbox::IsId(*Id))
      throw TUsageError{"'" + *Id + "' is not a notification's id (see kvnotify queue)"};
}

TQueueOptions ParseQueueArguments(int Argc, char** Argv) {
  TQueueOptions O;
  const std::vector<std::string> Args(Argv + 1, Argv + Argc);
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A == "--failed") {
      O.Failed = true;
    } else if (A.size() > 1 && A[0] == '-') {
      if (A == "--api-origin" || A == "--ca-file")
        throw TUsageError{A + " is not for " + O.Command +
                          ": each notification goes where it was queued for"};
      if (!TakesValue(A))
        throw TUsageError{"unknown option " + A};
      if (I + 1 >= Args.size())
        throw TUsageError{A + " needs a value"};
      SetQueueOption(O, A, Args[++I]);
    } else if (O.Command.empty()) {
      O.Command = A;
    } else if (O.Command == "requeue" && !O.Id) {
      O.Id = A;
    } else {
      throw TUsageError{"unexpected argument '" + A + "'"};
    }
  }
  CheckQueueOptions(O);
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
  switch (E.Outcome) {
  case kv::TDeliveryOutcome::Delivered:
    std::cout << ForOutput(STDOUT_FILENO, "kvnotify: sent " + E.Id + " (" + Text8(E.Cause) + ")") << '\n';
    break;
  case kv::TDeliveryOutcome::SetAside:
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
    std::cout << "kvnotify: " << Text8(E.Cause) << ": waiting " << E.WaitSeconds << " s\n" << std::flush;
    break;
  }
}

int ExitOfFlush(const kv::TFlushResult& R, const kv::TOutbox& Outbox) {
  switch (R.Stop) {
  case kv::TFlushStop::Nothing:
    std::cout << "kvnotify: nothing waits in " << Outbox.Dir().string() << '\n';
    return ExitOk;
  case kv::TFlushStop::Busy:
    std::cout << "kvnotify: another flush is running; it sends what waits\n";
    return ExitOk;
  case kv::TFlushStop::None:
    return R.SetAside + R.Unreadable > 0 ? ExitNotDelivered : ExitOk;
  case kv::TFlushStop::Temporary:
  case kv::TFlushStop::SetupFault:
    break;
  }
  PrintError("flush stopped: " + Text8(R.Why) + "; " + std::to_string(R.Waiting) +
             (R.Waiting == 1 ? " notification waits" : " notifications wait") + " in " +
             Outbox.Dir().string());
  return R.Stop == kv::TFlushStop::Temporary ? ExitQueued : ExitNotDelivered;
}

/// A token that cannot be read ends the flush with its cause, as any fault of the set-up does.
std::u16string FlushToken(kv::TDeliveryService Service, const std::optional<std::string>& TokenFile) {
  try {
    return Service == kv::TDeliveryService::Notify ? NotifyToken(TokenFile) : ChannelToken(TokenFile);
  } catch (const TInputError& E) {
    throw kv::Exception(kv::Utf8ToUtf16(E.Message));
  }
}

int Flush(const TQueueOptions& O) {
  kv::TOutbox Outbox = OutboxOf(O.Outbox);
  Outbox.SetOnEvent([&Outbox](const kv::TDeliveryEvent& E) { PrintEvent(E, Outbox); });
  const auto Tokens = [&O](kv::TDeliveryService S) { return FlushToken(S, O.TokenFile); };
  return ExitOfFlush(Outbox.Flush(Tokens, SettingsOf(O.Transport, O.MaxWait)), Outbox);
}

/// The first line of Text, control characters shown as "?", at most Max characters.
std::string FirstLine(const std::u16string& Text, size_t Max = 60) {
  std::u16string Line = Text.substr(0, Text.find_first_of(u"\r\n"));
  for (auto& C : Line)
    if (C < 0x20 || C == 0x7F || (C >= 0x80 && C < 0xA0))
      C = u'?';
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
    if (!E.Problem.empty()) {
      std::cout << E.Id << "  " << E.Queued << "  ?  (cannot be read)\n";
      PrintError(E.Id + " cannot be read: " + Text8(E.Problem));
      std::cerr << "hint: when it cannot be mended, drop it with kvnotify queue --drop " << E.Id << '\n';
      continue;
    }
    std::string Line =
        E.Id + "  " + (SetAside ? E.SetAsideAt : E.Queued) + "  " + ServiceName(E.Notification.Service);
    if (SetAside)
      Line += "  " + FirstLine(E.Reason.empty() ? u"-" : E.Reason, 100);
    std::cout << ForOutput(STDOUT_FILENO, Line + "  " + FirstLine(E.Notification.Text)) << '\n';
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
  try {
    if (O.Command == "requeue")
      return Requeue(Outbox, *O.Id);
    if (O.Drop)
      return Drop(Outbox, *O.Drop);
    return List(O.Failed ? Outbox.SetAside() : Outbox.Waiting(), O.Failed);
  } catch (const kv::TOutboxBusy& E) {
    PrintError(E.what());
    return ExitQueued;
  }
}

void PrintAttempt(const kv::TAttempt& A, const TSendRequest& R) {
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
    if (R.IsPush && A.StatusCode == 409 && A.Verdict == kv::TVerdict::Delivered)
      std::cerr << "kvnotify: an earlier attempt had already been accepted: delivered\n";
  }
  if (A.RetryInSeconds >= 0)
    std::cerr << "kvnotify: trying again in " << A.RetryInSeconds << " s"
              << (R.IsPush ? " with the same retry key" : "") << " (" << A.Number << " of " << R.Retries
              << ")\n";
}

int ExitOfSend(const kv::TSendResult& S, const kv::TOutbox* Outbox) {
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

int SendThroughDelivery(const TSendRequest& R) {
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
  kv::TSendResult S = Sender.Send(R.Notification, R.Token, SettingsOf(R.Transport, DefaultMaxWait), R.Retries,
                                  Outbox ? &*Outbox : nullptr);
  if (R.Queue && !Outbox && S.Verdict == kv::TVerdict::Temporary)
    S.NotKept = NoOutbox;
  return ExitOfSend(S, Outbox ? &*Outbox : nullptr);
}

bool IsQueueCommand(int Argc, char** Argv) {
  for (int I = 1; I < Argc; ++I) {
    const std::string_view A = Argv[I];
    if (A == "--help" || A == "-h" || A == "--")
      return false;
    if (A.size() > 1 && A[0] == '-')
      I += TakesValue(A) ? 1 : 0;
    else
      return A == "flush" || A == "queue" || A == "requeue";
  }
  return false;
}

int RunQueueCommand(int Argc, char** Argv) {
  try {
    const TQueueOptions O = ParseQueueArguments(Argc, Argv);
    StartTransportWatchdog(O.Transport);
    return O.Command == "flush" ? Flush(O) : RunOutboxCommand(O);
  } catch (const TUsageError& E) {
    std::cerr << "kvnotify: " << E.Message << '\n' << QueueUsageText << "Try 'kvnotify --help' for more.\n";
    return ExitUsage;
  } catch (const std::exception& E) {
    PrintError(E.what());
    return ExitFailed;
  }
}

} // namespace kvcli
