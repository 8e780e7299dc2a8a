/*
 * Finds the token store beside the running executable and moves the access token between it and
 * the caller. Both directions pass through ScrambleText, so the same call must turn plain text
 * into stored text and back.
 */
#include "KvIniFile.h"

#include "KvClasses.h"
#include "KvSysUtils.h"
#include "KvText.h"

namespace kv {

// Placeholder until the INI store lands: reads nothing and refuses to write.
TIniFile::TIniFile(std::filesystem::path FileName) : FFileName(std::move(FileName)) {}

std::u16string TIniFile::ReadString(std::u16string_view, std::u16string_view,
                                    std::u16string_view Default) const {
  return std::u16string(Default);
}

void TIniFile::WriteString(std::u16string_view, std::u16string_view, std::u16string_view) {
  throw Exception(u"Unable to write to " + Utf8ToUtf16(FFileName.string()));
}

// The error_code overload keeps a failed link lookup from throwing. The working directory then
// stands in, so the store's path depends on where the program was started.
std::filesystem::path ExecutableFolder() {
  std::error_code Ec;
  auto Exe = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec)
    return std::filesystem::current_path();
  return Exe.parent_path();
}

std::filesystem::path TokenStorePath() {
  return ExecutableFolder() / TokenStoreFileName;
}

std::u16string ReadStoredToken(const std::filesystem::path& StorePath) {
  return ScrambleText(TIniFile(StorePath).ReadString(TokenStoreSection, TokenStoreKey, u""));
}

void WriteStoredToken(const std::filesystem::path& StorePath, std::u16string_view Token) {
  TIniFile(StorePath).WriteString(TokenStoreSection, TokenStoreKey, ScrambleText(Token));
}

} // namespace kv
