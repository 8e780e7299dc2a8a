// A small INI profile store: the token store's reader and writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

/// One INI file, opened for a read or a write and released right after; nothing is held open.
///
/// Reading: section and key names match without regard to case; the value loses its surrounding
/// blanks and one pair of enclosing quotation marks; at most 2047 characters are read; a missing or
/// unreadable file, section or key reads as Default.
/// Writing: creates the file, the section or the key when missing and replaces the value when present;
/// every other line stays as it was. The file is replaced atomically (a temporary file in the same
/// folder, flushed, then renamed over it); a new file is readable and writable by its owner only,
/// an existing one keeps its mode. Each character (U+0000 to U+00FF) is one byte in the file.
class TIniFile {
public:
  explicit TIniFile(std::filesystem::path FileName);

  const std::filesystem::path& FileName() const { return FFileName; }

  std::u16string ReadString(std::u16string_view Section, std::u16string_view Ident,
                            std::u16string_view Default) const;
  /// Raises Exception "Unable to write to <full path>" when the file cannot be written; the previous
  /// content then stays whole.
  void WriteString(std::u16string_view Section, std::u16string_view Ident, std::u16string_view Value);

private:
  std::filesystem::path FFileName;
};

/// The folder of the running executable.
std::filesystem::path ExecutableFolder();

/// Section and key of the access token in the token store.
inline constexpr std::u16string_view TokenStoreSection = u"Authen";
inline constexpr std::u16string_view TokenStoreKey = u"Access_Token";
/// The token store's file name, kept beside the executable.
inline constexpr std::string_view TokenStoreFileName = "Kv1.cfg";

/// Path of the token store: ExecutableFolder() / "Kv1.cfg".
std::filesystem::path TokenStorePath();

/// Reads the stored token: the unscrambled value of [Authen] Access_Token, empty when absent.
std::u16string ReadStoredToken(const std::filesystem::path& StorePath);
/// Stores Token scrambled under [Authen] Access_Token (the caller trims it). Raises on failure.
void WriteStoredToken(const std::filesystem::path& StorePath, std::u16string_view Token);

} // namespace kv
