// Decoders written apart from our encoders, and strict: they accept only what the standards allow
// and what our wire form promises, so a fuzz target can check that whatever we encode decodes back.
// Each returns std::nullopt on input it rejects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvfuzz {

inline int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1; // lower case is not what we send
}

/// Quoted-printable (RFC 2045) as our text parts carry it. Rejects: a byte outside printable ASCII,
/// space and tab; a bare CR or LF; an "=" not followed by two upper-case hexadecimal digits or by
/// CR LF; a line longer than 76 characters; a space or tab just before a line break; a "." starting
/// a line; a text not ending with CR LF. Hard line breaks decode to CR LF.
inline std::optional<std::string> DecodeQuotedPrintable(std::string_view In) {
  if (In.size() < 2 || In.substr(In.size() - 2) != "\r\n")
    return std::nullopt;
  std::string Out;
  size_t LineStart = 0;
  size_t I = 0;
  while (I < In.size()) {
    const char C = In[I];
    if (C == '\r') {
      if (I + 1 >= In.size() || In[I + 1] != '\n')
        return std::nullopt;
      if (I - LineStart > 76)
        return std::nullopt;
      if (I > LineStart && (In[I - 1] == ' ' || In[I - 1] == '\t'))
        return std::nullopt;
      Out += "\r\n";
      I += 2;
      LineStart = I;
      continue;
    }
    if (C == '\n')
      return std::nullopt;
    if (I == LineStart && C == '.')
      return std::nullopt;
    if (C == '=') {
      if (I + 2 < In.size() && In[I + 1] == '\r' && In[I + 2] == '\n') { // soft line break
        if (I + 1 - LineStart > 76)
          return std::nullopt;
        I += 3;
        LineStart = I;
        continue;
      }
      if (I + 2 >= In.size())
        return std::nullopt;
      const int Hi = HexValue(In[I + 1]), Lo = HexValue(In[I + 2]);
      if (Hi < 0 || Lo < 0)
        return std::nullopt;
      Out += static_cast<char>(Hi * 16 + Lo);
      I += 3;
      continue;
    }
    const auto U = static_cast<unsigned char>(C);
    if (!(U == ' ' || U == '\t' || (U >= 33 && U <= 126)))
      return std::nullopt;
    Out += C;
    ++I;
  }
  return Out;
}

/// Form encoding of one name or value: letters, digits, "-", "." and "_" as they are, every other
/// byte as "%" and two upper-case hexadecimal digits; "+" for a space is not ours and is rejected.
inline std::optional<std::string> DecodePercent(std::string_view In) {
  std::string Out;
  for (size_t I = 0; I < In.size(); ++I) {
    const char C = In[I];
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
        C == '_') {
      Out += C;
      continue;
    }
    if (C != '%' || I + 2 >= In.size())
      return std::nullopt;
    const int Hi = HexValue(In[I + 1]), Lo = HexValue(In[I + 2]);
    if (Hi < 0 || Lo < 0)
      return std::nullopt;
    Out += static_cast<char>(Hi * 16 + Lo);
    I += 2;
  }
  return Out;
}

/// Base64 (RFC 4648, with padding).
inline std::optional<std::string> DecodeBase64(std::string_view In) {
  if (In.size() % 4 != 0)
    return std::nullopt;
  auto Value = [](char C) -> int {
    if (C >= 'A' && C <= 'Z')
      return C - 'A';
    if (C >= 'a' && C <= 'z')
      return C - 'a' + 26;
    if (C >= '0' && C <= '9')
      return C - '0' + 52;
    if (C == '+')
      return 62;
    if (C == '/')
      return 63;
    return -1;
  };
  std::string Out;
  for (size_t I = 0; I < In.size(); I += 4) {
    const bool Last = I + 4 == In.size();
    int V[4];
    int Pad = 0;
    for (int K = 0; K < 4; ++K) {
      if (Last && K >= 2 && In[I + K] == '=') {
        V[K] = 0;
        ++Pad;
        continue;
      }
      if (Pad > 0) // data after padding
        return std::nullopt;
      V[K] = Value(In[I + K]);
      if (V[K] < 0)
        return std::nullopt;
    }
    const uint32_t N = (V[0] << 18) | (V[1] << 12) | (V[2] << 6) | V[3];
    Out += static_cast<char>(N >> 16);
    if (Pad < 2)
      Out += static_cast<char>((N >> 8) & 0xFF);
    if (Pad < 1)
      Out += static_cast<char>(N & 0xFF);
  }
  return Out;
}

