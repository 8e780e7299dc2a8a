/*
 * Runs a send or a quota query on one kv::TKavoLineMessaging component. A send connects, fills in
 * the content, installs the outcome callback and then calls the component in a retry loop. The
 * same component serves each attempt, so its record of requests carries over from one to the next.
 * Outcomes are printed from the callback as they arrive, failures from the catch blocks, and the
 * exit status of a finished send comes from the recorded requests.
 */
#include "KvMessagingCommands.h"

#include "KV_LineMessaging.h"
#include "KvLocalInput.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace kvcli {

std::vector<std::string> ReadRecipientFile(const std::string& Path) {
  CheckRegularFile("recipient file", Path);
  std::ifstream In(Path, std::ios::binary);
  std::string Bytes;
  // One byte above the limit is enough to tell a full file from an oversized one: 8388608 bytes
  // pass, while 8388609 are refused without reading the rest.
  Bytes.resize(MaxRecipientFileBytes + 1);
  In.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // A file shorter than the buffer ends the read with eof and fail set, which is normal here, so
  // only bad counts as an error.
  if (In.bad())
    throw TInputError{"recipient file " + Path + " cannot be read"};
  Bytes.resize(static_cast<size_t>(In.gcount()));
  if (Bytes.size() > MaxRecipientFileBytes)
    throw TInputError{"recipient file " + Path + " is over " + std::to_string(MaxRecipientFileBytes) +
                      " bytes"};
  std::vector<std::string> Ids;
  std::istringstream Lines(Bytes);
  for (std::string Line; std::getline(Lines, Line);) {
    // Trimming comes before both tests, so an indented "#" line is skipped too. Order and
    // duplicates are kept.
    const std::string Id(kv::TrimBytes(Line));
    if (!Id.empty() && Id[0] != '#')
      Ids.push_back(Id);
  }
  return Ids;
}

void PrintRefusedOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                         const kv::TStringList& Content) {
  if (StatusCode < 400)
    return;
  const kv::TKvLineError Error =
      kv::ReadLineError(StatusCode, StatusText, Header, Content.Count() ? Content[0] : std::u16string());
  // The refusal is raised only to be caught here, so that PrintFailure words it from an exception
  // and the caller sees none.
  try {
    kv::RaiseLineRefusal(u"the service refused the request: " + kv::IntToStr(StatusCode) + u" " + StatusText,
                         Error);
  } catch (const std::exception& E) {
    PrintFailure(E);
  }
}

namespace {

void Connect(kv::TKavoLineMessaging& Messaging, const TMessagingConnection& C) {
  ConnectComponent(Messaging, C.ApiOrigin, C.CAFile, C.Transport);
  Messaging.SetAccess_Token(RequiredChannelToken(C.TokenFile));
}

void SetContent(kv::TKavoLineMessaging& Messaging, const TMessagingSend& S) {
  // The text may come from standard input, which can be consumed only once, so content is set
  // before the retry loop and not inside it.
  Messaging.Text().SetText(ReadMessageText(S.Text));
  std::vector<std::u16string> Ids;
  for (const auto& Id : S.Recipients)
    Ids.push_back(kv::Utf8ToUtf16(Id));
  Messaging.SetRecipients(std::move(Ids));
  Messaging.SetimageThumbnail(kv::Utf8ToUtf16(S.Thumbnail));
  Messaging.SetimageFullsize(kv::Utf8ToUtf16(S.Fullsize));
  Messaging.SetimageFile(kv::Utf8ToUtf16(S.ImageFile));
  Messaging.SetstickerPackageId(S.StickerPackageId);
  Messaging.SetstickerId(S.StickerId);
  Messaging.SetDryRun(S.DryRun);
}

/// Each outcome as it comes, and what the service said when it refused.
void ReportOutcomes(kv::TKavoLineMessaging& Messaging, bool Several) {
  // The callback holds Messaging by reference and reads its response and requests, so it must not
  // outlive the component.
  Messaging.SetOnAfterSendMessage([&Messaging, Several](kv::TObject*, int StatusCode,
                                                        const std::u16string& StatusText,
                                                        kv::TStringList& Header, kv::TStringList& Content) {
    PrintOutcome(StatusCode, StatusText, Header, Content);
    PrintWarning(*Messaging.RestOperation().Response());
    if (StatusCode == 409 && std::any_of(Messaging.Requests().begin(), Messaging.Requests().end(),
                                         [](const auto& R) { return R.StatusCode == 409 && R.Accepted; }))
      std::cerr << "kvnotify: an earlier attempt had already been accepted: delivered\n";
    if (!Several) // with several requests the failure raised next says it, with which request
      PrintRefusedOutcome(StatusCode, StatusText, Header, Content);
  });
}

bool AllAccepted(const kv::TKavoLineMessaging& Messaging) {
  // Without this test the loop would find no refused request and report success although nothing
  // was sent.
  if (Messaging.Requests().empty())
    return false;
  for (const auto& R : Messaging.Requests())
    if (!R.Accepted)
      return false;
  return true;
}

} // namespace

int RunMessagingSend(const TMessagingSend& S) {
  kv::TKavoLineMessaging Messaging;
  // Connecting and filling in content happen outside the try below, so an error there goes to the
  // caller and is not retried.
  Connect(Messaging, S.Connection);
  SetContent(Messaging, S);
  // Needs the recipients that SetContent stored. A broadcast, a dry run or a single group from
  // SplitRecipients leaves it false, and the callback then explains a refusal itself.
  const bool Several = !S.Broadcast && kv::SplitRecipients(Messaging.Recipients()).size() > 1 && !S.DryRun;
  ReportOutcomes(Messaging, Several);
  // Retries counts the attempts after the first: with 2, a send that keeps failing is made three
  // times, with waits of 1 and 2 seconds between, and then ends in ExitFailed.
  for (int Attempt = 0;; ++Attempt) {
    try {
      S.Broadcast ? Messaging.Broadcast() : Messaging.SendMessage();
      break;
    } catch (const kv::Exception& E) {
      PrintFailure(E);
      const auto Refusal = kv::FindLineRefusal(E);
      // A failure without a refusal, or a refusal with a temporary status, goes on to the retry
      // count.
      if (Refusal && !kv::IsTemporaryStatus(Refusal->Error().StatusCode))
        return ExitNotDelivered; // refused for good: trying again changes nothing
      if (Attempt >= S.Retries)
        return ExitFailed;
      std::cerr << "kvnotify: trying again with the same retry key (" << Attempt + 1 << " of " << S.Retries
                << ")\n";
      std::this_thread::sleep_for(std::chrono::seconds(Attempt + 1));
    }
  }
  return AllAccepted(Messaging) ? ExitOk : ExitNotDelivered;
}

int RunQuota(const TMessagingConnection& C) {
  kv::TKavoLineMessaging Messaging;
  Connect(Messaging, C);
  try {
    // Both figures are fetched before anything is printed, so a failure of the second call leaves
    // no half answer on standard output.
    const kv::TKvMessageQuota Quota = Messaging.GetMessageQuota();
    const int64_t Used = Messaging.GetMessageQuotaConsumption();
    if (Quota.Limited)
      std::cout << Used << " of " << Quota.Value << " messages used this month\n";
    else
      std::cout << "no monthly limit\n" << Used << " messages used this month\n";
  } catch (const kv::Exception& E) {
    PrintFailure(E);
    return ExitFailed;
  }
  return ExitOk;
}

} // namespace kvcli
