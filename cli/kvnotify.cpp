// kvnotify: sends a notification or checks the access token from scripts and scheduled jobs.
#include "KV_LineNotify.h"
#include "KvCliCommon.h"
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

const char* const UsageText = R"(usage: kvnotify [OPTIONS] send [SEND OPTIONS] [TEXT]
       kvnotify [OPTIONS] status
       kvnotify [OPTIONS] flush | queue [--drop ID | --failed] | requeue ID
       kvnotify --help | --version
)";

const char* const HelpText = R"(
Sends a notification to LINE Notify (or a compatible relay), or asks it whether the access token is
valid, and prints the reply: the status line, the reply's header lines, an empty line, the body.

Commands:
  send      sends TEXT; without TEXT, or when TEXT is "-", the text is read from standard input
            (its trailing line breaks are dropped). Messages longer than 1000 characters are cut.
  status    asks the service whether the token is valid.

Send options:
  --thumbnail URL         address of a preview image
  --fullsize URL          address of the full-size image
  --image-file PATH       an image file (jpeg or png) to upload; a missing file is left out
  --sticker PACKAGE ID    a sticker, by package number and sticker number
  --queue                 keep the notification in the outbox when it fails for a temporary reason

Options:
  --token-file PATH       read the access token from PATH (surrounding blanks removed)
  --api-origin URL        the API origin (default: the built-in LINE Notify origin)
  --ca-file PATH          trust this extra certificate authority file (PEM) as well
  --proxy URL|direct      send through this proxy, or with "direct" through none, instead of the
                          system's proxy settings (desktop, configuration script, https_proxy...);
                          for every command, flush included
  --timeout SECONDS       end the whole run of any command after SECONDS (a whole number), whatever
                          it waits for, with "kvnotify: timed out after SECONDS s" and exit status
                          2; each exchange is bounded to end sooner, with its cause
  --outbox DIR            the outbox of --queue, flush and queue (see below)
  --help                  show this text
  --version               show the version

The access token comes from --token-file, else the environment variable KV_LINE_NOTIFY_TOKEN, else the
desktop program's token store Kv1.cfg: beside this executable when a store is there or that folder is
writable (an unpacked archive), otherwise in $XDG_CONFIG_HOME/KvLineNotify (~/.config/KvLineNotify).
It is never taken from an argument value, since other users can read a process's arguments.

Files named by --token-file, --image-file and --ca-file must be regular files: a directory, FIFO or
device is refused before anything is sent. A token file over 64 KiB and a message on standard input
over 1 MiB are refused; a token store over 1 MiB is not read.

On a terminal, control characters in what the server sent (other than tab and line feed) are shown as
\xHH, their code in hexadecimal (ESC as \x1b), and never reach the terminal raw. When standard output or
standard error is not a terminal, the reply is written byte for byte as received.

Exit status:
  0   the service answered with a 2xx status (when only the reply's body broke, "kvnotify: warning:"
      on stderr says how)
  1   it answered with another status, or nothing was sent (status 0 and the reason)
  2   the exchange failed (no connection, TLS failure, time-out, a 5xx reply), or the run failed
      otherwise; the message is on stderr, then a "cause:" line saying what went wrong and, where
      one helps, a "hint:" line
  64  usage error, or a file or input refused as described above; nothing was sent
)";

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
  bool Help = false;
  bool Queue = false;
  std::optional<std::string> Outbox;
  bool Version = false;
};

TOptions ParseArguments(int Argc, char** Argv) {
  TOptions O;
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  bool OptionsEnded = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    auto Value = [&](const char* Name) -> std::string {
      if (I + 1 >= Args.size())
        throw TUsageError{std::string(Name) + " needs a value"};
      return Args[++I];
    };
    if (!OptionsEnded && A == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && (A == "--help" || A == "-h")) {
      O.Help = true;
    } else if (!OptionsEnded && A == "--version") {
      O.Version = true;
    } else if (!OptionsEnded && A == "--token-file") {
      O.TokenFile = Value("--token-file");
    } else if (!OptionsEnded && A == "--api-origin") {
      O.ApiOrigin = Value("--api-origin");
    } else if (!OptionsEnded && A == "--ca-file") {
      O.CAFile = Value("--ca-file");
    } else if (!OptionsEnded && IsTransportOption(A)) {
      SetTransportOption(O.Transport, A, Value(A.c_str()));
    } else if (!OptionsEnded && A == "--queue") {
      O.Queue = true;
    } else if (!OptionsEnded && A == "--outbox") {
      O.Outbox = Value("--outbox");
    } else if (!OptionsEnded && A == "--thumbnail") {
      O.Thumbnail = Value("--thumbnail");
    } else if (!OptionsEnded && A == "--fullsize") {
      O.Fullsize = Value("--fullsize");
    } else if (!OptionsEnded && A == "--image-file") {
      O.ImageFile = Value("--image-file");
    } else if (!OptionsEnded && A == "--sticker") {
      O.StickerPackageId = ParseStickerNumber(Value("--sticker"));
      O.StickerId = ParseStickerNumber(Value("--sticker"));
    } else if (!OptionsEnded && A.size() > 1 && A[0] == '-' && A != "-") {
      throw TUsageError{"unknown option " + A};
    } else if (O.Command.empty()) {
      O.Command = A;
    } else if (O.Command == "send" && !O.Text) {
      O.Text = A;
    } else {
      throw TUsageError{"unexpected argument '" + A + "'"};
    }
  }
  if (O.Help || O.Version)
    return O;
  if (O.Command != "send" && O.Command != "status")
    throw TUsageError{O.Command.empty() ? "a command is needed" : "unknown command '" + O.Command + "'"};
  if (O.Command == "status" && (!O.Thumbnail.empty() || !O.Fullsize.empty() || !O.ImageFile.empty() ||
                                O.StickerPackageId || O.StickerId || O.Queue))
    throw TUsageError{"send options are for the send command"};
  return O;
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
  R.Token = NotifyToken(O.TokenFile);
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
  Notify.SetAccess_Token(NotifyToken(O.TokenFile));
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

} // namespace

int main(int Argc, char** Argv) {
  std::set_terminate(OnTerminate);
  // A reader that went away (kvnotify ... | head -1) must not end the run by a signal: the outcome
  // is the service's, told by the exit status, and output that cannot be written is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (IsPushCommand(Argc, Argv))
      return RunPushCommand(Argc, Argv);
    if (IsQueueCommand(Argc, Argv))
      return RunQueueCommand(Argc, Argv);
    const TOptions O = ParseArguments(Argc, Argv);
    if (O.Help) {
      std::cout << UsageText << HelpText << PushHelpText << QueueHelpText;
      return ExitOk;
    }
    if (O.Version) {
      std::cout << "kvnotify " << kv::ProgramVersion << '\n';
      return ExitOk;
    }
    StartTransportWatchdog(O.Transport);
    return Run(O);
  } catch (const TUsageError& E) {
    std::cerr << "kvnotify: " << E.Message << '\n' << UsageText << "Try 'kvnotify --help' for more.\n";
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
