#include "KvPushCommands.h"

#include "KV_LineMessaging.h"
#include "KvCliCommon.h"
#include "KvTerminalText.h"
#include "KvQueueCommands.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvcli {

const char* const PushHelpText = R"(
LINE Notify closed in 2025. Without a compatible relay (--api-origin), send through LINE's Messaging API:
  kvnotify [OPTIONS] push --to ID [--thumbnail URL --fullsize URL] [--sticker PACKAGE ID] [TEXT]
  kvnotify [OPTIONS] bot-info

  push      pushes TEXT (or standard input, as for send) to the user, group or room ID, with an image
            by https address and a sticker when given. Texts longer than 5000 characters are cut.
            A failure that may pass (no connection, a time-out, 408, 429, a 5xx) is tried again
            (--retries, default 2) with the same X-Line-Retry-Key, after a pause that grows by a second
            each time or is what Retry-After asks, so the message arrives at most once; a 409 on such
            a retry means it had arrived: exit 0. A refused certificate or a local error is not
            tried again.
  bot-info  asks the Messaging API about the channel's bot (its name and user ID).

Push options:
  --to ID                 the recipient: a user, group or room ID (needed)
  --thumbnail URL         https address of the preview image (with --fullsize)
  --fullsize URL          https address of the image (with --thumbnail)
  --sticker PACKAGE ID    a sticker, by package number and sticker number
  --retries N             how often a failed exchange is tried again, 0 to 9 (default 2)
  --queue                 then keep the notification in the outbox when it failed for a temporary
                          reason (see below); it keeps its X-Line-Retry-Key

  The channel access token comes from --token-file, else the environment variable
  KV_LINE_CHANNEL_TOKEN; never from an argument. --api-origin defaults to the Messaging API's origin.
  --proxy and --timeout serve as for send; --timeout bounds the retries and their pauses as well.
)";

namespace {

const char* const PushUsageText =
    R"(usage: kvnotify [OPTIONS] push --to ID [--thumbnail URL --fullsize URL] [--sticker PACKAGE ID] [TEXT]
       kvnotify [OPTIONS] bot-info
)";

struct TPushOptions {
  std::string Command;
  std::optional<std::string> TokenFile, ApiOrigin, CAFile;
  std::string To, Thumbnail, Fullsize, ImageFile;
  int StickerPackageId = 0;
  int StickerId = 0;
  int Retries = 2;
  std::optional<std::string> Text;
  bool Queue = false;
  std::optional<std::string> Outbox;
  TTransportOptions Transport;
};

/// How many values an option of these commands takes; -1 for one it does not know.
int ValueCount(const std::string& Option) {
  for (const char* Name : {"--token-file", "--api-origin", "--ca-file", "--to", "--thumbnail", "--fullsize",
                           "--image-file", "--retries", "--outbox"})
    if (Option == Name)
      return 1;
  if (IsTransportOption(Option))
    return 1;
  if (Option == "--queue")
    return 0;
  return Option == "--sticker" ? 2 : -1;
}

int ParseRetries(const std::string& S) {
  if (S.size() == 1 && S[0] >= '0' && S[0] <= '9')
    return S[0] - '0';
  throw TUsageError{"--retries takes a whole number from 0 to 9, got '" + S + "'"};
}

void SetOption(TPushOptions& O, const std::string& Name, const std::vector<std::string>& V) {
  if (Name == "--token-file")
    O.TokenFile = V[0];
  else if (Name == "--api-origin")
    O.ApiOrigin = V[0];
  else if (Name == "--ca-file")
    O.CAFile = V[0];
  else if (Name == "--to")
    O.To = V[0];
  else if (Name == "--thumbnail")
    O.Thumbnail = V[0];
  else if (Name == "--fullsize")
    O.Fullsize = V[0];
  else if (Name == "--image-file")
    O.ImageFile = V[0];
  else if (Name == "--queue")
    O.Queue = true;
  else if (Name == "--outbox")
    O.Outbox = V[0];
  else if (Name == "--retries")
    O.Retries = ParseRetries(V[0]);
  else if (IsTransportOption(Name))
    SetTransportOption(O.Transport, Name, V[0]);
  else if (Name == "--sticker") {
    O.StickerPackageId = ParseStickerNumber(V[0]);
    O.StickerId = ParseStickerNumber(V[1]);
  }
}

