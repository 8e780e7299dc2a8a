// TKavoLineMessaging: messages through LINE's Messaging API, in the shape of TKavoLineNotify.
#pragma once

#include "KV_LineService.h"
#include "KV_MessagingPlan.h"
#include "KV_MessagingReply.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// A new retry key: a random version-4 UUID from the kernel's random source. Raises Exception when
/// the kernel gives no random numbers.
std::u16string NewRetryKey();

/// One request of the last send and how it went.
struct TKvRequestResult {
  TKvRequestGroup Group;
  std::u16string RetryKey; ///< empty for a dry run, which carries none
  int StatusCode =
      0; ///< 0 while not sent in the last send (it went through earlier, or a request before it failed)
  std::u16string RequestId; ///< X-Line-Request-Id of its reply; of the earlier request a 409 says delivered
  bool Accepted =
      false; ///< a 2xx reply, or a 409 answering a repeated retry key (a dry run: the messages are valid)
};

/// Sends messages to users, groups and rooms, or to every friend of the channel, through the Messaging
/// API; checks the messages without sending them; asks for the month's allowance; checks a channel
/// access token.
///
/// The same shape as TKavoLineNotify, so a host switches with few changes: the token, the text and
/// the optional image and sticker, the same events with the same five values, the same diagnostics
/// (plus those for the recipients) and the same fixed messages on a failed exchange, whose cause is
/// kept as the nested exception. A request carries, in this order, the text as one to five text
/// messages, an image (both addresses set) and a sticker (both numbers above 0): five objects at
/// most. imageFile is held for hosts that switch from TKavoLineNotify: the Messaging API takes images
/// by address only, so a send with an image file is refused before anything goes out; imageFullsize
/// and imageThumbnail must be https addresses. The text's lines are sent joined by "\n", without a
/// trailing line break; a text over 5000 UTF-16 code units goes whole as several text messages (see
/// SplitLongText), and one too long for the objects left is refused before anything goes out.
///
/// The recipients are cut into requests as SplitRecipients says: one push, multicasts of up to 500
/// user IDs, one push for each group or room. Each request carries an "X-Line-Retry-Key" of its own:
/// the same send made again after a request was not accepted (a dropped connection, a time-out, an
/// error status) skips the requests that went through and gives the others their same keys, so the
/// service delivers each at most once; a changed send, or one made again after everything was
/// accepted, gets new keys. A 409 answering a repeated key means an earlier attempt was accepted.
class TKavoLineMessaging : public TKavoLineService {
public:
  explicit TKavoLineMessaging(TComponent* AComponent = nullptr);
  ~TKavoLineMessaging() override;

  /// The first recipient, or empty; setting it makes it the only one.
  const std::u16string& To() const;
  void SetTo(std::u16string_view Value) { FRecipients.assign(1, std::u16string(Value)); }
  /// User, group and room IDs, as given.
  const std::vector<std::u16string>& Recipients() const { return FRecipients; }
  void SetRecipients(std::vector<std::u16string> Value) { FRecipients = std::move(Value); }

  /// When true, SendMessage and Broadcast only ask the service whether the messages are valid (the
  /// validate endpoint of each kind of request the send would make, once each, without a retry
  /// key): nothing is delivered and no retry key is used up.
  bool DryRun() const { return FDryRun; }
  void SetDryRun(bool Value) { FDryRun = Value; }

  /// Sends the messages to the recipients. Blank token, text or recipients, an image file, an image
  /// address that is not https, a text too long, or no network: an outcome with status 0, "-" and
  /// diagnostic lines, no request. Each reply raises the send event, in order. A send of one
  /// request whose reply is not accepted ends with that outcome, as TKavoLineNotify's does. With
  /// several requests, the first that fails ends the send: a reply not accepted raises Exception
  /// "Can not send message to Line server." with a TKvLineRefusal (which request, the status, the
  /// error body's message and details) nested, after its event; a failed exchange raises the same
  /// with the exchange's exception nested under a line saying which request. Requests() says which
  /// went through.
  void SendMessage() override;
  /// Sends the messages to every friend of the channel (no recipient needed), as SendMessage does.
  void Broadcast();
  /// Asks the service about the channel (the bot's name and ID) with the token. Raises Exception
  /// "Cann not get status from LINE API Services." when the exchange (or the handler) fails.
  void ValidateAccessToken() override;

  /// The month's message allowance, and how many messages were sent this month. Raise Exception
  /// "Can not get the message quota from LINE API Services." when the exchange fails (cause nested),
  /// the reply is not accepted (a TKvLineRefusal nested) or its body is not understood.
  TKvMessageQuota GetMessageQuota();
  int64_t GetMessageQuotaConsumption();

  /// True when every request of the last send was accepted; false for a dry run.
  bool Delivered() const { return FDelivered; }
  /// The requests of the last send, in the order made.
  const std::vector<TKvRequestResult>& Requests() const { return FResults; }
  /// X-Line-Request-Id of the last reply (LINE asks for it in support requests); empty when none.
  const std::u16string& RequestId() const { return FRequestId; }
  /// The retry key the first request not yet accepted carries when the same send is made again;
  /// empty when none is pending.
  const std::u16string& RetryKey() const;
  /// The key the first request of the next send carries, for a send tried before (by another
  /// process, say): a 409 then means an earlier attempt was accepted. Empty: the next send makes keys
  /// of its own. Either way, what is pending from earlier sends is forgotten.
  void SetRetryKey(std::u16string_view Value);

  /// Every endpoint follows the origin.
  void SetApiOrigin(std::u16string_view Origin) override;
  /// Absolute addresses of the push and bot-info endpoints.
  const std::u16string& PushEndpoint() const { return FPushServer; }
  const std::u16string& BotInfoEndpoint() const { return FBotInfoServer; }

  /// The most code units of text one text message carries.
  static constexpr size_t MaxTextLength = MaxTextMessageLength;

private:
  /// A request as it goes out: where, what, and the key that makes a retry of it safe.
  struct TPlanned {
    TKvRequestGroup Group;
    std::u16string Endpoint;
    std::string Body;
    std::u16string RetryKey;
    bool Tried = false; // its key went out before: a 409 on it means accepted
    bool Accepted = false;
  };

  void Send(const std::vector<TKvRequestGroup>& Groups, bool NeedsRecipient);
  bool PassSendChecks(bool NoRecipient, std::vector<std::u16string>& Texts);
  std::vector<TPlanned> Plan(const std::vector<TKvRequestGroup>& Groups, const std::string& Messages) const;
  std::vector<TPlanned> DryRunPlan(const std::vector<TKvRequestGroup>& Groups,
                                   const std::string& Messages) const;
  void TakePlan(std::vector<TPlanned> Planned);
  bool SendPlanned(std::vector<TPlanned>& Planned, bool KeepKeys);
  void SendOne(TPlanned& P, TKvRequestResult& Result, size_t Index, size_t Count, bool KeepKeys);
  std::string GetJson(std::u16string_view Path);

  std::vector<std::u16string> FRecipients;
  bool FDryRun = false;
  bool FDelivered = false;
  std::vector<TKvRequestResult> FResults;
  std::u16string FRequestId;

  std::vector<TPlanned> FPending; // the last send while some of it is not accepted
  std::u16string FGivenKey;       // set by SetRetryKey: the next send's first request carries it

  std::u16string FPushServer;
  std::u16string FBotInfoServer;
};

} // namespace kv
