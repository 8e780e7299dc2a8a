/*
 * Sends a text with optional image and sticker fields as one form-encoded POST, and tests the
 * token with a GET to a second address. Both operations share a single REST request, so each one
 * sets the method and address it needs and clears the earlier parameters before it fills in its
 * own. The reply goes into the inherited status fields and lists, which the events then pass on.
 * Refused input still ends in the send event, while a failed exchange or a throwing handler ends
 * in a nested exception.
 */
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
constexpr size_t MaxMessageLength = 1000;

// A file exists at Path (symbolic links followed); a directory is not an image file.
bool ImageFileExists(std::u16string_view Path) {
  // These overloads report trouble through Ec instead of throwing, so a path whose existence
  // cannot be determined counts as no file.
  std::error_code Ec;
  const std::filesystem::path P(Utf16ToUtf8(Path));
  return std::filesystem::exists(P, Ec) && !std::filesystem::is_directory(P, Ec);
}
} // namespace

TKavoLineNotify::TKavoLineNotify(TComponent* AComponent)
    : TKavoLineService(AComponent,
                       u"TKavoLineNotify 1.0, a LINE Notify component by the KvLineNotify developers") {
  // Needs FREST, which the base constructor has already made. Both endpoints are empty until this
  // call.
  SetApiOrigin(DefaultApiOrigin);
}

void TKavoLineNotify::SetApiOrigin(std::u16string_view Origin) {
  FApiOrigin = TrimAddress(Origin);
  FLineServer = FApiOrigin + std::u16string(NotifyPath);
  FStatusServer = FApiOrigin + std::u16string(StatusPath);
  FREST->SetBaseURL(FLineServer);
}

void TKavoLineNotify::BuildMessageParams() {
  TRESTRequest& Request = *FREST->Request();
  AddBearerAuthorization(Request, FAccess_Token);

  const std::u16string Whole = FMessage.Text();
  // Surrounding blanks do not count towards the limit. 1001 letters are cut to 1000, or to 999
  // when the 1000th unit is a high surrogate. The cut is stored in FMessage, so Text() returns the
  // shortened form afterwards.
  if (Trim(Whole).size() > MaxMessageLength)
    FMessage.SetText(std::u16string_view(Whole).substr(0, CutWithoutSplittingPair(Whole, MaxMessageLength)));
  Request.AddParameter(u"message", ToUTF8CharString(FMessage.Text()));

  if (!IsBlank(FimageThumbnail))
    Request.AddParameter(u"imageThumbnail", ToUTF8CharString(FimageThumbnail));
  if (!IsBlank(FimageFullsize))
    Request.AddParameter(u"imageFullsize", ToUTF8CharString(FimageFullsize));
  if (!IsBlank(FimageFile) && ImageFileExists(FimageFile))
    Request.Params().AddItem(u"imageFile", FimageFile, pkFILE, poDoNotEncode);
  // Both numbers must be positive: package 1 with sticker 0 sends neither parameter.
  if (FstickerPackageId > 0 && FstickerId > 0) {
    Request.AddParameter(u"stickerPackageId", IntToStr(FstickerPackageId));
    Request.AddParameter(u"stickerId", IntToStr(FstickerId));
  }
}

void TKavoLineNotify::SendMessage() {
  try {
    FResponseHeader.Clear();
    FResponseContent.Clear();
    ClearParams();
    FREST->Client()->SetContentType(u"application/x-www-form-urlencoded");

    // Both input checks are evaluated, so a blank token and a blank text give two lines. The
    // network is asked about only when both pass.
    if (!PassInputChecks({{IsBlank(FAccess_Token), std::u16string(AccessTokenEmptyLine)},
                          {IsBlank(FMessage.Text()), std::u16string(TextEmptyLine)}},
                         FResponseHeader) ||
        !PassOnlineCheck(FResponseHeader)) {
      ReportNothingSent();
      return;
    }

    BuildMessageParams();
    // An earlier ValidateAccessToken leaves the client pointing at the status endpoint.
    if (FREST->Client()->BaseURL() != FLineServer)
      FREST->Client()->SetBaseURL(FLineServer);
    if (FREST->RequestMothod() != rmPOST)
      FREST->SetRequestMothod(rmPOST);
    Exchange();
    TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
    DoAfterSendMessage();
  } catch (const std::exception&) {
    FResponseHeader.Clear();
    FResponseHeader.Add(std::u16string(SendFailedMessage));
    RaiseWithCause(SendFailedMessage, FAccess_Token);
  }
}

void TKavoLineNotify::ValidateAccessToken() {
  if (FREST->RequestMothod() != rmGET)
    FREST->SetRequestMothod(rmGET);
  ClearParams();
  AddBearerAuthorization(*FREST->Request(), FAccess_Token);
  try {
    FREST->Client()->SetBaseURL(FStatusServer);
    Exchange();
    // Cleared only after the exchange has succeeded, because TakeReply appends. A failed exchange
    // therefore leaves the previous outcome in place.
    FResponseHeader.Clear();
    TakeReply(*FREST->Response(), FStatusCode, FStatusText, FResponseHeader, FResponseContent);
    DoAfterValidateAccessToken();
  } catch (const std::exception&) {
    RaiseWithCause(ValidateFailedMessage, FAccess_Token);
  }
}

} // namespace kv