/// True when Bytes is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
inline bool IsValidUtf8(std::string_view Bytes) {
  size_t I = 0;
  while (I < Bytes.size()) {
    const auto B = static_cast<unsigned char>(Bytes[I]);
    int Len;
    uint32_t Cp;
    if (B < 0x80) {
      ++I;
      continue;
    } else if ((B & 0xE0) == 0xC0) {
      Len = 2, Cp = B & 0x1F;
    } else if ((B & 0xF0) == 0xE0) {
      Len = 3, Cp = B & 0x0F;
    } else if ((B & 0xF8) == 0xF0) {
      Len = 4, Cp = B & 0x07;
    } else {
      return false;
    }
    if (I + Len > Bytes.size())
      return false;
    for (int K = 1; K < Len; ++K) {
      const auto C = static_cast<unsigned char>(Bytes[I + K]);
      if ((C & 0xC0) != 0x80)
        return false;
      Cp = (Cp << 6) | (C & 0x3F);
    }
    if ((Len == 2 && Cp < 0x80) || (Len == 3 && Cp < 0x800) || (Len == 4 && Cp < 0x10000) || Cp > 0x10FFFF ||
        (Cp >= 0xD800 && Cp <= 0xDFFF))
      return false;
    I += Len;
  }
  return true;
}

/// A header word as our part headers write it: the text itself when it is printable ASCII without
/// a double quote or backslash, otherwise RFC 2047 encoded words "=?UTF-8?B?...?=" of at most 75
/// characters, joined by single spaces, each decoding on its own to whole UTF-8 characters.
/// Returns the UTF-8 text.
inline std::optional<std::string> DecodeHeaderWord(std::string_view In) {
  constexpr std::string_view Prefix = "=?UTF-8?B?", Suffix = "?=";
  if (!In.starts_with(Prefix)) {
    for (const char C : In)
      if (C < 32 || C > 126 || C == '"' || C == '\\')
        return std::nullopt;
    return std::string(In);
  }
  std::string Out;
  size_t Pos = 0;
  for (;;) {
    const size_t End = In.find(' ', Pos);
    const std::string_view Word = In.substr(Pos, End == std::string_view::npos ? End : End - Pos);
    if (Word.size() > 75 || !Word.starts_with(Prefix) || !Word.ends_with(Suffix) ||
        Word.size() < Prefix.size() + Suffix.size())
      return std::nullopt;
    const auto Bytes = DecodeBase64(Word.substr(Prefix.size(), Word.size() - Prefix.size() - Suffix.size()));
    if (!Bytes || Bytes->empty() || !IsValidUtf8(*Bytes))
      return std::nullopt;
    Out += *Bytes;
    if (End == std::string_view::npos)
      return Out;
    Pos = End + 1;
  }
}

/// UTF-16 to UTF-8, an unpaired surrogate as U+FFFD: the text a header word must decode to.
inline std::string Utf8Of(std::u16string_view S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); ++I) {
    uint32_t C = S[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < S.size() && S[I + 1] >= 0xDC00 && S[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (S[I + 1] - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      C = 0xFFFD;
    }
    if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char>(0xE0 | (C >> 12));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (C >> 18));
      Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

/// The text our quoted-printable must decode to: line breaks (CR LF, lone CR, lone LF) as CR LF,
/// every line ended by one, no extra empty line after a final break, one empty line for no text.
inline std::string NormalizedLines(std::string_view In) {
  std::string Out;
  bool Pending = false; // a line has started and is not yet ended
  for (size_t I = 0; I < In.size(); ++I) {
    if (In[I] == '\r' || In[I] == '\n') {
      Out += "\r\n";
      Pending = false;
      if (In[I] == '\r' && I + 1 < In.size() && In[I + 1] == '\n')
        ++I;
      continue;
    }
    Out += In[I];
    Pending = true;
  }
  if (Pending || In.empty())
    Out += "\r\n";
  return Out;
}

} // namespace kvfuzz
