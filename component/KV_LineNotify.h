// KV_LineNotify: TKavoLineNotify, the notification component.
#pragma once

#include "KV_LineService.h"

#include <string>
#include <string_view>

namespace kv {

/// Sends notifications to the notification service and checks access tokens.
///
/// Holds the token, the text and the optional parts of one notification, owns the one REST operation
/// that carries every request, keeps the outcome of the last exchange and reports it through its
/// events. Problems found before a request is sent are an outcome with status 0 and status text "-";
/// a failed exchange is an Exception with the operation's fixed message.
class TKavoLineNotify : public TKavoLineService {
public:
  /// AComponent, when given, owns the component: see TComponent for who deletes it.
  explicit TKavoLineNotify(TComponent* AComponent = nullptr);

  /// Sends the notification. Blank token or text, or no network: an outcome with status 0, "-" and
  /// diagnostic lines, no request. Raises Exception "Can not send message to Line server." when the
  /// exchange (or the event handler) fails; the event is then not raised. What failed is kept as the
  /// nested cause (a TRESTFailure for the exchange, see KvRestFailure.h), the token blotted out. A
  /// 2xx reply whose body alone broke raises the event; RestOperation().Response()->Warning() says
  /// what was wrong with the body.
  void SendMessage() override;
  /// Asks the service whether the token is valid. Raises Exception
  /// "Cann not get status from LINE API Services." when the exchange (or the handler) fails, with the
  /// cause nested as SendMessage does.
  void ValidateAccessToken() override;

  /// Both endpoints follow the origin.
  void SetApiOrigin(std::u16string_view Origin) override;
  /// Absolute addresses of the notify and status endpoints.
  const std::u16string& NotifyEndpoint() const { return FLineServer; }
  const std::u16string& StatusEndpoint() const { return FStatusServer; }

private:
  void BuildMessageParams();

  std::u16string FLineServer;
  std::u16string FStatusServer;
};

} // namespace kv
