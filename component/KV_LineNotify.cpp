#include "KV_LineNotify.h"

#include "KV_SysUtils.h"
#include "KvConfig.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace kv {

namespace {
constexpr std::u16string_view NotifyPath = u"/api/notify";
constexpr std::u16string_view StatusPath = u"/api/status";
constexpr std::u16string_view SendFailedMessage = u"Can not send message to Line server.";
constexpr std::u16string_view ValidateFailedMessage = u"Cann not get status from LINE API Services.";
constexpr size_t MaxMessageLength = 1000;

std::u16string NormalizedOrigin(std::u16string_view Origin) {
  std::u16string Out = Trim(Origin);
  while (!Out.empty() && Out.back() == u'/')
    Out.pop_back();
  return Out;
}

// A file exists at Path (symbolic links followed); a directory is not an image file.
bool ImageFileExists(std::u16string_view Path) {
  std::error_code Ec;
  const std::filesystem::path P(Utf16ToUtf8(Path));
  return std::filesystem::exists(P, Ec) && !std::filesystem::is_directory(P, Ec);
}

bool IsHighSurrogate(char16_t C) {
  return C >= 0xD800 && C <= 0xDBFF;
}
} // namespace

TKavoLineNotify::TKavoLineNotify(TComponent* AComponent) : TComponent(AComponent) {
  FMessage = std::make_unique<TStringList>();
  FResponseHeader = std::make_unique<TStringList>();
  FResponseContent = std::make_unique<TStringList>();
  FAbout = u"TKavoLineNotify 1.0, a LINE Notify component by the KvLineNotify developers";
  FApiOrigin = NormalizedOrigin(DefaultApiOrigin);
  FLineServer = FApiOrigin + std::u16string(NotifyPath);
  FStatusServer = FApiOrigin + std::u16string(StatusPath);
  FREST = std::make_unique<TKavoRestOperation>(this, TKvMethod::POST);
  FREST->SetBaseURL(FLineServer);
}

TKavoLineNotify::~TKavoLineNotify() {
  FMessage.reset();
  FResponseHeader.reset();
  FResponseContent.reset();
  FREST.reset();
}

void TKavoLineNotify::SetText(const TStringList& Value) {
  if (Value.Text() == FMessage->Text())
    return;
  FMessage->BeginUpdate();
  try {
    FMessage->Assign(Value);
  } catch (...) {
    FMessage->EndUpdate();
    throw;
  }
  FMessage->EndUpdate();
}

void TKavoLineNotify::SetApiOrigin(std::u16string_view Origin) {
  FApiOrigin = NormalizedOrigin(Origin);
  FLineServer = FApiOrigin + std::u16string(NotifyPath);
  FStatusServer = FApiOrigin + std::u16string(StatusPath);
  FREST->SetBaseURL(FLineServer);
}

void TKavoLineNotify::ClearParams() {
  FREST->Request()->Params().Clear();
}

void TKavoLineNotify::DoAfterSendMessage() {
  if (FOnAfterSendMessage)
    FOnAfterSendMessage(this, FStatusCode, FStatusText, *FResponseHeader, *FResponseContent);
}

void TKavoLineNotify::DoAfterValidateAccessToken() {
  if (FOnAfterValidateAccessToken)
    FOnAfterValidateAccessToken(this, FStatusCode, FStatusText, *FResponseHeader, *FResponseContent);
}

void TKavoLineNotify::AddAuthorization() {
  // Transient, so clearing the parameters keeps it, and replaced by name, so each request carries one.
  FREST->Request()->AddAuthParameter(u"Authorization", u"Bearer " + FAccess_Token, pkHTTPHEADER,
                                     poDoNotEncode | poTransient);
}

// Status, header lines (appended to what the list holds) and body of the reply just read.
void TKavoLineNotify::TakeResponse() {
  const TRESTResponse& Response = *FREST->Response();
  FStatusCode = Response.StatusCode();
  FStatusText = Response.StatusText();
  for (const auto& Line : Response.Headers())
    FResponseHeader->Add(Line);
  FResponseContent->Clear();
  FResponseContent->Add(Response.Content());
}

