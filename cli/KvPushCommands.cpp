/*
 * Turns the parsed arguments of push, broadcast, quota and bot-info into calls on the messaging
 * and delivery code and returns an exit status. Run chooses the path: Push hands a notification to
 * SendThroughDelivery, which can keep it in the outbox, while RunSend hands a plan to
 * RunMessagingSend. Exceptions that the commands let through end in RunPushCommand, which prints
 * them and returns ExitFailed.
 */
#include "KvPushCommands.h"

#include "KV_LineMessaging.h"
#include "KvCliCommon.h"
#include "KvMessagingCommands.h"
#include "KvQueueCommands.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace kvcli {

namespace {

/// One recipient, or a push whose failed requests are to be kept, goes through the delivery engine.
int Push(const TCliArguments& A) {
  TSendRequest R;
  kv::TNotification& N = R.Notification;
  N.Service = kv::TDeliveryService::Messaging;
  N.ApiOrigin = kv::Utf8ToUtf16(A.ApiOrigin.value_or(""));
  // The path is made absolute because a kept notification may be sent later by a flush started in
  // another folder.
  N.CAFile = kv::Utf8ToUtf16(AbsolutePath(A.CAFile.value_or("")));
  N.Text = ReadMessageText(A.Text);
  N.Thumbnail = kv::Utf8ToUtf16(A.Thumbnail);
  N.Fullsize = kv::Utf8ToUtf16(A.Fullsize);
  N.StickerPackageId = A.StickerPackageId;
  N.StickerId = A.StickerId;
  for (const std::string& Id : A.To)
    N.To.push_back(kv::Utf8ToUtf16(Id));
  if (A.ToFile)
    for (const std::string& Id : ReadRecipientFile(*A.ToFile))
      N.To.push_back(kv::Utf8ToUtf16(Id));
  // The token travels beside the notification, not in it.
  R.Token = RequiredChannelToken(A.TokenFile);
  R.Transport = A.Transport;
  R.Retries = A.Retries;
  R.Queue = A.Queue;
  R.IsPush = true;
  R.Outbox = A.Outbox;
  return SendThroughDelivery(R);
}

TMessagingConnection Connection(const TCliArguments& A) {
  return {A.TokenFile, A.ApiOrigin, A.CAFile.value_or(""), A.Transport};
}

/// Several recipients, a broadcast and a dry run are planned into requests by the messaging component.
int RunSend(const TCliArguments& A) {
  TMessagingSend S{.Connection = Connection(A),
                   .Recipients = A.To,
                   .Broadcast = A.Command == "broadcast",
                   .DryRun = A.DryRun,
                   .Retries = A.Retries,
                   .Text = A.Text,
                   .Thumbnail = A.Thumbnail,
                   .Fullsize = A.Fullsize,
                   .ImageFile = A.ImageFile,
                   .StickerPackageId = A.StickerPackageId,
                   .StickerId = A.StickerId};
  if (A.ToFile)
    for (auto& Id : ReadRecipientFile(*A.ToFile))
      S.Recipients.push_back(std::move(Id));
  return RunMessagingSend(S);
}

int RunBotInfo(const TCliArguments& A) {
  kv::TKavoLineMessaging Messaging;
  ConnectComponent(Messaging, A.ApiOrigin, A.CAFile.value_or(""), A.Transport);
  Messaging.SetAccess_Token(RequiredChannelToken(A.TokenFile));
  // The callback below fills this in. If it is not called, 0 remains and the result is
  // ExitNotDelivered.
  int Status = 0;
  Messaging.SetOnAfterValidateAccessToken([&](kv::TObject*, int StatusCode, const std::u16string& StatusText,
                                              kv::TStringList& Header, kv::TStringList& Content) {
    Status = StatusCode;
    PrintOutcome(StatusCode, StatusText, Header, Content);
    PrintWarning(*Messaging.RestOperation().Response());
    PrintRefusedOutcome(StatusCode, StatusText, Header, Content);
  });
  try {
    Messaging.ValidateAccessToken();
  } catch (const kv::Exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
  // 200 gives ExitOk; 401 gives ExitNotDelivered, since a reply did arrive. ExitFailed is left for
  // exceptions.
  return Status >= 200 && Status <= 299 ? ExitOk : ExitNotDelivered;
}

int Run(const TCliArguments& A) {
  if (A.Command == "quota")
    return RunQuota(Connection(A));
  if (A.Command == "bot-info")
    return RunBotInfo(A);
  // One --to recipient goes to Push, and two go to RunSend unless --queue is given, since only
  // Push can keep what fails. A recipient file without --queue goes to RunSend even if it names
  // one recipient, because it has not been read yet.
  if (A.Command == "push" && (A.Queue || (A.To.size() == 1 && !A.ToFile && !A.DryRun)))
    return Push(A);
  return RunSend(A);
}

} // namespace

int RunPushCommand(const TCliArguments& A) {
  try {
    return Run(A);
  } catch (const std::exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
}

} // namespace kvcli
