#include "KvPushCommands.h"

#include "KV_LineMessaging.h"
#include "KvCliCommon.h"
#include "KvTerminalText.h"
#include "KvQueueCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvcli {

namespace {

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

TPushOptions PushOptions(const TCliArguments& A) {
  TPushOptions O;
  O.Command = A.Command;
  O.TokenFile = A.TokenFile;
  O.ApiOrigin = A.ApiOrigin;
  O.CAFile = A.CAFile;
  O.To = A.To.empty() ? std::string() : A.To.front();
  O.Thumbnail = A.Thumbnail;
  O.Fullsize = A.Fullsize;
  O.StickerPackageId = A.StickerPackageId;
  O.StickerId = A.StickerId;
  O.Retries = A.Retries;
  O.Text = A.Text;
  O.Queue = A.Queue;
  O.Outbox = A.Outbox;
  O.Transport = A.Transport;
  return O;
}

/// The hook of --queue: a push that failed for a temporary reason waits in the outbox with its key.
int QueueIfTemporary(kv::TKavoLineMessaging& Messaging, const TPushOptions& O, const std::u16string& Text,
                     TSendResult Result, int Otherwise) {
  Result.Delivered = Messaging.Delivered();
  return QueueIfTemporary({.Service = "messaging",
                           .ApiOrigin = kv::Utf16ToUtf8(Messaging.ApiOrigin()),
                           .CAFile = O.CAFile.value_or(""),
                           .Text = kv::Utf16ToUtf8(Text),
                           .Thumbnail = O.Thumbnail,
                           .Fullsize = O.Fullsize,
                           .ImageFile = O.ImageFile,
                           .StickerPackageId = O.StickerPackageId,
                           .StickerId = O.StickerId,
                           .To = O.To,
                           .RetryKey = kv::Utf16ToUtf8(Messaging.RetryKey())},
                          Result, O.Outbox, Otherwise);
}

int Push(kv::TKavoLineMessaging& Messaging, const TPushOptions& O, TSendResult& Result) {
  const std::u16string Text = ReadMessageText(O.Text);
  Messaging.Text().SetText(Text);
  Messaging.SetTo(kv::Utf8ToUtf16(O.To));
  Messaging.SetimageThumbnail(kv::Utf8ToUtf16(O.Thumbnail));
  Messaging.SetimageFullsize(kv::Utf8ToUtf16(O.Fullsize));
  Messaging.SetimageFile(kv::Utf8ToUtf16(O.ImageFile));
  Messaging.SetstickerPackageId(O.StickerPackageId);
  Messaging.SetstickerId(O.StickerId);
  for (int Attempt = 0;; ++Attempt) {
    try {
      Messaging.SendMessage();
      break;
    } catch (const kv::Exception& E) {
      PrintFailure(E);
      if (Attempt >= O.Retries) {
        Result.TakeFailure(E);
        return O.Queue ? QueueIfTemporary(Messaging, O, Text, Result, ExitFailed) : ExitFailed;
      }
      std::cerr << "kvnotify: trying again with the same retry key (" << Attempt + 1 << " of " << O.Retries
                << ")\n";
      std::this_thread::sleep_for(std::chrono::seconds(Attempt + 1));
    }
  }
  const int Exit = Messaging.Delivered() ? ExitOk : ExitNotDelivered;
  return O.Queue ? QueueIfTemporary(Messaging, O, Text, Result, Exit) : Exit;
}

int Run(const TPushOptions& O) {
  kv::TKavoLineMessaging Messaging;
  ConnectComponent(Messaging, O.ApiOrigin, O.CAFile.value_or(""), O.Transport);
  Messaging.SetAccess_Token(ChannelToken(O.TokenFile));

  int Status = 0;
  TSendResult Result;
  auto Report = [&](kv::TObject*, int StatusCode, const std::u16string& StatusText, kv::TStringList& Header,
                    kv::TStringList& Content) {
    Status = StatusCode;
    Result.TakeOutcome(StatusCode, StatusText, Header, Content);
    PrintOutcome(StatusCode, StatusText, Header, Content);
    PrintWarning(*Messaging.RestOperation().Response());
    if (StatusCode == 409 && Messaging.Delivered())
      std::cerr << "kvnotify: an earlier attempt had already been accepted: delivered\n";
  };
  Messaging.SetOnAfterSendMessage(Report);
  Messaging.SetOnAfterValidateAccessToken(Report);
  if (O.Command == "push")
    return Push(Messaging, O, Result);
  try {
    Messaging.ValidateAccessToken();
  } catch (const kv::Exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
  return Status >= 200 && Status <= 299 ? ExitOk : ExitNotDelivered;
}

} // namespace

int RunPushCommand(const TCliArguments& A) {
  try {
    return Run(PushOptions(A));
  } catch (const std::exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
}

} // namespace kvcli
