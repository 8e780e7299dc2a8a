/*
 * Converts between a TKvServiceSettings value and four string keys in one section of the token
 * store. Writing checks the three free texts first, then stores them with the token scrambled;
 * reading trims the plain texts and unscrambles the token. Both directions rely on ScrambleText
 * undoing itself, so a change to how one side encodes a key must be matched on the other.
 */
#include "KvServiceStore.h"

#include "KvClasses.h"
#include "KvIniFile.h"
#include "KvSysUtils.h"
#include "KvText.h"

namespace kv {

namespace {
// The scrambler keeps one byte of each character and a read returns at most IniMaxValueLength
// characters: a token outside those bounds would come back changed.
void CheckStorable(std::u16string_view What, std::u16string_view Value) {
  const std::u16string Refused = u"The " + std::u16string(What) + u" cannot be stored: ";
  if (Value.size() > IniMaxValueLength)
    throw Exception(Refused + u"it is " + IntToStr(static_cast<long long>(Value.size())) +
                    u" characters long, and the token store reads back at most " +
                    IntToStr(static_cast<long long>(IniMaxValueLength)) + u".");
  // A token's U+0E01 would be scrambled from its low byte 0x01 alone and read back as U+0001.
  for (char16_t C : Value)
    if (C > 0xFF)
      throw Exception(Refused + u"it holds a character above U+00FF, which the token store cannot keep.");
}
} // namespace

TKvServiceSettings ReadServiceSettings(const std::filesystem::path& StorePath) {
  const TIniFile Store(StorePath);
  TKvServiceSettings Settings;
  const std::u16string Kind = Trim(Store.ReadString(ServiceSection, ServiceKindKey, u""));
  // A missing key reads as empty text, which doesn't match, so the choice falls to Notify.
  Settings.Service = SameText(Kind, MessagingServiceKey) ? TKvService::Messaging : TKvService::Notify;
  Settings.NotifyOrigin = Trim(Store.ReadString(ServiceSection, NotifyOriginKey, u""));
  Settings.ChannelToken = ScrambleText(Store.ReadString(ServiceSection, ChannelTokenKey, u""));
  Settings.Recipient = Trim(Store.ReadString(ServiceSection, RecipientKey, u""));
  return Settings;
}

void WriteServiceSettings(const std::filesystem::path& StorePath, const TKvServiceSettings& Settings) {
  // All three checks precede the first write, so a refused value cannot leave the section half
  // updated.
  CheckStorable(u"channel access token", Settings.ChannelToken);
  CheckStorable(u"address", Settings.NotifyOrigin);
  CheckStorable(u"recipient ID", Settings.Recipient);
  TIniFile Store(StorePath);
  Store.WriteString(ServiceSection, ServiceKindKey,
                    Settings.Service == TKvService::Messaging ? MessagingServiceKey : NotifyServiceKey);
  Store.WriteString(ServiceSection, NotifyOriginKey, Settings.NotifyOrigin);
  Store.WriteString(ServiceSection, ChannelTokenKey, ScrambleText(Settings.ChannelToken));
  Store.WriteString(ServiceSection, RecipientKey, Settings.Recipient);
}

} // namespace kv
