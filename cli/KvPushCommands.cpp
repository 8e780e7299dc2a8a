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

int RunPushCommand(const TCliArguments& A) {
  try {
    return Run(PushOptions(A));
  } catch (const std::exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
}

} // namespace kvcli
