// KvIniFile: a small INI profile store, the token store's reader and writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

/// The longest value a read returns; longer values are cut to their first characters.
inline constexpr std::size_t IniMaxValueLength = 2047;
/// The largest file TIniFile reads or rewrites: a larger one is treated as unreadable.
inline constexpr std::size_t IniMaxFileSize = 1024 * 1024;

/// INI text as bytes, one character per byte. Lines end at CR LF, lone CR or lone LF. After trimming
/// blanks (codes at or below 0x20), a line starting with '[' is a section header whose name runs to the
/// first ']'; one starting with ';' or '#' is a comment; one holding '=' is a key line (name before the
/// first '=', value after it); anything else is ignored. Lines before the first header belong to no
/// section.
///
/// The value of Ident in the first section named Section that holds it, both names matched without
/// regard to ASCII case and without surrounding blanks; the value trimmed, stripped of one pair of
/// enclosing quotation marks (double or single, matching) and cut to IniMaxValueLength characters.
/// Nothing when the section or the key is absent. Pure, so that it can be fuzzed on its own.
std::optional<std::u16string> ReadIniValue(std::string_view Content, std::u16string_view Section,
                                           std::u16string_view Ident);

/// Content with Ident in Section set to Value: the first key line that ReadIniValue would find gets the
/// new value after its '='; otherwise the key is added after the last non-blank line of the first
/// matching section, or the section and key are appended at the end. Every other byte is kept; added
/// lines end like the file's first line (LF when it has none). A value that the reading rules would
/// alter (blanks at an end, a pair of enclosing quotation marks) is written inside double quotes so that
/// it reads back unchanged.
/// Nothing when the text cannot be stored faithfully: a character above U+00FF, CR, LF or NUL in any
/// of the three, ']' in the section name, or a key name that is blank, holds '=' or starts with '[',
/// ';' or '#'.
std::optional<std::string> WriteIniValue(std::string_view Content, std::u16string_view Section,
                                         std::u16string_view Ident, std::u16string_view Value);

/// One INI file, opened for a read or a write and released right after; nothing is held open.
///
/// Reading: section and key names match without regard to case; the value loses its surrounding
/// blanks and one pair of enclosing quotation marks; at most 2047 characters are read; a missing or
/// unreadable file, section or key reads as Default. A file over IniMaxFileSize, or one that is not a
/// regular file (a FIFO, a device), counts as unreadable and is never waited on.
/// Writing: creates the file, the section or the key when missing and replaces the value when present;
/// every other line stays as it was. The file is replaced atomically (a temporary file in the same
/// folder, flushed, then renamed over it); a new file is readable and writable by its owner only,
/// an existing one keeps its mode (and, where permitted, its owner). Each character (U+0000 to U+00FF)
/// is one byte in the file. A symbolic link is followed: the file it leads to is replaced and the link
/// stays, so a store kept elsewhere through a link keeps working.
/// Replacing needs write permission on the folder, not only on the file: a temporary ".<name>.XXXXXX"
/// is made beside the file and removed again on any failure.
class TIniFile {
public:
  explicit TIniFile(std::filesystem::path FileName);

  const std::filesystem::path& FileName() const { return FFileName; }

  std::u16string ReadString(std::u16string_view Section, std::u16string_view Ident,
                            std::u16string_view Default) const;
  /// Raises Exception "Unable to write to <full path>" when the file cannot be written, when an
  /// existing file cannot be read (its other lines would be lost; that includes a file over
  /// IniMaxFileSize) or when WriteIniValue refuses the
  /// text; the previous content then stays whole and no temporary file is left.
  void WriteString(std::u16string_view Section, std::u16string_view Ident, std::u16string_view Value);

private:
  std::filesystem::path FFileName;
};

/// The folder of the running executable.
std::filesystem::path ExecutableFolder();

/// Section and key of the access token in the token store.
inline constexpr std::u16string_view TokenStoreSection = u"Authen";
inline constexpr std::u16string_view TokenStoreKey = u"Access_Token";
/// The token store's file name (its folder: TokenStorePath() in KvStorePlace.h).
inline constexpr std::string_view TokenStoreFileName = "Kv1.cfg";

/// Reads the stored token: the unscrambled value of [Authen] Access_Token, empty when absent.
std::u16string ReadStoredToken(const std::filesystem::path& StorePath);
/// Stores Token scrambled under [Authen] Access_Token (the caller trims it). Raises on failure.
/// A token that would not read back as it is, is refused with an Exception saying why, before the
/// file is touched: one holding a character above U+00FF (the scrambler keeps one byte of each), or
/// one longer than IniMaxValueLength characters (a read returns no more).
void WriteStoredToken(const std::filesystem::path& StorePath, std::u16string_view Token);

} // namespace kv
