// What the notify and messaging components share: their base class (token, optional parts, text,
// outcome, events, progress and Abort), the checks made before a send, the authorization header, the
// taking of a reply and a few text rules.
#pragma once

#include "KV_RESTTools.h"
#include "KvClasses.h"
#include "KvText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

/// Raised with the outcome of an exchange. The two lists are the component's own: a handler that
/// keeps them must copy them.
using TKavoResponeMessageEvent =
    std::function<void(TObject* Sender, int StatusCode, const std::u16string& StatusText,
                       TStringList& ResponseHeader, TStringList& ResponseContent)>;
using TKavoOnAfterValidateAccessToken = TKavoResponeMessageEvent;
/// Raised from inside an exchange: bytes of the request body sent and to send, bytes of the reply
/// body received and expected (0 while not known).
using TKavoProgressEvent = std::function<void(TObject* Sender, uint64_t Sent, uint64_t ToSend,
                                              uint64_t Received, uint64_t ToReceive)>;

/// Diagnostic lines and the status text of an outcome for which nothing was sent.
inline constexpr std::u16string_view AccessTokenEmptyLine = u"Access Token can not be Empty!";
inline constexpr std::u16string_view TextEmptyLine = u"Text can not be Empty!";
inline constexpr std::u16string_view OfflineLine =
    u"No internet connection or Network connection is unstable!!!.";
inline constexpr std::u16string_view NothingSentStatusText = u"-";
/// The fixed messages of a failed send and of a failed validation.
inline constexpr std::u16string_view SendFailedMessage = u"Can not send message to Line server.";
inline constexpr std::u16string_view ValidateFailedMessage = u"Cann not get status from LINE API Services.";

/// One check made before a send: when Failed, Line goes to the outcome's header lines.
struct TKvInputCheck {
  bool Failed;
  std::u16string Line;
};

/// Adds the line of every failed check to Header, in the order given; true when none failed.
bool PassInputChecks(std::initializer_list<TKvInputCheck> Checks, TStringList& Header);
/// True when the machine reports itself online; otherwise adds OfflineLine to Header.
bool PassOnlineCheck(TStringList& Header);

/// The "Authorization" header with "Bearer " and the token as held: transient, so clearing the
/// parameters keeps it, and replaced by name, so each request carries exactly one.
void AddBearerAuthorization(TRESTRequest& Request, std::u16string_view Token);

/// Status, status text, header lines (appended to what Header holds) and body (Content's one item)
/// of the reply just read. The body's text moves from Response to Content rather than being copied.
void TakeReply(TRESTResponse& Response, int& StatusCode, std::u16string& StatusText, TStringList& Header,
               TStringList& Content);

/// Raises Exception(Message), the document-fixed message of a failed send or validation, with the
/// exception being handled kept as its nested cause (std::throw_with_nested), Token (of 8 characters
/// or more) blotted out of the cause's message. Only for use inside a catch handler.
[[noreturn]] void RaiseWithCause(std::u16string_view Message, std::u16string_view Token);

/// Copies Value's items into Target, inside one update bracket, when their text forms differ.
void AssignText(TStringList& Target, const TStringList& Value);

/// How many code units of Text to keep so that at most Max remain and no surrogate pair is split.
size_t CutWithoutSplittingPair(std::u16string_view Text, size_t Max);

/// What the notification and messaging components have in common: the token, the text and the
/// optional image and sticker, the outcome of the last exchange and the events that report it, the
/// checks made before a send, progress and Abort, and the one REST operation that carries every
/// request. Problems found before a request is sent are an outcome with status 0 and status text
/// "-"; a failed exchange is an Exception with the operation's fixed message, its cause nested.
class TKavoLineService : public TComponent {
public:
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

  /// Sends the notification or message; see each component.
  virtual void SendMessage() = 0;
  /// Asks the service about the token; see each component.
  virtual void ValidateAccessToken() = 0;
  /// Clears the request's parameters; the transient authorization header stays.
  void ClearParams();

  /// Origin of the service (scheme, host, optional port), for a compatible relay or a test server;
  /// every endpoint follows it. Defaults to the build-time setting.
  const std::u16string& ApiOrigin() const { return FApiOrigin; }
  virtual void SetApiOrigin(std::u16string_view Origin) = 0;

  /// The REST operation that carries every request (for transport settings such as an extra CA file
  /// or time-outs). Owned by the component.
  TKavoRestOperation& RestOperation() { return *FREST; }

protected:
  /// AComponent, when given, owns the component: see TComponent for who deletes it.
  TKavoLineService(TComponent* AComponent, std::u16string About);
  ~TKavoLineService() override;

  void DoAfterSendMessage();
  void DoAfterValidateAccessToken();
  /// The outcome of a send refused before any request: status 0, "-", the diagnostic lines already in
  /// the response header list; raises the send event.
  void ReportNothingSent();
  /// Runs the prepared request, reporting its progress; Abort ends it from inside.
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
  std::u16string FimageThumbnail;
  std::u16string FimageFullsize;
  std::u16string FimageFile;
  int FstickerPackageId = 0;
  int FstickerId = 0;
  std::u16string FApiOrigin;

private:
  TKavoResponeMessageEvent FOnAfterSendMessage;
  TKavoOnAfterValidateAccessToken FOnAfterValidateAccessToken;
  TKavoProgressEvent FOnProgress;
  bool FExchanging = false;
  bool FAbortRequested = false;
};

} // namespace kv
