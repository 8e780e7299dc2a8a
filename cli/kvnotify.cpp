// kvnotify: sends a notification or checks the access token from scripts and scheduled jobs.
#include "KV_LineNotify.h"
#include "KvCliCommon.h"
#include "KvCliHelp.h"
#include "KvConfig.h"
#include "KvIniFile.h"
#include "KvLocalInput.h"
#include "KvPushCommands.h"
#include "KvQueueCommands.h"
#include "KvTerminalText.h"
#include "KvText.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kvcli;

/// What send and status use of the command line.
struct TOptions {
  std::string Command;
  std::optional<std::string> TokenFile;
  std::optional<std::string> ApiOrigin;
  std::optional<std::string> CAFile;
  TTransportOptions Transport;
  std::string Thumbnail;
  std::string Fullsize;
  std::string ImageFile;
  int StickerPackageId = 0;
  int StickerId = 0;
  std::optional<std::string> Text;
  bool Queue = false;
  std::optional<std::string> Outbox;
};

TOptions NotifyOptions(const TCliArguments& A) {
  return {A.Command,   A.TokenFile,        A.ApiOrigin, A.CAFile, A.Transport, A.Thumbnail, A.Fullsize,
          A.ImageFile, A.StickerPackageId, A.StickerId, A.Text,   A.Queue,     A.Outbox};
}

// Files the user named are checked before anything is sent, so a FIFO or a directory is refused
// with a plain message instead of holding the run up or failing deep inside the exchange.
void CheckNamedFiles(const TOptions& O) {
  if (O.CAFile && !O.CAFile->empty())
    kvcli::CheckRegularFile("CA file", *O.CAFile);
  if (!kv::IsBlank(kv::Utf8ToUtf16(O.ImageFile)))
    kvcli::CheckRegularFileIfPresent("image file", O.ImageFile); // a missing one is left out
}

int Send(const TOptions& O) {
  TSendRequest R;
  kv::TNotification& N = R.Notification;
  N.Service = kv::TDeliveryService::Notify;
  N.ApiOrigin = kv::Utf8ToUtf16(O.ApiOrigin.value_or(""));
  N.CAFile = kv::Utf8ToUtf16(AbsolutePath(O.CAFile.value_or("")));
  N.Thumbnail = kv::Utf8ToUtf16(O.Thumbnail);
  N.Fullsize = kv::Utf8ToUtf16(O.Fullsize);
  N.ImageFile = kv::Utf8ToUtf16(O.ImageFile);
  N.StickerPackageId = O.StickerPackageId;
  N.StickerId = O.StickerId;
  R.Token = RequiredNotifyToken(O.TokenFile);
  N.Text = ReadMessageText(O.Text);
  R.Transport = O.Transport;
  R.Queue = O.Queue;
  R.Outbox = O.Outbox;
  return SendThroughDelivery(R);
}

int Run(const TOptions& O) {
  CheckNamedFiles(O);
  if (O.Command == "send")
    return Send(O);
  kv::TKavoLineNotify Notify;
  ConnectComponent(Notify, O.ApiOrigin, O.CAFile.value_or(""), O.Transport);
  Notify.SetAccess_Token(RequiredNotifyToken(O.TokenFile));
  int Status = 0;
  Notify.SetOnAfterValidateAccessToken([&Status](kv::TObject*, int StatusCode,
                                                 const std::u16string& StatusText, kv::TStringList& Header,
                                                 kv::TStringList& Content) {
    Status = StatusCode;
    PrintOutcome(StatusCode, StatusText, Header, Content);
  });
  try {
    Notify.ValidateAccessToken();
  } catch (const kv::Exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
  PrintWarning(*Notify.RestOperation().Response());
  return Status >= 200 && Status <= 299 ? ExitOk : ExitNotDelivered;
}

// An exception that escapes where none may (a destructor, a thread) would otherwise abort the process
// with a signal; the run ends with a message and the failure status instead.
[[noreturn]] void OnTerminate() {
  static const char Message[] = "kvnotify: internal failure\n";
  (void)!::write(STDERR_FILENO, Message, sizeof Message - 1);
  ::_exit(ExitFailed);
}

/// Runs the command the arguments name; their help and version first.
int RunCommand(const TCliArguments& A) {
  if (A.Help) {
    const TCommandDecl* C = A.Command.empty() ? nullptr : FindCommand(A.Command);
    std::cout << (C ? CommandHelp(*C) : OverviewHelp());
    return ExitOk;
  }
  if (A.Version) {
    std::cout << "kvnotify " << kv::ProgramVersion << '\n';
    return ExitOk;
  }
  StartTransportWatchdog(A.Transport);
  if (A.Command == "send" || A.Command == "status")
    return Run(NotifyOptions(A));
  if (A.Command == "push" || A.Command == "broadcast" || A.Command == "quota" || A.Command == "bot-info")
    return RunPushCommand(A);
  return RunQueueCommand(A);
}

} // namespace

int main(int Argc, char** Argv) {
  std::set_terminate(OnTerminate);
  // A reader that went away (kvnotify ... | head -1) must not end the run by a signal: the outcome
  // is the service's, told by the exit status, and output that cannot be written is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return RunCommand(ParseCommandLine(std::vector<std::string>(Argv + 1, Argv + Argc)));
  } catch (const TUsageError& E) {
    WriteText(STDERR_FILENO, UsageErrorText(E));
    return ExitUsage;
  } catch (const kvcli::TInputError& E) {
    PrintError(E.Message);
    return ExitUsage;
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    return ExitFailed;
  } catch (const std::exception& E) {
    PrintError(E.what());
    return ExitFailed;
  } catch (...) {
    PrintError("unexpected failure");
    return ExitFailed;
  }
}
