#include "KvIniFile.h"

#include "KvClasses.h"
#include "KvFiles.h"
#include "KvSysUtils.h"
#include "KvText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {

// One line of the text: its content is [Begin, End), its terminator [End, Next).
struct TLine {
  std::size_t Begin;
  std::size_t End;
  std::size_t Next;
};

std::vector<TLine> SplitLines(std::string_view C) {
  std::vector<TLine> Lines;
  std::size_t Begin = 0;
  while (Begin < C.size()) {
    std::size_t End = C.find_first_of("\r\n", Begin);
    if (End == std::string_view::npos) {
      Lines.push_back({Begin, C.size(), C.size()});
      break;
    }
    const std::size_t Next = (C[End] == '\r' && End + 1 < C.size() && C[End + 1] == '\n') ? End + 2 : End + 1;
    Lines.push_back({Begin, End, Next});
    Begin = Next;
  }
  return Lines;
}

enum class TKind { Blank, Section, Comment, Key, Other };

struct TParsed {
  TKind Kind = TKind::Blank;
  std::string_view Name;    // section or key name, trimmed
  std::string_view Value;   // raw value of a key line, trimmed
  std::size_t EqualsAt = 0; // offset of '=' within the line
};

TParsed ParseLine(std::string_view Line) {
  TParsed P;
  const std::string_view T = TrimBytes(Line);
  if (T.empty())
    return P;
  if (T.front() == '[') {
    P.Kind = TKind::Section;
    std::string_view Inner = T.substr(1);
    P.Name = TrimBytes(Inner.substr(0, Inner.find(']')));
    return P;
  }
  if (T.front() == ';' || T.front() == '#') {
    P.Kind = TKind::Comment;
    return P;
  }
  const std::size_t Eq = Line.find('=');
  if (Eq == std::string_view::npos) {
    P.Kind = TKind::Other;
    return P;
  }
  P.Kind = TKind::Key;
  P.Name = TrimBytes(Line.substr(0, Eq));
  P.Value = TrimBytes(Line.substr(Eq + 1));
  P.EqualsAt = Eq;
  return P;
}

bool SameName(std::string_view Stored, std::u16string_view Wanted) {
  return SameText(BytesToChars(Stored), Wanted);
}

// Where a key sits in the text, as both the reader and the writer see it.
struct TLocation {
  std::vector<TLine> Lines;
  std::optional<std::size_t> KeyLine;         // the first matching key line
  std::optional<std::size_t> SectionLastLine; // last non-blank line of the first matching section
};

TLocation Locate(std::string_view C, std::u16string_view Section, std::u16string_view Ident) {
  TLocation L;
  L.Lines = SplitLines(C);
  bool InSection = false;
  bool SeenSection = false;
  for (std::size_t I = 0; I < L.Lines.size(); ++I) {
    const TLine& Ln = L.Lines[I];
    const TParsed P = ParseLine(C.substr(Ln.Begin, Ln.End - Ln.Begin));
    if (P.Kind == TKind::Section) {
      if (InSection)
        SeenSection = true; // the first matching section has ended
      InSection = SameName(P.Name, Section);
      if (InSection && !SeenSection)
        L.SectionLastLine = I;
      continue;
    }
    if (!InSection)
      continue;
    if (!SeenSection && P.Kind != TKind::Blank)
      L.SectionLastLine = I;
    if (P.Kind == TKind::Key && SameName(P.Name, Ident)) {
      L.KeyLine = I;
      return L;
    }
  }
  return L;
}

// What the reader makes of a stored value.
std::string_view Unquote(std::string_view V) {
  if (V.size() >= 2 && (V.front() == '"' || V.front() == '\'') && V.back() == V.front())
    V = V.substr(1, V.size() - 2);
  return V;
}

bool Storable(std::u16string_view S) {
  for (char16_t C : S)
    if (C > 0xFF || C == u'\r' || C == u'\n' || C == u'\0')
      return false;
  return true;
}

} // namespace

std::optional<std::u16string> ReadIniValue(std::string_view Content, std::u16string_view Section,
                                           std::u16string_view Ident) {
  const std::u16string WantSection = Trim(Section);
  const std::u16string WantIdent = Trim(Ident);
  if (WantIdent.empty())
    return std::nullopt;
  const TLocation L = Locate(Content, WantSection, WantIdent);
  if (!L.KeyLine)
    return std::nullopt;
  const TLine& Ln = L.Lines[*L.KeyLine];
  std::string_view V = Unquote(ParseLine(Content.substr(Ln.Begin, Ln.End - Ln.Begin)).Value);
  if (V.size() > IniMaxValueLength)
    V = V.substr(0, IniMaxValueLength);
  return BytesToChars(V);
}

