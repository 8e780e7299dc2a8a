/*
 * Builds Messaging API requests as JSON, posts them in order through the inherited REST client and
 * records how each went. A send passes the checks, turns text, image and sticker into one shared
 * JSON array, plans a request per recipient group, matches that plan against the one pending from
 * an earlier send, and posts what is not yet accepted. The pending plan lets a repeated send
 * continue instead of starting over, and it is dropped once everything is accepted. The token and
 * quota queries are GETs that share the client and the reply fields with sends, so each request
 * sets the method, address and parameters it needs.
 */
#include "KV_LineMessaging.h"

#include "KvConfig.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

namespace kv {

namespace {
// This path and the validate path end in a slash because the name of the request's kind is
// appended to them, as in "/v2/bot/message/" plus "push".
constexpr std::u16string_view MessagePath = u"/v2/bot/message/";
constexpr std::u16string_view ValidatePath = u"/v2/bot/message/validate/";
constexpr std::u16string_view BotInfoPath = u"/v2/bot/info";
constexpr std::u16string_view QuotaPath = u"/v2/bot/message/quota";
constexpr std::u16string_view ConsumptionPath = u"/v2/bot/message/quota/consumption";
constexpr std::u16string_view RecipientEmptyLine = u"Recipient can not be Empty!";
constexpr std::u16string_view ImageFileRefusedLine =
    u"An image file can not be pushed: the Messaging API takes images by https address only "
    u"(imageThumbnail and imageFullsize).";
constexpr std::u16string_view QuotaFailedMessage = u"Can not get the message quota from LINE API Services.";

using TJson = nlohmann::ordered_json;

/// JSON text with every character beyond ASCII as a \u escape, so the bytes are the same whichever
/// way a layer below encodes text.
std::string AsciiJson(const TJson& J) {
  // An indent of -1 gives one compact line, and the last argument turns on the ASCII escapes. dump
  // throws on bytes that are not valid UTF-8.
  return J.dump(-1, ' ', true);
}

} // namespace

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b.
std::u16string NewRetryKey() {
  uint8_t Bytes[16];
  // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped. A call
  // interrupted by a signal neither throws nor advances Got, and is simply made again.
  for (size_t Got = 0; Got < sizeof Bytes;) {
    const ssize_t N = ::getrandom(Bytes + Got, sizeof Bytes - Got, 0);
    if (N < 0 && errno != EINTR)
      throw Exception(u"No random numbers for the retry key: the kernel refused them");
    if (N > 0)
      Got += static_cast<size_t>(N);
  }
  // The masks replace only the fixed bits and leave the rest random: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  Bytes[6] = static_cast<uint8_t>((Bytes[6] & 0x0F) | 0x40); // version 4
  Bytes[8] = static_cast<uint8_t>((Bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
  std::string Text;
  for (size_t I = 0; I < sizeof Bytes; ++I) {
    // Two hexadecimal digits and the terminating zero.
    char Hex[3];
    std::snprintf(Hex, sizeof Hex, "%02x", Bytes[I]);
    Text += Hex;
    if (I == 3 || I == 5 || I == 7 || I == 9)
      Text += '-';
  }
  return Utf8ToUtf16(Text);
}

namespace {

/// The check that an image address, when given, is an https one.
TKvInputCheck HttpsCheck(std::u16string_view Name, std::u16string_view Address) {
  const std::u16string Trimmed = Trim(Address);
  const bool Https = Trimmed.size() > 8 && SameText(std::u16string_view(Trimmed).substr(0, 8), u"https://");
  // The first member is true when the check fails. A blank address passes, since the image is
  // optional.
  return {!Trimmed.empty() && !Https,
          std::u16string(Name) + u" must be an https address for the Messaging API: " + Trimmed};
}

/// The lines of List joined by "\n", without a trailing line break.
std::u16string JoinedText(const TStringList& List) {
  std::u16string Text;
  for (int I = 0; I < List.Count(); ++I) {
    // The separator goes before each line but the first, so "a" and "b" give "a\nb" and an empty
    // list gives empty text.
    if (I > 0)
      Text += u'\n';
    Text += List[I];
  }
  return Text;
}

std::u16string TooLongLine(size_t Length, size_t Messages) {
  std::u16string Line = u"Text is too long: " + IntToStr(static_cast<long long>(Length)) +
                        u" characters (UTF-16 code units); the limit is " +
                        IntToStr(static_cast<long long>(Messages * MaxTextMessageLength)) + u", " +
                        IntToStr(static_cast<long long>(Messages)) + u" text messages of " +
                        IntToStr(static_cast<long long>(MaxTextMessageLength));
  // Fewer messages than the maximum means an image or a sticker has taken room; with both, three
  // of five are left and the limit named is 3 times 5000, or 15000.
  if (Messages < MaxMessageObjects)
    Line += u" beside the image and sticker";
  return Line + u".";
}

/// "request 2 of 3 (multicast to 100 users)", for the line that says which request failed.
std::u16string RequestName(size_t Index, size_t Count, const TKvRequestGroup& Group) {
  std::u16string Name = u"request " + IntToStr(static_cast<long long>(Index + 1)) + u" of " +
                        IntToStr(static_cast<long long>(Count)) + u" (";
  switch (Group.Kind) {
  case TKvMessagingKind::Multicast:
    return Name + u"multicast to " + IntToStr(static_cast<long long>(Group.Recipients.size())) + u" users)";
  case TKvMessagingKind::Broadcast:
    return Name + u"broadcast)";
  case TKvMessagingKind::Push:
    break;
  }
  // Only a push gets here, the other kinds having returned above. A group without recipients gives
  // an empty ID instead of reading a missing element.
  return Name + u"push to " + (Group.Recipients.empty() ? std::u16string() : Group.Recipients[0]) + u")";
}

/// {"to": ..., "messages": [...]}: "to" one ID for a push, a list for a multicast, none for a broadcast.
std::string RequestBody(const TKvRequestGroup& Group, const std::string& Messages) {
  // Messages is already JSON text, so it is pasted in as it stands; running it through AsciiJson
  // again would turn the array into a quoted string. TakePlan compares the finished bodies, so
  // equal input must give equal bytes.
  std::string Body = "{";
  if (Group.Kind == TKvMessagingKind::Push && !Group.Recipients.empty()) {
    Body += "\"to\":" + AsciiJson(Utf16ToUtf8(Group.Recipients[0])) + ",";
  } else if (Group.Kind == TKvMessagingKind::Multicast) {
    TJson To = TJson::array();
    for (const auto& Id : Group.Recipients)
      To.push_back(Utf16ToUtf8(Id));
    Body += "\"to\":" + AsciiJson(To) + ",";
  }
  return Body + "\"messages\":" + Messages + "}";
}

bool IsSuccess(int StatusCode) {
  return StatusCode >= 200 && StatusCode <= 299;
}

} // namespace

TKavoLineMessaging::TKavoLineMessaging(TComponent* AComponent)
    : TKavoLineService(
          AComponent,
          u"TKavoLineMessaging 1.0, a LINE Messaging API push component by the KvLineNotify developers") {
  // A virtual call inside a constructor runs this class's own version, which is the one that fills
  // in the endpoints used below.
  SetApiOrigin(DefaultMessagingApiOrigin);
}

TKavoLineMessaging::~TKavoLineMessaging() = default;

// Requests already pending keep the endpoints they were planned with. After a move to a different
// origin the next send therefore no longer matches them in TakePlan and gets new keys.
void TKavoLineMessaging::SetApiOrigin(std::u16string_view Origin) {
  FApiOrigin = TrimAddress(Origin);
  FPushServer = FApiOrigin + std::u16string(MessagePath) + u"push";
  FBotInfoServer = FApiOrigin + std::u16string(BotInfoPath);
  FREST->SetBaseURL(FPushServer);
}

const std::u16string& TKavoLineMessaging::To() const {
  // The result is a reference, so the empty answer needs an object that outlives the call.
  // Otherwise it refers into FRecipients and is valid only until the recipients change.
  static const std::u16string None;
  return FRecipients.empty() ? None : FRecipients.front();
}

const std::u16string& TKavoLineMessaging::RetryKey() const {
  // A given key comes first because it has not been used yet: it waits here until TakePlan moves
  // it into the first request of a send.
  if (!FGivenKey.empty())
    return FGivenKey;
  for (const auto& P : FPending)
    if (!P.Accepted)
      return P.RetryKey;
  static const std::u16string None;
  return None;
}

void TKavoLineMessaging::SetRetryKey(std::u16string_view Value) {
  FGivenKey = Value;
  // Without this, repeating the same send would match the pending plan, and TakePlan would return
  // before it looked at the given key.
  FPending.clear();
}

bool TKavoLineMessaging::PassSendChecks(bool NoRecipient, std::vector<std::u16string>& Texts) {
  const std::u16string Text = JoinedText(FMessage);
  // An image needs both addresses and a sticker both numbers. MessageObjects applies the same
  // tests, and the two must agree, or Room would not match the number of objects really sent.
  const bool Image = !IsBlank(FimageFullsize) && !IsBlank(FimageThumbnail);
  const bool Sticker = FstickerPackageId > 0 && FstickerId > 0;
  const size_t Room = MaxMessageObjects - (Image ? 1 : 0) - (Sticker ? 1 : 0);
  // Pieces has no value when the text does not fit into Room messages; Texts is then left as it
  // was and the last check below reports the length.
  const auto Pieces = SplitLongText(Text, MaxTextLength, Room);
  const bool Blank = IsBlank(FMessage.Text());
  if (Pieces)
    Texts = *Pieces;
  // The online check runs only after the input checks pass. Blank text is reported as empty and
  // never as too long as well.
  return PassInputChecks({{IsBlank(FAccess_Token), std::u16string(AccessTokenEmptyLine)},
                          {Blank, std::u16string(TextEmptyLine)},
                          {NoRecipient, std::u16string(RecipientEmptyLine)},
                          {!IsBlank(FimageFile), std::u16string(ImageFileRefusedLine)},
                          HttpsCheck(u"imageThumbnail", FimageThumbnail),
                          HttpsCheck(u"imageFullsize", FimageFullsize),
                          {!Blank && !Pieces, TooLongLine(Text.size(), Room)}},
                         FResponseHeader) &&
         PassOnlineCheck(FResponseHeader);
}

namespace {

/// [text..., image, sticker] as JSON text.
std::string MessageObjects(const std::vector<std::u16string>& Texts, std::u16string_view Fullsize,
                           std::u16string_view Thumbnail, int PackageId, int StickerId) {
  // TJson keeps keys in the order written here, so the same content gives the same text each time,
  // which the comparison in TakePlan relies on.
  TJson Messages = TJson::array();
  for (const auto& Text : Texts)
    Messages.push_back({{"type", "text"}, {"text", Utf16ToUtf8(Text)}});
  if (!IsBlank(Fullsize) && !IsBlank(Thumbnail))
    Messages.push_back({{"type", "image"},
                        {"originalContentUrl", Utf16ToUtf8(Trim(Fullsize))},
                        {"previewImageUrl", Utf16ToUtf8(Trim(Thumbnail))}});
  // Both numbers go out as JSON strings, so a package ID of 12 is written as "12".
  if (PackageId > 0 && StickerId > 0)
    Messages.push_back({{"type", "sticker"},
                        {"packageId", std::to_string(PackageId)},
                        {"stickerId", std::to_string(StickerId)}});
  return AsciiJson(Messages);
}

} // namespace

void TKavoLineMessaging::SendMessage() {
  // With true, an empty list of groups fails the recipient check instead of passing as a send with
  // nothing to do.
  Send(SplitRecipients(FRecipients), true);
}

void TKavoLineMessaging::Broadcast() {
  // A single group with no recipients stands for the whole audience, so the recipient check is
  // switched off.
  Send({{TKvMessagingKind::Broadcast, {}}}, false);
}

void TKavoLineMessaging::Send(const std::vector<TKvRequestGroup>& Groups, bool NeedsRecipient) {
  try {
    // Only the outcome of the last send is cleared here. FPending stays, because TakePlan needs it
    // to recognise a repeated send.
    FResponseHeader.Clear();
    FResponseContent.Clear();
    ClearParams();
    FREST->Client()->SetContentType(u"application/json");
    FDelivered = false;
    FResults.clear();
    FRequestId.clear();
    std::vector<std::u16string> Texts;
    // Input that fails a check is reported as an outcome, not raised, and leaves the pending plan
    // and a given key untouched.
    if (!PassSendChecks(NeedsRecipient && Groups.empty(), Texts)) {
      ReportNothingSent();
      return;
    }
    const std::string Messages =
        MessageObjects(Texts, FimageFullsize, FimageThumbnail, FstickerPackageId, FstickerId);
    if (FDryRun) {
      // The checks live in a local plan, so a dry run between two attempts of a real send does not
      // disturb the pending requests or their keys.
      std::vector<TPlanned> Checks = DryRunPlan(Groups, Messages);
      SendPlanned(Checks, false);
      return;
    }
    TakePlan(Plan(Groups, Messages));
    // When SendPlanned throws, the assignment does not happen: FDelivered stays false, and
    // FPending still records which requests were accepted, ready for the next attempt.
    FDelivered = SendPlanned(FPending, true);
    if (FDelivered)
      FPending.clear();
  } catch (const std::exception&) {
    FResponseHeader.Clear();
    FResponseHeader.Add(std::u16string(SendFailedMessage));
    RaiseWithCause(SendFailedMessage, FAccess_Token);
  }
}

std::vector<TKavoLineMessaging::TPlanned> TKavoLineMessaging::Plan(const std::vector<TKvRequestGroup>& Groups,
                                                                   const std::string& Messages) const {
  // The keys are left empty here, since only TakePlan can tell whether this plan needs new ones.
  std::vector<TPlanned> Planned;
  for (const auto& G : Groups)
    Planned.push_back({G,
                       FApiOrigin + std::u16string(MessagePath) + std::u16string(MessagingKindName(G.Kind)),
                       RequestBody(G, Messages),
                       {}});
  return Planned;
}

// Validation looks at the messages alone, so each kind of request is checked once.
std::vector<TKavoLineMessaging::TPlanned>
TKavoLineMessaging::DryRunPlan(const std::vector<TKvRequestGroup>& Groups,
                               const std::string& Messages) const {
  std::vector<TPlanned> Planned;
  // insert reports false for a kind already seen, so two multicasts and three pushes come down to
  // two checks. The body carries no "to".
  std::set<TKvMessagingKind> Seen;
  for (const auto& G : Groups)
    if (Seen.insert(G.Kind).second)
      Planned.push_back(
          {G,
           FApiOrigin + std::u16string(ValidatePath) + std::u16string(MessagingKindName(G.Kind)),
           "{\"messages\":" + Messages + "}",
           {}});
  return Planned;
}

// The same send as the one pending keeps its keys and skips what went through; anything else is a
// new send with new keys.
void TKavoLineMessaging::TakePlan(std::vector<TPlanned> Planned) {
  // The sizes are compared first, which keeps the index valid for both lists. Requests are
  // compared by position, so the same requests in another order count as a new send.
  bool Same = FPending.size() == Planned.size();
  for (size_t I = 0; Same && I < Planned.size(); ++I)
    Same = FPending[I].Endpoint == Planned[I].Endpoint && FPending[I].Body == Planned[I].Body;
  // The fresh plan is discarded and the old one stays, with its keys and its Tried and Accepted
  // marks.
  if (Same)
    return;
  for (auto& P : Planned)
    P.RetryKey = NewRetryKey();
  if (!FGivenKey.empty() && !Planned.empty()) {
    // exchange empties FGivenKey, so the key serves one plan only. Tried is set because the key
    // may have gone out before, which lets a 409 count as accepted.
    Planned[0].RetryKey = std::exchange(FGivenKey, {});
    Planned[0].Tried = true;
  }
  FPending = std::move(Planned);
}

bool TKavoLineMessaging::SendPlanned(std::vector<TPlanned>& Planned, bool KeepKeys) {
  // Every request gets its result entry before the first one goes out, so Requests() is complete
  // even when a later one throws. A request accepted in an earlier attempt shows status 0 with
  // Accepted true.
  FResults.clear();
  for (const auto& P : Planned)
    FResults.push_back({P.Group, KeepKeys ? P.RetryKey : std::u16string(), 0, {}, P.Accepted});
  for (size_t I = 0; I < Planned.size(); ++I)
    if (!Planned[I].Accepted)
      SendOne(Planned[I], FResults[I], I, Planned.size(), KeepKeys);
  for (const auto& P : Planned)
    if (!P.Accepted)
      return false;
  return true;
}

void TKavoLineMessaging::SendOne(TPlanned& P, TKvRequestResult& Result, size_t Index, size_t Count,
                                 bool KeepKeys) {
  // Headers and body of the request before must go first, or they would be sent along with this
  // one.
  ClearParams();
  TRESTRequest& Request = *FREST->Request();
  AddBearerAuthorization(Request, FAccess_Token);
  if (KeepKeys)
    Request.Params().AddItem(u"X-Line-Retry-Key", P.RetryKey, pkHTTPHEADER, poDoNotEncode);
  Request.Params().AddItem(u"body", Utf8ToUtf16(P.Body), pkREQUESTBODY, poDoNotEncode, u"application/json");
  if (FREST->Client()->BaseURL() != P.Endpoint)
    FREST->Client()->SetBaseURL(P.Endpoint);
  if (FREST->RequestMothod() != rmPOST)
    FREST->SetRequestMothod(rmPOST);
  // Tried is set before the exchange because a time-out can strike after the service took the
  // request. Set afterwards, it would be missed on a throw, and the 409 answering the next attempt
  // would look like a refusal.
  const bool Repeated = P.Tried;
  P.Tried = KeepKeys;
  try {
    Exchange();
  } catch (const std::exception&) {
    // A lone request needs no name, so its exception passes on unchanged and Send adds the fixed
    // message. With several, a line naming the request is wrapped around the cause.
    if (Count == 1)
      throw;
    std::throw_with_nested(Exception(RequestName(Index, Count, P.Group) + u" failed"));
  }
  FResponseHeader.Clear();
  TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
  FRequestId = ReplyHeaderValue(FResponseHeader, u"X-Line-Request-Id");
  // If the first attempt timed out and the second gets a 409, the request counts as accepted; a
  // 409 on the first use of a new key does not.
  P.Accepted = IsSuccess(FStatusCode) || (FStatusCode == 409 && Repeated && KeepKeys);
  Result.StatusCode = FStatusCode;
  Result.RequestId = FRequestId;
  Result.Accepted = P.Accepted;
  // A repeat the service had taken before: the request that delivered is the earlier one.
  if (P.Accepted && FStatusCode == 409)
    if (std::u16string Earlier = ReplyHeaderValue(FResponseHeader, u"X-Line-Accepted-Request-Id");
        !Earlier.empty())
      Result.RequestId = std::move(Earlier);
  // P and Result are filled in before the event, so a handler that reads Requests() finds this
  // reply there, and the event comes before any refusal is raised.
  DoAfterSendMessage();
  if (!P.Accepted && Count > 1)
    RaiseLineRefusal(RequestName(Index, Count, P.Group) + u" was refused: " + IntToStr(FStatusCode) + u" " +
                         FStatusText,
                     ReadLineError(FStatusCode, FStatusText, FResponseHeader,
                                   FResponseContent.Count() ? FResponseContent[0] : std::u16string()));
}

void TKavoLineMessaging::ValidateAccessToken() {
  if (FREST->RequestMothod() != rmGET)
    FREST->SetRequestMothod(rmGET);
  ClearParams();
  AddBearerAuthorization(*FREST->Request(), FAccess_Token);
  try {
    // The address and the GET method stay on the client afterwards; SendOne puts back its own
    // endpoint and POST before it sends.
    FREST->Client()->SetBaseURL(FBotInfoServer);
    Exchange();
    FResponseHeader.Clear();
    TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
    FRequestId = ReplyHeaderValue(FResponseHeader, u"X-Line-Request-Id");
    // An error status is not raised here: the handler receives it like any other reply.
    DoAfterValidateAccessToken();
  } catch (const std::exception&) {
    RaiseWithCause(ValidateFailedMessage, FAccess_Token);
  }
}

// GETs Path and gives the body of an accepted reply; raises TKvLineRefusal for any other.
std::string TKavoLineMessaging::GetJson(std::u16string_view Path) {
  if (FREST->RequestMothod() != rmGET)
    FREST->SetRequestMothod(rmGET);
  ClearParams();
  AddBearerAuthorization(*FREST->Request(), FAccess_Token);
  FREST->Client()->SetBaseURL(FApiOrigin + std::u16string(Path));
  // Cleared before the exchange, so a failed one does not leave the ID of an earlier reply behind.
  FRequestId.clear();
  Exchange();
  FResponseHeader.Clear();
  TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
  FRequestId = ReplyHeaderValue(FResponseHeader, u"X-Line-Request-Id");
  // A reply without content gives an empty body instead of reading a line that is not there.
  const std::u16string Body = FResponseContent.Count() ? FResponseContent[0] : std::u16string();
  if (!IsSuccess(FStatusCode))
    RaiseLineRefusal(u"the service answered " + IntToStr(FStatusCode) + u" " + FStatusText,
                     ReadLineError(FStatusCode, FStatusText, FResponseHeader, Body));
  return Utf16ToUtf8(Body);
}

TKvMessageQuota TKavoLineMessaging::GetMessageQuota() {
  try {
    // Reading the body happens inside the try as well, so a reply that can not be understood ends
    // in the same message as a failed exchange.
    return ReadMessageQuota(GetJson(QuotaPath));
  } catch (const std::exception&) {
    RaiseWithCause(QuotaFailedMessage, FAccess_Token);
  }
}

int64_t TKavoLineMessaging::GetMessageQuotaConsumption() {
  try {
    // Takes the same route as the allowance, from another path, and fails with the same message.
    return ReadQuotaConsumption(GetJson(ConsumptionPath));
  } catch (const std::exception&) {
    RaiseWithCause(QuotaFailedMessage, FAccess_Token);
  }
}

} // namespace kv
