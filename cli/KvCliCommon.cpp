#include "KvCliCommon.h"

#include "KvIniFile.h"
#include "KvLocalInput.h"
#include "KvStorePlace.h"
#include "KvTerminalText.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace kvcli {

std::u16string ReadTokenText(const std::string& Path) {
  return kv::Trim(kv::Utf8ToUtf16(ReadTokenFile(Path)));
}

std::u16string NotifyToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenText(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_NOTIFY_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  const auto Store = kv::TokenStorePath();
  if (const std::string Note = TokenStoreNote(Store.string()); !Note.empty())
    PrintError(Note);
  return kv::ReadStoredToken(Store);
}

std::u16string ChannelToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenText(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_CHANNEL_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  return {};
}

std::u16string ReadMessageText(const std::optional<std::string>& Text) {
  if (Text && *Text != "-")
    return kv::Utf8ToUtf16(*Text);
  std::string In = ReadStandardInput();
  while (!In.empty() && (In.back() == '\n' || In.back() == '\r'))
    In.pop_back();
  return kv::Utf8ToUtf16(In);
}

int ParseStickerNumber(const std::string& S) {
  try {
    size_t Used = 0;
    const long Value = std::stol(S, &Used);
    if (Used == S.size() && Value >= 0 && Value <= 0x7FFFFFFF)
      return static_cast<int>(Value);
  } catch (const std::exception&) {
  }
  throw TUsageError{"--sticker takes two whole numbers, got '" + S + "'"};
}

void PrintError(const std::string& Message) {
  std::cerr << "kvnotify: " << ForOutput(STDERR_FILENO, Message) << '\n';
}

void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content) {
  std::string Out = std::to_string(StatusCode) + ' ' + kv::Utf16ToUtf8(StatusText) + '\n';
  for (const auto& Line : Header)
    Out += kv::Utf16ToUtf8(Line) + '\n';
  Out += '\n';
  for (const auto& Line : Content)
    Out += kv::Utf16ToUtf8(Line) + '\n';
  std::cout << ForOutput(STDOUT_FILENO, Out);
  std::cout.flush();
}

} // namespace kvcli