std::optional<std::string> WriteIniValue(std::string_view Content, std::u16string_view Section,
                                         std::u16string_view Ident, std::u16string_view Value) {
  const std::u16string WantSection = Trim(Section);
  const std::u16string WantIdent = Trim(Ident);
  if (!Storable(WantSection) || !Storable(WantIdent) || !Storable(Value))
    return std::nullopt;
  if (WantSection.find(u']') != std::u16string::npos)
    return std::nullopt;
  if (WantIdent.empty() || WantIdent.find(u'=') != std::u16string::npos || WantIdent.front() == u'[' ||
      WantIdent.front() == u';' || WantIdent.front() == u'#')
    return std::nullopt;

  std::string Stored = CharsToBytes(Value);
  if (TrimBytes(Stored).size() != Stored.size() || Unquote(Stored).size() != Stored.size())
    Stored = '"' + Stored + '"';

  const TLocation L = Locate(Content, WantSection, WantIdent);
  // New lines end like the file's first line does.
  std::string Eol = "\n";
  if (!L.Lines.empty() && L.Lines.front().Next > L.Lines.front().End)
    Eol = std::string(Content.substr(L.Lines.front().End, L.Lines.front().Next - L.Lines.front().End));

  std::string Out;
  Out.reserve(Content.size() + Stored.size() + WantSection.size() + WantIdent.size() + 8);
  if (L.KeyLine) {
    const TLine& Ln = L.Lines[*L.KeyLine];
    const std::size_t Eq = ParseLine(Content.substr(Ln.Begin, Ln.End - Ln.Begin)).EqualsAt;
    Out.append(Content.substr(0, Ln.Begin + Eq + 1));
    Out += Stored;
    Out.append(Content.substr(Ln.End));
    return Out;
  }
  const std::string KeyLine = CharsToBytes(WantIdent) + '=' + Stored + Eol;
  if (L.SectionLastLine) {
    const TLine& Ln = L.Lines[*L.SectionLastLine];
    Out.append(Content.substr(0, Ln.Next));
    if (Ln.Next == Ln.End) // the section's last line ends the file without a line break
      Out += Eol;
    Out += KeyLine;
    Out.append(Content.substr(Ln.Next));
    return Out;
  }
  Out.append(Content);
  if (!Content.empty() && Content.back() != '\n' && Content.back() != '\r')
    Out += Eol;
  Out += '[' + CharsToBytes(WantSection) + ']' + Eol + KeyLine;
  return Out;
}

namespace {

enum class TReadOutcome { Read, Missing, Failed };

class TFd {
public:
  explicit TFd(int Fd) : FFd(Fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (FFd >= 0)
      ::close(FFd);
  }
  int Get() const { return FFd; }
  /// Closes now and reports whether the close succeeded (a late write error can surface here).
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }

private:
  int FFd;
};

// Reads the store whole. A file over the limit is not read: an INI file that large is no token store,
// and reading it would cost memory out of all proportion.
TReadOutcome ReadWholeFile(const std::filesystem::path& Path, std::string& Out, struct stat& St) {
  const TFileStatus Status = ReadRegularFile(Path, IniMaxFileSize, Out, &St);
  if (Status)
    return TReadOutcome::Read;
  return Status.Fault == TFileFault::Missing ? TReadOutcome::Missing : TReadOutcome::Failed;
}

// Follows symbolic links to the file they finally name (which may not exist yet).
std::optional<std::filesystem::path> ResolveLinks(std::filesystem::path Path) {
  for (int Hop = 0; Hop < 40; ++Hop) {
    struct stat St;
    if (::lstat(Path.c_str(), &St) != 0 || !S_ISLNK(St.st_mode))
      return Path;
    std::error_code Ec;
    std::filesystem::path Link = std::filesystem::read_symlink(Path, Ec);
    if (Ec)
      return std::nullopt;
    Path = Link.is_absolute() ? Link : Path.parent_path() / Link;
  }
  return std::nullopt; // a loop
}

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t Put = ::write(Fd, Data.data(), Data.size());
    if (Put < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    Data.remove_prefix(static_cast<std::size_t>(Put));
  }
  return true;
}

