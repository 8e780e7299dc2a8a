#include "KV_LineMessaging.h"

#include "KvConfig.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

namespace kv {

namespace {
constexpr std::u16string_view PushPath = u"/v2/bot/message/push";
constexpr std::u16string_view BotInfoPath = u"/v2/bot/info";
constexpr std::u16string_view RecipientEmptyLine = u"Recipient can not be Empty!";
constexpr std::u16string_view ImageFileRefusedLine =
    u"An image file can not be pushed: the Messaging API takes images by https address only "
    u"(imageThumbnail and imageFullsize).";

using TJson = nlohmann::ordered_json;

} // namespace

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b.
std::u16string NewRetryKey() {
  uint8_t Bytes[16];
  for (size_t Got = 0; Got < sizeof Bytes;) {
    const ssize_t N = ::getrandom(Bytes + Got, sizeof Bytes - Got, 0);
    if (N < 0 && errno != EINTR)
      throw Exception(u"No random numbers for the retry key: the kernel refused them");
    if (N > 0)
      Got += static_cast<size_t>(N);
  }
  Bytes[6] = static_cast<uint8_t>((Bytes[6] & 0x0F) | 0x40); // version 4
  Bytes[8] = static_cast<uint8_t>((Bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
  std::string Text;
  for (size_t I = 0; I < sizeof Bytes; ++I) {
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
  return {!Trimmed.empty() && !Https,
          std::u16string(Name) + u" must be an https address for the Messaging API: " + Trimmed};
}

/// The lines of List joined by "\n" (no trailing line break), cut to at most Max code units.
std::u16string JoinedText(const TStringList& List, size_t Max) {
  std::u16string Text;
  for (int I = 0; I < List.Count(); ++I) {
    if (I > 0)
      Text += u'\n';
    Text += List[I];
  }
  Text.resize(CutWithoutSplittingPair(Text, Max));
  return Text;
}
} // namespace

TKavoLineMessaging::TKavoLineMessaging(TComponent* AComponent)
    : TKavoLineService(
          AComponent,
          u"TKavoLineMessaging 1.0, a LINE Messaging API push component by the KvLineNotify developers") {
  SetApiOrigin(DefaultMessagingApiOrigin);
}

TKavoLineMessaging::~TKavoLineMessaging() = default;

void TKavoLineMessaging::SetApiOrigin(std::u16string_view Origin) {
  FApiOrigin = TrimAddress(Origin);
  FPushServer = FApiOrigin + std::u16string(PushPath);
  FBotInfoServer = FApiOrigin + std::u16string(BotInfoPath);
  FREST->SetBaseURL(FPushServer);
}

bool TKavoLineMessaging::PassSendChecks() {
  return PassInputChecks({{IsBlank(FAccess_Token), std::u16string(AccessTokenEmptyLine)},
                          {IsBlank(FMessage.Text()), std::u16string(TextEmptyLine)},
                          {IsBlank(FTo), std::u16string(RecipientEmptyLine)},
                          {!IsBlank(FimageFile), std::u16string(ImageFileRefusedLine)},
                          HttpsCheck(u"imageThumbnail", FimageThumbnail),
                          HttpsCheck(u"imageFullsize", FimageFullsize)},
                         FResponseHeader) &&
         PassOnlineCheck(FResponseHeader);
}

// {"to": ..., "messages": [text, image, sticker]}, all of it ASCII: every other character goes as a
// \u escape, so the bytes are the same whichever way a layer below encodes text.
std::string TKavoLineMessaging::PushBody() const {
  TJson Messages = TJson::array();
  Messages.push_back({{"type", "text"}, {"text", Utf16ToUtf8(JoinedText(FMessage, MaxTextLength))}});
  if (!IsBlank(FimageFullsize) && !IsBlank(FimageThumbnail))
    Messages.push_back({{"type", "image"},
                        {"originalContentUrl", Utf16ToUtf8(Trim(FimageFullsize))},
                        {"previewImageUrl", Utf16ToUtf8(Trim(FimageThumbnail))}});
  if (FstickerPackageId > 0 && FstickerId > 0)
    Messages.push_back({{"type", "sticker"},
                        {"packageId", std::to_string(FstickerPackageId)},
                        {"stickerId", std::to_string(FstickerId)}});
  const TJson Body = {{"to", Utf16ToUtf8(Trim(FTo))}, {"messages", std::move(Messages)}};
  return Body.dump(-1, ' ', true);
}

// The same notification to the same endpoint keeps its key until it is delivered.
void TKavoLineMessaging::TakeRetryKey(const std::string& Body) {
  std::string For = Utf16ToUtf8(FPushServer) + '\n' + Body;
  if (std::exchange(FRetryKeyGiven, false) && !FRetryKey.empty())
    FRetryFor = For;
  FRetrying = !FRetryKey.empty() && For == FRetryFor;
  if (!FRetrying) {
    FRetryKey = NewRetryKey();
    FRetryFor = std::move(For);
  }
}

void TKavoLineMessaging::SetRetryKey(std::u16string_view Value) {
  FRetryKey = Value;
  FRetryFor.clear();
  FRetryKeyGiven = !FRetryKey.empty();
}

void TKavoLineMessaging::SendMessage() {
  try {
    FResponseHeader.Clear();
    FResponseContent.Clear();
    ClearParams();
    FREST->Client()->SetContentType(u"application/json");
    FDelivered = false;
    if (!PassSendChecks()) {
      ReportNothingSent();
      return;
    }

    const std::string Body = PushBody();
    TakeRetryKey(Body);
    TRESTRequest& Request = *FREST->Request();
    AddBearerAuthorization(Request, FAccess_Token);
    Request.Params().AddItem(u"X-Line-Retry-Key", FRetryKey, pkHTTPHEADER, poDoNotEncode);
    Request.Params().AddItem(u"body", Utf8ToUtf16(Body), pkREQUESTBODY, poDoNotEncode, u"application/json");
    if (FREST->Client()->BaseURL() != FPushServer)
      FREST->Client()->SetBaseURL(FPushServer);
    if (FREST->RequestMothod() != rmPOST)
      FREST->SetRequestMothod(rmPOST);
    Exchange();
    TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);

    FDelivered = (FStatusCode >= 200 && FStatusCode <= 299) || (FStatusCode == 409 && FRetrying);
    if (FDelivered) {
      FRetryKey.clear();
      FRetryFor.clear();
    }
    DoAfterSendMessage();
  } catch (const std::exception&) {
    FResponseHeader.Clear();
    FResponseHeader.Add(std::u16string(SendFailedMessage));
    RaiseWithCause(SendFailedMessage, FAccess_Token);
  }
}

void TKavoLineMessaging::ValidateAccessToken() {
  if (FREST->RequestMothod() != rmGET)
    FREST->SetRequestMothod(rmGET);
  ClearParams();
  AddBearerAuthorization(*FREST->Request(), FAccess_Token);
  try {
    FREST->Client()->SetBaseURL(FBotInfoServer);
    Exchange();
    FResponseHeader.Clear();
    TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
    DoAfterValidateAccessToken();
  } catch (const std::exception&) {
    RaiseWithCause(ValidateFailedMessage, FAccess_Token);
  }
}

} // namespace kv
