// What the kvnotify commands share: exit codes, usage errors, reading the token, the text and the
// sticker numbers, and printing an outcome.
#pragma once

#include "KvText.h"

#include <istream>
#include <optional>
#include <string>

namespace kvcli {

constexpr int ExitOk = 0;
constexpr int ExitNotDelivered = 1;
constexpr int ExitFailed = 2;
constexpr int ExitUsage = 64;

/// A wrong command line: the message, then the usage text, exit 64.
struct TUsageError {
  std::string Message;
};

std::string ReadAll(std::istream& In);
/// The token held in the file at Path, surrounding blanks removed. Raises TUsageError when it
/// cannot be read.
std::u16string ReadTokenFile(const std::string& Path);
/// The notify token: from TokenFile when given, else KV_LINE_NOTIFY_TOKEN, else the desktop
/// program's token store beside the executable.
std::u16string NotifyToken(const std::optional<std::string>& TokenFile);
/// The Messaging API's channel token: from TokenFile when given, else KV_LINE_CHANNEL_TOKEN.
std::u16string ChannelToken(const std::optional<std::string>& TokenFile);
/// Text itself, or standard input when there is none or it is "-" (trailing line breaks dropped).
std::u16string ReadMessageText(const std::optional<std::string>& Text);
/// One number of --sticker: a whole number from 0 to 2^31-1, else TUsageError.
int ParseStickerNumber(const std::string& S);
/// The status line, the header lines, an empty line and the body, on standard output.
void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content);

} // namespace kvcli