// Replaces Target with Data atomically: a temporary file beside it, flushed to disk, renamed over it.
// Old is the current file's status, or null for a new file. On failure the temporary file is removed
// and Target is untouched.
bool ReplaceFile(const std::filesystem::path& Target, std::string_view Data, const struct stat* Old) {
  std::string Temp = (Target.parent_path() / ("." + Target.filename().string() + ".XXXXXX")).string();
  TFd Fd(::mkostemp(Temp.data(), O_CLOEXEC));
  if (Fd.Get() < 0)
    return false;
  struct TRemover {
    const std::string& Name;
    bool Keep = false;
    ~TRemover() {
      if (!Keep)
        ::unlink(Name.c_str());
    }
  } Remover{Temp};

  // Owner first: changing it may clear set-id bits that the mode below then puts back.
  if (Old && (Old->st_uid != ::geteuid() || Old->st_gid != ::getegid()))
    (void)::fchown(Fd.Get(), Old->st_uid, Old->st_gid); // only root may; others keep the file as theirs
  const mode_t Mode = Old ? (Old->st_mode & 07777) : (S_IRUSR | S_IWUSR);
  if (::fchmod(Fd.Get(), Mode) != 0)
    return false;
  if (!WriteAll(Fd.Get(), Data) || ::fsync(Fd.Get()) != 0 || !Fd.Close())
    return false;
  if (::rename(Temp.c_str(), Target.c_str()) != 0)
    return false;
  Remover.Keep = true;
  // Make the rename itself durable; some file systems refuse to sync a folder, which is no failure.
  TFd Dir(::open(Target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() >= 0)
    (void)::fsync(Dir.Get());
  return true;
}

// "U+20AC": the character that starts at Text[At] (a surrogate pair counts as the one character).
std::u16string CodePointText(std::u16string_view Text, std::size_t At) {
  char32_t C = Text[At];
  if (C >= 0xD800 && C <= 0xDBFF && At + 1 < Text.size() && Text[At + 1] >= 0xDC00 && Text[At + 1] <= 0xDFFF)
    C = 0x10000 + ((C - 0xD800) << 10) + (Text[At + 1] - 0xDC00);
  static constexpr char16_t Digits[] = u"0123456789ABCDEF";
  std::u16string Hex;
  for (; C != 0 || Hex.size() < 4; C >>= 4)
    Hex.insert(Hex.begin(), Digits[C & 0xF]);
  return u"U+" + Hex;
}

} // namespace

TIniFile::TIniFile(std::filesystem::path FileName) : FFileName(std::move(FileName)) {}

std::u16string TIniFile::ReadString(std::u16string_view Section, std::u16string_view Ident,
                                    std::u16string_view Default) const {
  std::string Content;
  struct stat St;
  if (ReadWholeFile(FFileName, Content, St) != TReadOutcome::Read)
    return std::u16string(Default);
  if (auto Value = ReadIniValue(Content, Section, Ident))
    return *Value;
  return std::u16string(Default);
}

void TIniFile::WriteString(std::u16string_view Section, std::u16string_view Ident,
                           std::u16string_view Value) {
  std::error_code Ec;
  std::filesystem::path FullPath = std::filesystem::absolute(FFileName, Ec);
  if (Ec)
    FullPath = FFileName;
  const auto Fail = [&FullPath] { throw Exception(u"Unable to write to " + Utf8ToUtf16(FullPath.string())); };

  const std::optional<std::filesystem::path> Target = ResolveLinks(FullPath);
  if (!Target || Target->filename().empty())
    Fail();
  std::string Old;
  struct stat St;
  const TReadOutcome Outcome = ReadWholeFile(*Target, Old, St);
  if (Outcome == TReadOutcome::Failed)
    Fail(); // rewriting a file we cannot read would lose its other lines
  const std::optional<std::string> New = WriteIniValue(Old, Section, Ident, Value);
  if (!New || !ReplaceFile(*Target, *New, Outcome == TReadOutcome::Read ? &St : nullptr))
    Fail();
}

std::filesystem::path ExecutableFolder() {
  std::error_code Ec;
  auto Exe = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec)
    return std::filesystem::current_path();
  return Exe.parent_path();
}

std::u16string ReadStoredToken(const std::filesystem::path& StorePath) {
  return ScrambleText(TIniFile(StorePath).ReadString(TokenStoreSection, TokenStoreKey, u""));
}

void WriteStoredToken(const std::filesystem::path& StorePath, std::u16string_view Token) {
  const std::u16string Refused = u"The access token cannot be stored: ";
  if (Token.size() > IniMaxValueLength)
    throw Exception(Refused + u"it is " + IntToStr(static_cast<long long>(Token.size())) +
                    u" characters long, and the token store reads back at most " +
                    IntToStr(static_cast<long long>(IniMaxValueLength)) + u".");
  for (std::size_t I = 0; I < Token.size(); ++I)
    if (Token[I] > 0xFF)
      throw Exception(Refused + u"it holds the character " + CodePointText(Token, I) +
                      u", and the token store keeps only characters up to U+00FF.");
  TIniFile(StorePath).WriteString(TokenStoreSection, TokenStoreKey, ScrambleText(Token));
}

} // namespace kv
