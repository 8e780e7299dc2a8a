/*
 * Converts text between UTF-16, UTF-8 and raw bytes, offers ASCII-only case and trimming helpers,
 * and implements an observable list of strings. Both UTF converters copy ASCII runs in blocks and
 * pass other characters as code points to an encoder for the target form. The list's editing
 * methods report through Changed, which calls the handler at once or, inside an update bracket,
 * leaves a single call to the outermost EndUpdate.
 */
#include "KvText.h"

#include <iterator>
#include <stdexcept>

namespace kv {

std::u16string Trim(std::u16string_view S) {
  size_t First = 0;
  size_t Last = S.size();
  while (First < Last && S[First] <= u' ')
    ++First;
  // Stopping at First keeps text made only of blanks from running below the start; it yields an
  // empty string.
  while (Last > First && S[Last - 1] <= u' ')
    --Last;
  return std::u16string(S.substr(First, Last - First));
}

bool IsBlank(std::u16string_view S) {
  for (char16_t C : S)
    if (C > u' ')
      return false;
  return true;
}

namespace {
// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC. Surrogates are not checked here, so the caller must have replaced them.
void AppendCodePointAsUtf8(std::string& Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

void AppendCodePointAsUtf16(std::u16string& Out, char32_t Cp) {
  if (Cp < 0x10000) {
    Out += static_cast<char16_t>(Cp);
  } else {
    // The 20 bits left after the subtraction are split in two halves: U+1F600 leaves 0xF600,
    // giving D83D and DE00.
    Cp -= 0x10000;
    Out += static_cast<char16_t>(0xD800 + (Cp >> 10));
    Out += static_cast<char16_t>(0xDC00 + (Cp & 0x3FF));
  }
}
} // namespace

std::string Utf16ToUtf8(std::u16string_view S) {
  std::string Out;
  Out.reserve(S.size());
  size_t I = 0;
  while (I < S.size()) {
    if (S[I] < 0x80) {
      // A run of ASCII, the bulk of most text, narrowed a block at a time rather than byte by byte.
      char Block[1024];
      size_t N = 0;
      for (; N < sizeof Block && I < S.size() && S[I] < 0x80; ++N, ++I)
        Block[N] = static_cast<char>(S[I]);
      Out.append(Block, N);
      continue;
    }
    char32_t C = S[I];
    if (IsHighSurrogate(S[I]) && I + 1 < S.size() && IsLowSurrogate(S[I + 1])) {
      // Reverses the split made in AppendCodePointAsUtf16: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. The extra step over the low half keeps it from being read again as
      // unpaired.
      C = 0x10000 + ((C - 0xD800) << 10) + (S[I + 1] - 0xDC00);
      ++I;
    } else if (IsHighSurrogate(S[I]) || IsLowSurrogate(S[I])) {
      C = 0xFFFD;
    }
    AppendCodePointAsUtf8(Out, C);
    ++I;
  }
  return Out;
}

std::u16string Utf8ToUtf16(std::string_view S) {
  std::u16string Out;
  AppendUtf8AsUtf16(Out, S);
  return Out;
}

// Each call decodes S on its own, so a character cut between two calls turns into replacement
// characters; split input only at character boundaries.
void AppendUtf8AsUtf16(std::u16string& Out, std::string_view S) {
  // UTF-16 never needs more units than UTF-8 has bytes, so this one reservation is enough.
  Out.reserve(Out.size() + S.size());
  size_t I = 0;
  while (I < S.size()) {
    const auto B0 = static_cast<unsigned char>(S[I]);
    int Len = 0;
    char32_t Cp = 0;
    char32_t Min = 0;
    if (B0 < 0x80) {
      // A run of ASCII, widened a block at a time rather than character by character.
      char16_t Block[1024];
      size_t N = 0;
      for (; N < std::size(Block) && I < S.size() && static_cast<unsigned char>(S[I]) < 0x80; ++N, ++I)
        Block[N] = static_cast<unsigned char>(S[I]);
      Out.append(Block, N);
      continue;
    } else if (B0 >= 0xC2 && B0 <= 0xDF) {
      Len = 2, Cp = B0 & 0x1F, Min = 0x80;
    } else if (B0 >= 0xE0 && B0 <= 0xEF) {
      Len = 3, Cp = B0 & 0x0F, Min = 0x800;
    } else if (B0 >= 0xF0 && B0 <= 0xF4) {
      Len = 4, Cp = B0 & 0x07, Min = 0x10000;
    } else {
      // Stray continuation bytes, C0, C1 and F5 upward cannot start a character; each one is
      // replaced singly.
      Out += u'\uFFFD';
      ++I;
      continue;
    }
    int Got = 1;
    while (Got < Len && I + Got < S.size() && (static_cast<unsigned char>(S[I + Got]) & 0xC0) == 0x80) {
      Cp = (Cp << 6) | (static_cast<unsigned char>(S[I + Got]) & 0x3F);
      ++Got;
    }
    // Min rejects overlong forms, such as E0 80 80 for zero. With E2 82 followed by "A", Got stops
    // at 2, so the "A" is kept and decoded next.
    if (Got < Len || Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) {
      // A maximal ill-formed prefix is replaced by one U+FFFD and decoding resumes after it.
      Out += u'\uFFFD';
      I += static_cast<size_t>(Got);
      continue;
    }
    AppendCodePointAsUtf16(Out, Cp);
    I += static_cast<size_t>(Len);
  }
}

std::string CharsToBytes(std::u16string_view S) {
  std::string Out(S.size(), '\0');
  for (size_t I = 0; I < S.size(); ++I)
    Out[I] = static_cast<char>(S[I] & 0xFF);
  return Out;
}

std::u16string BytesToChars(std::string_view S) {
  std::u16string Out(S.size(), u'\0');
  // Without the unsigned step, a signed char such as 0xE9 would widen to 0xFFE9.
  for (size_t I = 0; I < S.size(); ++I)
    Out[I] = static_cast<char16_t>(static_cast<unsigned char>(S[I]));
  return Out;
}

namespace {
template <class TChar> bool SameAsciiText(std::basic_string_view<TChar> A, std::basic_string_view<TChar> B) {
  if (A.size() != B.size())
    return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AsciiLower(A[I]) != AsciiLower(B[I]))
      return false;
  return true;
}
} // namespace

bool SameText(std::u16string_view A, std::u16string_view B) {
  return SameAsciiText(A, B);
}

bool SameBytesText(std::string_view A, std::string_view B) {
  return SameAsciiText(A, B);
}

std::u16string LowerCase(std::u16string_view S) {
  std::u16string Out(S);
  for (auto& C : Out)
    C = AsciiLower(C);
  return Out;
}

std::string LowerCaseBytes(std::string S) {
  for (char& C : S)
    C = AsciiLower(C);
  return S;
}

std::string_view TrimBytes(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= 0x20)
    S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= 0x20)
    S.remove_suffix(1);
  return S;
}

