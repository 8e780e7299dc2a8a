#include "KvCliCommon.h"

#include "KvIniFile.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace kvcli {

std::string ReadAll(std::istream& In) {
  return {std::istreambuf_iterator<char>(In), {}};
}

std::u16string ReadTokenFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    throw TUsageError{"cannot read the token file " + Path};
  return kv::Trim(kv::Utf8ToUtf16(ReadAll(In)));
}

std::u16string NotifyToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenFile(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_NOTIFY_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  return kv::ReadStoredToken(kv::TokenStorePath());
}

std::u16string ChannelToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenFile(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_CHANNEL_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  return {};
}

std::u16string ReadMessageText(const std::optional<std::string>& Text) {
  if (Text && *Text != "-")
    return kv::Utf8ToUtf16(*Text);
  std::string In = ReadAll(std::cin);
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

void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content) {
  std::cout << StatusCode << ' ' << kv::Utf16ToUtf8(StatusText) << '\n';
  for (const auto& Line : Header)
    std::cout << kv::Utf16ToUtf8(Line) << '\n';
  std::cout << '\n';
  for (const auto& Line : Content)
    std::cout << kv::Utf16ToUtf8(Line) << '\n';
  std::cout.flush();
}

} // namespace kvcli
