// TKavoLineMessaging: push messages through LINE's Messaging API, in the shape of TKavoLineNotify.
#pragma once

#include "KV_LineService.h"

#include <string>
#include <string_view>

namespace kv {

/// Pushes a message to one user, group or room through the Messaging API, and checks a channel
/// access token.
///
/// The same shape as TKavoLineNotify, so a host switches with few changes: the token, the text and
/// the optional image and sticker, the same events with the same five values, the same diagnostics
/// (plus one for a blank recipient) and the same fixed messages on a failed exchange, whose cause is
/// kept as the nested exception. A push carries up to three messages, in this order: the text, an
/// image (both addresses set) and a sticker (both numbers above 0).
///
/// Every notification carries an "X-Line-Retry-Key": the same notification sent again after it was
/// not delivered (a dropped connection, a time-out, an error status) carries the same key, so the
/// service delivers it at most once; a changed notification, or one sent again after it was
/// delivered, gets a new key. A 409 answering a repeated key means an earlier attempt was accepted:
/// Delivered() is then true.
/// A new retry key: a random version-4 UUID from the kernel's random source. Raises Exception when
/// the kernel gives no random numbers.
std::u16string NewRetryKey();

class TKavoLineMessaging : public TKavoLineService {
public:
  explicit TKavoLineMessaging(TComponent* AComponent = nullptr);
  ~TKavoLineMessaging() override;

  /// The recipient: a user, group or room ID.
  const std::u16string& To() const { return FTo; }
  void SetTo(std::u16string_view Value) { FTo = Value; }
  // imageFile is held for hosts that switch from TKavoLineNotify: the Messaging API takes images by
  // address only, so a send with an image file is refused before anything goes out. imageFullsize
  // and imageThumbnail must be https addresses. The text's lines are sent joined by "\n", without a
  // trailing line break, cut to MaxTextLength code units.

  /// Pushes the message. Blank token, text or recipient, an image file, an image address that is not
  /// https, or no network: an outcome with status 0, "-" and diagnostic lines, no request. Raises
  /// Exception "Can not send message to Line server." when the exchange (or the event handler) fails,
  /// with the exchange's exception nested; the event is then not raised.
  void SendMessage() override;
  /// Asks the service about the channel (the bot's name and ID) with the token. Raises Exception
  /// "Cann not get status from LINE API Services." when the exchange (or the handler) fails.
  void ValidateAccessToken() override;
  /// True when the last send was accepted: a 2xx reply, or a 409 answering a repeated retry key.
  bool Delivered() const { return FDelivered; }
  /// The retry key that a send of the same notification carries next; empty when none is pending.
  const std::u16string& RetryKey() const { return FRetryKey; }
  /// The key the next send carries, for a notification tried before (by another process, say): a 409
  /// then means an earlier attempt was accepted. Empty: the next send makes a key of its own.
  void SetRetryKey(std::u16string_view Value);

  /// Both endpoints follow the origin.
  void SetApiOrigin(std::u16string_view Origin) override;
  /// Absolute addresses of the push and bot-info endpoints.
  const std::u16string& PushEndpoint() const { return FPushServer; }
  const std::u16string& BotInfoEndpoint() const { return FBotInfoServer; }

  /// The most code units of text one push carries.
  static constexpr size_t MaxTextLength = 5000;

private:
  bool PassSendChecks();
  std::string PushBody() const;
  void TakeRetryKey(const std::string& Body);

  std::u16string FTo;
  bool FDelivered = false;

  std::u16string FRetryKey;
  std::string FRetryFor; // the endpoint and body the key was made for
  bool FRetrying = false;
  bool FRetryKeyGiven = false; // set by SetRetryKey: the next send keeps FRetryKey whatever its body

  std::u16string FPushServer;
  std::u16string FBotInfoServer;
};

} // namespace kv