TPushOptions ParsePushArguments(int Argc, char** Argv) {
  TPushOptions O;
  const std::vector<std::string> Args(Argv + 1, Argv + Argc);
  bool OptionsEnded = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (!OptionsEnded && A == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && A.size() > 1 && A[0] == '-' && A != "-") {
      const int Count = ValueCount(A);
      if (Count < 0)
        throw TUsageError{"unknown option " + A};
      if (I + Count >= Args.size())
        throw TUsageError{A + (Count == 1 ? " needs a value" : " needs two values")};
      SetOption(O, A,
                {Args.begin() + static_cast<long>(I) + 1, Args.begin() + static_cast<long>(I) + 1 + Count});
      I += static_cast<size_t>(Count);
    } else if (O.Command.empty()) {
      O.Command = A;
    } else if (O.Command == "push" && !O.Text) {
      O.Text = A;
    } else {
      throw TUsageError{"unexpected argument '" + A + "'"};
    }
  }
  const bool PushOptions = !O.To.empty() || !O.Thumbnail.empty() || !O.Fullsize.empty() ||
                           !O.ImageFile.empty() || O.StickerPackageId || O.StickerId || O.Queue;
  if (O.Command == "bot-info" && PushOptions)
    throw TUsageError{"push options are for the push command"};
  if (O.Command == "push" && O.Thumbnail.empty() != O.Fullsize.empty())
    throw TUsageError{"an image needs both --thumbnail and --fullsize"};
  return O;
}

int Push(const TPushOptions& O) {
  TSendRequest R;
  kv::TNotification& N = R.Notification;
  N.Service = kv::TDeliveryService::Messaging;
  N.ApiOrigin = kv::Utf8ToUtf16(O.ApiOrigin.value_or(""));
  N.CAFile = kv::Utf8ToUtf16(AbsolutePath(O.CAFile.value_or("")));
  N.Text = ReadMessageText(O.Text);
  N.Thumbnail = kv::Utf8ToUtf16(O.Thumbnail);
  N.Fullsize = kv::Utf8ToUtf16(O.Fullsize);
  N.ImageFile = kv::Utf8ToUtf16(O.ImageFile);
  N.StickerPackageId = O.StickerPackageId;
  N.StickerId = O.StickerId;
  N.To = {kv::Utf8ToUtf16(O.To)};
  R.Token = ChannelToken(O.TokenFile);
  R.Transport = O.Transport;
  R.Retries = O.Retries;
  R.Queue = O.Queue;
  R.IsPush = true;
  R.Outbox = O.Outbox;
  return SendThroughDelivery(R);
}

int Run(const TPushOptions& O) {
  if (O.Command == "push")
    return Push(O);
  kv::TKavoLineMessaging Messaging;
  ConnectComponent(Messaging, O.ApiOrigin, O.CAFile.value_or(""), O.Transport);
  Messaging.SetAccess_Token(ChannelToken(O.TokenFile));

  int Status = 0;
  auto Report = [&](kv::TObject*, int StatusCode, const std::u16string& StatusText, kv::TStringList& Header,
                    kv::TStringList& Content) {
    Status = StatusCode;
    PrintOutcome(StatusCode, StatusText, Header, Content);
    PrintWarning(*Messaging.RestOperation().Response());
  };
  Messaging.SetOnAfterValidateAccessToken(Report);
  try {
    Messaging.ValidateAccessToken();
  } catch (const kv::Exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
  return Status >= 200 && Status <= 299 ? ExitOk : ExitNotDelivered;
}

} // namespace

bool IsPushCommand(int Argc, char** Argv) {
  for (int I = 1; I < Argc && std::string_view(Argv[I]) != "--"; ++I)
    if (std::string_view(Argv[I]) == "--help" || std::string_view(Argv[I]) == "-h")
      return false; // the whole help, push's part included
  bool OptionsEnded = false;
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    if (!OptionsEnded && A == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && A.size() > 1 && A[0] == '-' && A != "-") {
      I += std::max(ValueCount(A), 0);
    } else {
      return A == "push" || A == "bot-info";
    }
  }
  return false;
}

int RunPushCommand(int Argc, char** Argv) {
  try {
    const TPushOptions O = ParsePushArguments(Argc, Argv);
    StartTransportWatchdog(O.Transport);
    return Run(O);
  } catch (const TUsageError& E) {
    std::cerr << "kvnotify: " << E.Message << '\n' << PushUsageText << "Try 'kvnotify --help' for more.\n";
    return ExitUsage;
  } catch (const std::exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
}

} // namespace kvcli