// Runs the prepared request, reporting its progress; Abort ends it from inside.
void TKavoLineNotify::Exchange() {
  struct TGuard {
    TKavoLineNotify& Self;
    ~TGuard() {
      Self.FExchanging = false;
      Self.FAbortRequested = false;
      Self.FREST->Request()->SetOnProgress(nullptr);
    }
  } Guard{*this};
  FExchanging = true;
  FAbortRequested = false;
  FREST->Request()->SetOnProgress([this](const TRESTProgress& P, bool& Abort) {
    if (FOnProgress)
      FOnProgress(this, P.Sent, P.ToSend, P.Received, P.ToReceive);
    Abort = FAbortRequested;
  });
  FREST->Execute();
}

void TKavoLineNotify::BuildMessageParams() {
  TRESTRequest& Request = *FREST->Request();
  AddAuthorization();

  const std::u16string Whole = FMessage->Text();
  if (Trim(Whole).size() > MaxMessageLength) {
    size_t Cut = MaxMessageLength;
    // Never split a surrogate pair: half a character would be invalid on the wire.
    if (IsHighSurrogate(Whole[Cut - 1]))
      --Cut;
    FMessage->SetText(std::u16string_view(Whole).substr(0, Cut));
  }
  Request.AddParameter(u"message", ToUTF8CharString(FMessage->Text()));

  if (!IsBlank(FimageThumbnail))
    Request.AddParameter(u"imageThumbnail", ToUTF8CharString(FimageThumbnail));
  if (!IsBlank(FimageFullsize))
    Request.AddParameter(u"imageFullsize", ToUTF8CharString(FimageFullsize));
  if (!IsBlank(FimageFile) && ImageFileExists(FimageFile))
    Request.Params().AddItem(u"imageFile", FimageFile, pkFILE, poDoNotEncode);
  if (FstickerPackageId > 0 && FstickerId > 0) {
    Request.AddParameter(u"stickerPackageId", IntToStr(FstickerPackageId));
    Request.AddParameter(u"stickerId", IntToStr(FstickerId));
  }
}

void TKavoLineNotify::SendMessage() {
  try {
    FResponseHeader->Clear();
    FResponseContent->Clear();
    ClearParams();
    FREST->Client()->SetContentType(u"application/x-www-form-urlencoded");

    const bool HasAccessToken = !IsBlank(FAccess_Token);
    const bool HasText = !IsBlank(FMessage->Text());
    if (!HasAccessToken)
      FResponseHeader->Add(u"Access Token can not be Empty!");
    if (!HasText)
      FResponseHeader->Add(u"Text can not be Empty!");
    if (!HasAccessToken || !HasText) {
      FStatusCode = 0;
      FStatusText = u"-";
      DoAfterSendMessage();
      return;
    }
    if (!IsInternetConnected()) {
      FStatusCode = 0;
      FStatusText = u"-";
      FResponseHeader->Add(u"No internet connection or Network connection is unstable!!!.");
      DoAfterSendMessage();
      return;
    }

    BuildMessageParams();
    if (FREST->Client()->BaseURL() != FLineServer)
      FREST->Client()->SetBaseURL(FLineServer);
    if (FREST->RequestMothod() != rmPOST)
      FREST->SetRequestMothod(rmPOST);
    Exchange();
    TakeResponse();
    DoAfterSendMessage();
  } catch (const std::exception&) {
    FResponseHeader->Clear();
    FResponseHeader->Add(std::u16string(SendFailedMessage));
    std::throw_with_nested(Exception(std::u16string(SendFailedMessage)));
  }
}

void TKavoLineNotify::ValidateAccessToken() {
  if (FREST->RequestMothod() != rmGET)
    FREST->SetRequestMothod(rmGET);
  ClearParams();
  AddAuthorization();
  try {
    FREST->Client()->SetBaseURL(FStatusServer);
    Exchange();
    FResponseHeader->Clear();
    TakeResponse();
    DoAfterValidateAccessToken();
  } catch (const std::exception&) {
    std::throw_with_nested(Exception(std::u16string(ValidateFailedMessage)));
  }
}

} // namespace kv
