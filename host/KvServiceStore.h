// The desktop program's service choice, kept in the token store beside the access token, in a
// section of its own, so that the [Authen] entry reads as it always has.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

/// The service the desktop program sends through.
enum class TKvService { Notify, Messaging };

/// What the Authorization dialog keeps besides the access token.
struct TKvServiceSettings {
  TKvService Service = TKvService::Notify;
  /// The notification service's origin for a relay; empty means the built-in address.
  std::u16string NotifyOrigin;
  /// The Messaging API channel access token and the push recipient (a user, group or room ID).
  std::u16string ChannelToken;
  std::u16string Recipient;

  bool operator==(const TKvServiceSettings&) const = default;
};

/// The section and its keys. The channel token is stored scrambled, as the access token is.
inline constexpr std::u16string_view ServiceSection = u"Service";
inline constexpr std::u16string_view ServiceKindKey = u"Kind";
inline constexpr std::u16string_view NotifyOriginKey = u"Notify_Origin";
inline constexpr std::u16string_view ChannelTokenKey = u"Channel_Token";
inline constexpr std::u16string_view RecipientKey = u"To";
/// Values of ServiceKindKey; anything else reads as the notification service.
inline constexpr std::u16string_view NotifyServiceKey = u"notify";
inline constexpr std::u16string_view MessagingServiceKey = u"messaging";

/// Reads the settings; a missing file, section or key gives the defaults. Never raises.
TKvServiceSettings ReadServiceSettings(const std::filesystem::path& StorePath);
/// Writes every key of the section, leaving the rest of the file as it was. Raises Exception
/// "Unable to write to <path>" when the file cannot be written, and refuses (before touching the
/// file) a channel token that would not read back as it is, saying why.
void WriteServiceSettings(const std::filesystem::path& StorePath, const TKvServiceSettings& Settings);

} // namespace kv
