// Reply shaping: any status line, header lines and body are shaped without fault. The header lines
// match a plain model of the shaping rules; a body decodes in any character set without raising;
// only an inflating body may raise, and then only our Exception; nothing grows past its bound.
#include "KvText.h"
#include "KvWireForm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

/// The header shaping rules written out plainly, one name at a time.
kv::TStringList ModelShaping(const std::vector<std::string>& Lines) {
  std::vector<std::pair<std::u16string, std::u16string>> Entries;
  for (const auto& Raw : Lines) {
    const std::u16string Line = kv::Utf8ToUtf16(Raw);
    const size_t Colon = Line.find(u':');
    if (Colon == std::u16string::npos || Colon == 0)
      continue;
    const std::u16string Name = kv::Trim(Line.substr(0, Colon));
    const std::u16string Value = kv::Trim(Line.substr(Colon + 1));
    if (Name.empty() || kv::SameText(Name, u"set-cookie"))
      continue;
    bool Joined = false;
    for (auto& [N, V] : Entries) {
      if (!kv::SameText(N, Name))
        continue;
      if (!Value.empty())
        V += (V.empty() ? u"" : u", ") + Value;
      Joined = true;
      break;
    }
    if (!Joined)
      Entries.emplace_back(Name, Value);
  }
  kv::TStringList Out;
  for (const auto& [N, V] : Entries)
    if (!V.empty())
      Out.Add(N + u"=" + V);
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The input is a raw reply: a status line, header lines, an empty line, the body.
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const size_t HeadEnd = In.find("\r\n\r\n");
  const std::string_view Head = In.substr(0, HeadEnd);
  const std::string_view Body =
      HeadEnd == std::string_view::npos ? std::string_view() : In.substr(HeadEnd + 4);
  std::vector<std::string> Lines;
  for (size_t Pos = 0; Pos <= Head.size();) {
    size_t End = Head.find('\n', Pos);
    if (End == std::string_view::npos)
      End = Head.size();
    std::string_view Line = Head.substr(Pos, End - Pos);
    if (!Line.empty() && Line.back() == '\r')
      Line.remove_suffix(1);
    Lines.emplace_back(Line);
    Pos = End + 1;
  }
  const std::string StatusLine = Lines.front();
  Lines.erase(Lines.begin());

  const std::u16string Reason = kv::ReasonPhrase(StatusLine);
  Check(Reason.size() <= StatusLine.size());
  Check(kv::ShapeHeaderLines(Lines) == ModelShaping(Lines));

  const std::string ContentType = kv::HeaderValue(Lines, "Content-Type");
  const std::string Charset = kv::CharsetOf(ContentType);
  const std::u16string Text = kv::DecodeText(Body, Charset); // never raises
  if (Charset.empty())
    Check(Text == kv::Utf8ToUtf16(Body));

  int Status = 200;
  if (StatusLine.size() >= 12)
    Status = (StatusLine[9] - '0') * 100 + (StatusLine[10] - '0') * 10 + (StatusLine[11] - '0');
  const bool Gzipped = kv::SameText(kv::Utf8ToUtf16(kv::HeaderValue(Lines, "Content-Encoding")), u"gzip");
  try {
    const std::u16string Content = kv::ShapeContent(Status, Lines, Body);
    if (!Gzipped)
      Check(Content.empty() || Content == Text);
  } catch (const kv::Exception&) {
    Check(Gzipped);
  }
  // Inflating never goes past its bound.
  try {
    Check(kv::Gunzip(Body, 4096).size() <= 4096);
  } catch (const kv::Exception&) {
  }
  return 0;
}
