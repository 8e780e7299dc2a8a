// KV_LineNotify: TKavoLineNotify, the notification component.
#pragma once

#include "KV_LineService.h"

#include <memory>
#include <string>
#include <string_view>

namespace kv {

/// Sends notifications to the notification service and checks access tokens.
///
/// Holds the token, the text and the optional parts of one notification, owns the one REST operation
/// that carries every request, keeps the outcome of the last exchange and reports it through its
/// events. Problems found before a request is sent are an outcome with status 0 and status text "-";
/// a failed exchange is an Exception with the operation's fixed message.
class TKavoLineNotify : public TComponent {
public:
  /// AComponent, when given, owns the component: see TComponent for who deletes it.
  explicit TKavoLineNotify(TComponent* AComponent = nullptr);

  const std::u16string& About() const { return FAbout; }

  const std::u16string& Access_Token() const { return FAccess_Token; }
  void SetAccess_Token(std::u16string_view Value) { FAccess_Token = Value; }
  const std::u16string& imageFile() const { return FimageFile; }
  void SetimageFile(std::u16string_view Value) { FimageFile = Value; }
  const std::u16string& imageFullsize() const { return FimageFullsize; }
  void SetimageFullsize(std::u16string_view Value) { FimageFullsize = Value; }
  const std::u16string& imageThumbnail() const { return FimageThumbnail; }
  void SetimageThumbnail(std::u16string_view Value) { FimageThumbnail = Value; }
  int stickerId() const { return FstickerId; }
  void SetstickerId(int Value) { FstickerId = Value; }
  int stickerPackageId() const { return FstickerPackageId; }
  void SetstickerPackageId(int Value) { FstickerPackageId = Value; }

  /// The component's own message list; callers may change it in place.
  TStringList& Text() { return FMessage; }
  /// Copies Value's items when its text form differs from the current one; the list object stays.
  void SetText(const TStringList& Value);

  const TKavoResponeMessageEvent& OnAfterSendMessage() const { return FOnAfterSendMessage; }
  void SetOnAfterSendMessage(TKavoResponeMessageEvent Handler) { FOnAfterSendMessage = std::move(Handler); }
  const TKavoOnAfterValidateAccessToken& OnAfterValidateAccessToken() const {
    return FOnAfterValidateAccessToken;
  }
  void SetOnAfterValidateAccessToken(TKavoOnAfterValidateAccessToken Handler) {
    FOnAfterValidateAccessToken = std::move(Handler);
  }

  /// Raised while an exchange runs, in the calling thread: often while bytes move, and at least about
  /// once a second while it waits, so a program can keep its windows alive from it. The handler may
  /// call Abort; it must not start another exchange of this component.
  const TKavoProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TKavoProgressEvent Handler) { FOnProgress = std::move(Handler); }
  /// Ends the running exchange at its next progress report (from the progress handler, or anything it
  /// runs). The command then fails as any failed exchange does, with its usual message; the nested
  /// cause is an Exception with the message "cancelled". Without a running exchange it does nothing.
  void Abort() { FAbortRequested = FExchanging; }

  /// Sends the notification. Blank token or text, or no network: an outcome with status 0, "-" and
  /// diagnostic lines, no request. Raises Exception "Can not send message to Line server." when the
  /// exchange (or the event handler) fails; the event is then not raised. What failed is kept as the
  /// nested cause (a TRESTFailure for the exchange, see KvRestFailure.h), the token blotted out. A
  /// 2xx reply whose body alone broke raises the event; RestOperation().Response()->Warning() says
  /// what was wrong with the body.
  void SendMessage();
  /// Asks the service whether the token is valid. Raises Exception
  /// "Cann not get status from LINE API Services." when the exchange (or the handler) fails, with the
  /// cause nested as SendMessage does.
  void ValidateAccessToken();
  /// Clears the request's parameters; the transient authorization header stays.
  void ClearParams();

  /// Origin of the notification API (scheme, host, optional port), for a compatible relay or a test
  /// server; both endpoints follow it. Defaults to the build-time setting.
  const std::u16string& ApiOrigin() const { return FApiOrigin; }
  void SetApiOrigin(std::u16string_view Origin);
  /// Absolute addresses of the notify and status endpoints.
  const std::u16string& NotifyEndpoint() const { return FLineServer; }
  const std::u16string& StatusEndpoint() const { return FStatusServer; }

  /// The REST operation that carries every request (for transport settings such as an extra CA file
  /// or time-outs). Owned by the component.
  TKavoRestOperation& RestOperation() { return *FREST; }

private:
  void BuildMessageParams();
  void DoAfterSendMessage();
  void DoAfterValidateAccessToken();
  void Exchange();

  // Declared ahead of the lists and made in the constructor's body, so that it is made after them and
  // destroyed after them, before the base class: the request and response it holds are registered
  // with this component and leave it first.
  std::unique_ptr<TKavoRestOperation> FREST;
  TStringList FMessage;
  TStringList FResponseHeader;
  TStringList FResponseContent;

  std::u16string FAccess_Token;
  int FStatusCode = 0;
  std::u16string FStatusText;
  std::u16string FAbout;
  std::u16string FLineServer;
  std::u16string FimageThumbnail;
  std::u16string FimageFullsize;
  std::u16string FimageFile;
  int FstickerPackageId = 0;
  int FstickerId = 0;
  TKavoResponeMessageEvent FOnAfterSendMessage;
  TKavoOnAfterValidateAccessToken FOnAfterValidateAccessToken;
  TKavoProgressEvent FOnProgress;
  bool FExchanging = false;
  bool FAbortRequested = false;

  std::u16string FApiOrigin;
  std::u16string FStatusServer;
};

} // namespace kv
