// Text helpers: UTF-16 is the text type of the whole library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// Removes every leading and trailing code unit at or below U+0020 (blanks and control characters).
std::u16string Trim(std::u16string_view S);
/// True when nothing remains of S after Trim: the one presence test used everywhere.
bool IsBlank(std::u16string_view S);

/// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view S);
/// UTF-8 to UTF-16; every malformed sequence becomes U+FFFD. Never throws on bad input.
std::u16string Utf8ToUtf16(std::string_view S);
/// One byte per code unit: the low 8 bits of each unit (for text that holds byte values 0 to 255).
std::string CharsToBytes(std::u16string_view S);
/// One code unit per byte, each unit's value being the byte's value (0 to 255).
std::u16string BytesToChars(std::string_view S);

/// True for the first and the second unit of a UTF-16 surrogate pair.
constexpr bool IsHighSurrogate(char16_t C) {
  return C >= 0xD800 && C <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char16_t C) {
  return C >= 0xDC00 && C <= 0xDFFF;
}

/// Appends the UTF-16 form of the UTF-8 text S to Out (as Utf8ToUtf16), reusing Out's storage.
void AppendUtf8AsUtf16(std::u16string& Out, std::string_view S);

/// S with every occurrence of What replaced by With, left to right; S unchanged when What is empty.
template <class TString>
TString ReplaceAll(TString S, std::basic_string_view<typename TString::value_type> What,
                   std::basic_string_view<typename TString::value_type> With) {
  if (What.empty())
    return S;
  for (size_t Pos = S.find(What); Pos != TString::npos; Pos = S.find(What, Pos + With.size()))
    S.replace(Pos, What.size(), With);
  return S;
}

/// ASCII lower case of one byte or code unit; every other value unchanged.
template <class TChar> constexpr TChar AsciiLower(TChar C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<TChar>(C - 'A' + 'a') : C;
}
/// ASCII-only case-insensitive comparison, as used for HTTP and INI names.
bool SameText(std::u16string_view A, std::u16string_view B);
/// The same for byte strings (header names, charset names).
bool SameBytesText(std::string_view A, std::string_view B);
/// ASCII lower case of S (other units unchanged).
std::u16string LowerCase(std::u16string_view S);
/// ASCII lower case of the bytes of S (other bytes unchanged).
std::string LowerCaseBytes(std::string S);
/// S without the bytes at or below 0x20 (blanks and control characters) at either end: Trim for bytes.
std::string_view TrimBytes(std::string_view S);
/// Decimal text of a number, as "%d" gives it.
std::u16string IntToStr(long long Value);
/// A byte count for messages: "64 MiB", "256 KiB", "1000 bytes".
std::u16string SizeText(uint64_t Bytes);

/// An ordered list of text items.
///
/// Its text form joins the items, each followed by CR LF (the last one included); setting it from
/// text splits at CR LF, lone CR and lone LF and stops at a NUL. OnChange fires after every change,
/// or once at the closing EndUpdate of an update bracket in which something changed.
class TStringList {
public:
  using const_iterator = std::vector<std::u16string>::const_iterator;

  TStringList() = default;
  TStringList(std::initializer_list<std::u16string> Items);
  TStringList(const TStringList& Other);
  TStringList& operator=(const TStringList& Other);
  /// Take Other's items without copying them (Other is left empty); the event handler stays put.
  TStringList(TStringList&& Other) noexcept;
  TStringList& operator=(TStringList&& Other);

  int Add(std::u16string S);
  void Delete(int Index);
  void Clear();
  int Count() const { return static_cast<int>(FItems.size()); }
  const std::u16string& Strings(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  const std::u16string& operator[](int Index) const { return Strings(Index); }
  void SetStrings(int Index, std::u16string S);

  /// Copies the items of Source (not its event handler).
  void Assign(const TStringList& Source);
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  std::u16string Text() const;
  void SetText(std::u16string_view Value);

  void SetOnChange(std::function<void()> Handler) { FOnChange = std::move(Handler); }

  const_iterator begin() const { return FItems.begin(); }
  const_iterator end() const { return FItems.end(); }
  bool operator==(const TStringList& Other) const { return FItems == Other.FItems; }

private:
  void Changed();

  std::vector<std::u16string> FItems;
  int FUpdateCount = 0;
  bool FChangedWhileUpdating = false;
  std::function<void()> FOnChange;
};

} // namespace kv