std::u16string IntToStr(long long Value) {
  const std::string S = std::to_string(Value);
  return std::u16string(S.begin(), S.end());
}

TStringList::TStringList(std::initializer_list<std::u16string> Items) : FItems(Items) {}

// Only the items are copied; the new list starts with no handler and no open update bracket.
TStringList::TStringList(const TStringList& Other) : FItems(Other.FItems) {}

TStringList& TStringList::operator=(const TStringList& Other) {
  Assign(Other);
  return *this;
}

TStringList::TStringList(TStringList&& Other) noexcept : FItems(std::move(Other.FItems)) {
  Other.FItems.clear();
}

// The self check matters because clearing Other would otherwise empty this list. Other's own
// handler is not told that its items are gone.
TStringList& TStringList::operator=(TStringList&& Other) {
  if (&Other == this)
    return *this;
  BeginUpdate();
  FItems = std::move(Other.FItems);
  Other.FItems.clear();
  Changed();
  EndUpdate();
  return *this;
}

int TStringList::Add(std::u16string S) {
  FItems.push_back(std::move(S));
  Changed();
  return Count() - 1;
}

void TStringList::Delete(int Index) {
  // Checked by hand because erase with an iterator out of range is undefined behaviour.
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("TStringList index out of range");
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty())
    return;
  FItems.clear();
  Changed();
}

void TStringList::SetStrings(int Index, std::u16string S) {
  FItems.at(static_cast<size_t>(Index)) = std::move(S);
  Changed();
}

void TStringList::Assign(const TStringList& Source) {
  if (&Source == this)
    return;
  BeginUpdate();
  // A failed copy must still close the bracket, or later changes would stay silent. The normal
  // EndUpdate sits outside the try so that a throwing handler cannot close it twice.
  try {
    FItems = Source.FItems;
    Changed();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStringList::BeginUpdate() {
  ++FUpdateCount;
}

void TStringList::EndUpdate() {
  if (FUpdateCount == 0)
    return;
  if (--FUpdateCount == 0 && FChangedWhileUpdating) {
    // Cleared before the handler runs, so a handler that opens its own bracket does not see a
    // stale change and fire again.
    FChangedWhileUpdating = false;
    if (FOnChange)
      FOnChange();
  }
}

void TStringList::Changed() {
  if (FUpdateCount > 0) {
    FChangedWhileUpdating = true;
    return;
  }
  if (FOnChange)
    FOnChange();
}

std::u16string TStringList::Text() const {
  std::u16string Out;
  for (const auto& Item : FItems) {
    Out += Item;
    Out += u"\r\n";
  }
  return Out;
}

// Items are built before the list is touched, so Value may point into the list's own strings.
// "a\r\n\r\nb" gives "a", "" and "b"; a final line break adds no empty item.
void TStringList::SetText(std::u16string_view Value) {
  std::vector<std::u16string> Items;
  size_t I = 0;
  const size_t End = Value.find(u'\0') == std::u16string_view::npos ? Value.size() : Value.find(u'\0');
  while (I < End) {
    size_t J = I;
    while (J < End && Value[J] != u'\r' && Value[J] != u'\n')
      ++J;
    Items.emplace_back(Value.substr(I, J - I));
    if (J < End && Value[J] == u'\r')
      ++J;
    if (J < End && Value[J] == u'\n')
      ++J; // a lone LF, or the LF of a CR LF pair
    I = J;
  }
  BeginUpdate();
  FItems = std::move(Items);
  Changed();
  EndUpdate();
}

// A larger unit is used only when it divides exactly: 1572864 gives "1536 KiB", 1536 gives "1536
// bytes". The lower bounds keep zero as "0 bytes".
std::u16string SizeText(uint64_t Bytes) {
  if (Bytes >= 1024 * 1024 && Bytes % (1024 * 1024) == 0)
    return IntToStr(static_cast<long long>(Bytes / (1024 * 1024))) + u" MiB";
  if (Bytes >= 1024 && Bytes % 1024 == 0)
    return IntToStr(static_cast<long long>(Bytes / 1024)) + u" KiB";
  return IntToStr(static_cast<long long>(Bytes)) + u" bytes";
}

} // namespace kv
