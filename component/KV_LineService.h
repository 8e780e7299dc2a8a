// What the notify and messaging components share: the outcome event, the checks made before a send,
// the authorization header, the taking of a reply and a few text rules.
#pragma once

#include "KV_RESTTools.h"
#include "KvClasses.h"
#include "KvText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

} // namespace kv
