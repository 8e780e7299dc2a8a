/*
 * Checks the reading and writing of INI values at three levels: the pure text functions, the file
 * class on top of them, and the token store that keeps a scrambled token in such a file. The text
 * tests run tables of cases, and values that were written are read back through the reader, so the
 * two must agree. The store tests work on real files in temporary folders and compare whole
 * contents, modes and folder listings, so that a failed save must leave the old file and no stray
 * ones. Failures that permission bits cannot cause for root are made with mounts in a private
 * namespace, where a helper program does the saving or the path lookup and its output is compared.
 * The last tests check where the store is placed and how its folder is created.
 */
#include "KvClasses.h"
#include "KvIniFile.h"
#include "KvStorePlace.h"
#include "KvSysUtils.h"
#include "KvText.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Expected tells an absent key (nullopt) from a key that is present with an empty value (u"").
struct TReadCase {
  const char* Name;
  std::string Content;
  std::u16string Section;
  std::u16string Ident;
  std::optional<std::u16string> Expected;
};

// Expected is the whole content after the write, so a change to any byte outside the key's line
// fails the case too.
struct TWriteCase {
  const char* Name;
  std::string Content;
  std::u16string Section;
  std::u16string Ident;
  std::u16string Value;
  std::string Expected;
};

// Sorted because directory iteration has no set order. Names starting with a dot are listed as
// well, so a hidden temporary file shows up in a comparison.
std::vector<std::string> FolderEntries(const fs::path& D) {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(D))
    Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// stat follows symbolic links, so a link yields its target's mode. The mask drops the file type
// bits, and a failed stat leaves the zeroed structure and gives 0.
mode_t ModeOf(const fs::path& P) {
  struct stat St {};
  ::stat(P.c_str(), &St);
  return St.st_mode & 07777;
}

// The fixed text returned when nothing is thrown makes a missing failure show as a plain mismatch
// of messages. Only Exception is caught, and another type goes on to the test framework.
std::string Message(const std::function<void()>& F) {
  try {
    F();
  } catch (const Exception& E) {
    return E.what();
  }
  return "(no exception)";
}

} // namespace

TEST(ReadIniValue, FollowsTheReadingRules) {
  const std::u16string N = u"Access_Token";
  // The order of steps shows in the quote cases: blanks around the value go first, then one
  // matching outer pair of quotes, so ""x"" gives "x" with its inner pair. Control characters
  // count as blanks, as the trailing \x01 shows. A section that appears twice is searched in both
  // places: k is missing from the first [s] and found as 3 in the later [S].
  const TReadCase Cases[] = {
      {"plain", "[Authen]\nAccess_Token=abc\n", u"Authen", N, u"abc"},
      {"names in any case", "[aUTHEN]\r\naccess_TOKEN=abc\r\n", u"Authen", N, u"abc"},
      {"blanks around names and value", "  [ Authen ]  \r\n \t Access_Token \t=  \t a b \x01\r\n", u"Authen",
       N, u"a b"},
      {"requested names trimmed too", "[Authen]\nAccess_Token=v", u" Authen ", u" Access_Token\t", u"v"},
      {"double quotes", "[s]\nk= \"  x  \" ", u"s", u"k", u"  x  "},
      {"single quotes", "[s]\nk=' x '", u"s", u"k", u" x "},
      {"one pair only", "[s]\nk=\"\"x\"\"", u"s", u"k", u"\"x\""},
      {"mismatched quotes kept", "[s]\nk=\"x'", u"s", u"k", u"\"x'"},
      {"lone quote kept", "[s]\nk=\"", u"s", u"k", u"\""},
      {"empty value is present", "[s]\nk=\n", u"s", u"k", u""},
      {"equals sign in value", "[s]\nk=a=b", u"s", u"k", u"a=b"},
      {"bytes are characters", "[s]\nk=\xE9\xFF", u"s", u"k", u"\u00e9\u00ff"},
      {"lone CR line ends", "[s]\rk=v\r", u"s", u"k", u"v"},
      {"text after the header", "[s] ; note\nk=v", u"s", u"k", u"v"},
      {"comments skipped", "[s]\n;k=1\n#k=2\nk=3", u"s", u"k", u"3"},
      {"first key wins", "[s]\nk=1\nk=2", u"s", u"k", u"1"},
      {"section met again", "[s]\nj=1\n[t]\nk=2\n[S]\nk=3", u"s", u"k", u"3"},
      {"missing file content", "", u"s", u"k", std::nullopt},
      {"missing section", "[t]\nk=v", u"s", u"k", std::nullopt},
      {"missing key", "[s]\nj=v\nkk=w\n", u"s", u"k", std::nullopt},
      {"key only in another section", "[t]\nk=v\n[s]\nj=w", u"s", u"k", std::nullopt},
      {"key before any section", "k=v\n[s]\n", u"s", u"k", std::nullopt},
      {"line without equals is no key", "[s]\nk\n", u"s", u"k", std::nullopt},
      {"blank key never matches", "[s]\n=v\n", u"s", u"", std::nullopt},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ReadIniValue(C.Content, C.Section, C.Ident), C.Expected) << C.Name;
}

TEST(ReadIniValue, ReadsAtMost2047Characters) {
  const std::string Long(3000, 'a');
  // The quoted 3000 characters must also give 2047 times "a": the opening quote is removed and
  // does not use up one of the 2047 places, although the closing quote lies beyond the cut.
  for (const std::string& Stored : {Long, "\"" + Long + "\"", std::string(2047, 'a')}) {
    const auto V = ReadIniValue("[s]\nk=" + Stored + "\n", u"s", u"k");
    ASSERT_TRUE(V);
    EXPECT_EQ(*V, std::u16string(2047, u'a'));
  }
  // One below the limit, and without a line break at the end, the value comes back whole.
  EXPECT_EQ(ReadIniValue("[s]\nk=" + std::string(2046, 'a'), u"s", u"k"), std::u16string(2046, u'a'));
}

TEST(WriteIniValue, ChangesOnlyTheKeyLine) {
  // A new line takes the line ending already in use and goes after the last line of its section
  // that is not blank, hence before the empty line ahead of [t]. On a replacement everything up to
  // and including "=" stays, and everything after it up to the line ending goes: "  access_token =
  // old value " becomes "  access_token =abc". Quotes are added only where reading would otherwise
  // strip blanks or an enclosing pair.
  const TWriteCase Cases[] = {
      {"new file", "", u"Authen", u"Access_Token", u"abc", "[Authen]\nAccess_Token=abc\n"},
      {"section added, CR LF kept", "; top\r\n[other]\r\nx=1\r\n", u"Authen", u"Access_Token", u"abc",
       "; top\r\n[other]\r\nx=1\r\n[Authen]\r\nAccess_Token=abc\r\n"},
      {"section added after an unended last line", "[other]\nx=1", u"s", u"k", u"v",
       "[other]\nx=1\n[s]\nk=v\n"},
      {"key added at the end of its section", "[s]\nx=1\n; about s\n\n[t]\ny=2\n", u"S", u"k", u"v",
       "[s]\nx=1\n; about s\nk=v\n\n[t]\ny=2\n"},
      {"key added to the first of two same sections", "[s]\nx=1\n[t]\n[S]\ny=2\n", u"s", u"k", u"v",
       "[s]\nx=1\nk=v\n[t]\n[S]\ny=2\n"},
      {"key added to an empty section", "[s]\n[t]\n", u"s", u"k", u"v", "[s]\nk=v\n[t]\n"},
      {"key added after an unended last line", "[s]\nx=1", u"s", u"k", u"v", "[s]\nx=1\nk=v\n"},
      {"value replaced, spelling and endings kept", "; c\r\n[AUTHEN]\r\n  access_token = old value \r\nz=9\n",
       u"Authen", u"Access_Token", u"abc", "; c\r\n[AUTHEN]\r\n  access_token =abc\r\nz=9\n"},
      {"only the key that reads is replaced", "[a]\nk=1\n[b]\nk=2\nk=3\n", u"b", u"k", u"new",
       "[a]\nk=1\n[b]\nk=new\nk=3\n"},
      {"unended key line stays unended", "[s]\nk=1", u"s", u"k", u"2", "[s]\nk=2"},
      {"empty value", "[s]\nk=old\n", u"s", u"k", u"", "[s]\nk=\n"},
      {"one byte per character", "", u"s", u"k", u"\u00e9\u00ff", "[s]\nk=\xE9\xFF\n"},
      {"blanks at the ends quoted", "", u"s", u"k", u" x ", "[s]\nk=\" x \"\n"},
      {"enclosing quotes quoted", "", u"s", u"k", u"'x'", "[s]\nk=\"'x'\"\n"},
      {"inner quotes as they are", "", u"s", u"k", u"a\"b'", "[s]\nk=a\"b'\n"},
      {"other bytes untouched", "\xEF\xBB\xBF;\xFF\x01 odd\n[s]\n\tk\t=\t1\n  stray line\n", u"s", u"k", u"2",
       "\xEF\xBB\xBF;\xFF\x01 odd\n[s]\n\tk\t=2\n  stray line\n"},
  };
  for (const auto& C : Cases) {
    const auto Out = WriteIniValue(C.Content, C.Section, C.Ident, C.Value);
    // An empty result means the write was refused, and the assertion stops before it is
    // dereferenced.
    ASSERT_TRUE(Out) << C.Name;
    EXPECT_EQ(*Out, C.Expected) << C.Name;
    // Reading with the same names ties the writer to the reader: the key that was changed must be
    // the one a later read finds.
    EXPECT_EQ(ReadIniValue(*Out, C.Section, C.Ident), C.Value) << C.Name;
  }
}

TEST(WriteIniValue, EveryStorableValueReadsBackUnchanged) {
  const std::string Before = "[s]\nk=old\n[t]\nk=other\n";
  // Starts at 1 and skips CR and LF because NUL and line breaks are refused, as the next test
  // checks.
  for (int B = 1; B < 256; ++B) {
    if (B == '\r' || B == '\n')
      continue;
    const char16_t C = static_cast<char16_t>(B);
    // Three shapes reach the different quoting cases. For the double quote they are a lone quote,
    // a pair around x and an empty pair; for a space they are blanks alone and blanks at both ends
    // of a text.
    for (const std::u16string& V : {std::u16string(1, C), std::u16string{C, u'x', C}, std::u16string{C, C}}) {
      const auto Out = WriteIniValue(Before, u"s", u"k", V);
      ASSERT_TRUE(Out) << "byte " << B;
      EXPECT_EQ(ReadIniValue(*Out, u"s", u"k"), V) << "byte " << B;
      // The key of the same name in the next section must not be touched by the write.
      EXPECT_EQ(ReadIniValue(*Out, u"t", u"k"), u"other") << "byte " << B;
    }
  }
}

TEST(WriteIniValue, RefusesWhatCannotBeStoredFaithfully) {
  // Each row would read back as something else. A line break would split the line, and a character
  // above U+00FF has no single byte. A "]" would end the section name early, and "a=b" would be
  // read as key "a". A key starting with "[", ";" or "#" would turn its line into a header or a
  // comment, and a key of blanks is empty once trimmed.
  const struct {
    std::u16string Section, Ident, Value;
  } Cases[] = {
      {u"s", u"k", u"a\nb"},    {u"s", u"k", u"a\rb"}, {u"s", u"k", std::u16string(1, u'\0')},
      {u"s", u"k", u"\u0100"},  {u"s]", u"k", u"v"},   {u"s\nt", u"k", u"v"},
      {u"s", u"a=b", u"v"},     {u"s", u"", u"v"},     {u"s", u" \t", u"v"},
      {u"s", u"[k", u"v"},      {u"s", u";k", u"v"},   {u"s", u"#k", u"v"},
      {u"s", u"k\u0e01", u"v"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(WriteIniValue("[s]\nk=1\n", C.Section, C.Ident, C.Value), std::nullopt)
        << Utf16ToUtf8(C.Section) << " / " << Utf16ToUtf8(C.Ident) << " / " << Utf16ToUtf8(C.Value);
}

// Each test gets a new temporary folder and a store path in it. The file itself does not exist
// until a test or the code under test creates it.
class TokenStoreTest : public ::testing::Test {
protected:
  TTempDir FDir;
  // Must stay declared after FDir, because members are initialised in order of declaration and
  // this one uses the folder's path.
  fs::path FStore = FDir.Path() / "Kv1.cfg";
};

// Flipping the same bits twice restores them, so one function both scrambles and unscrambles: "q"
// (0x71) becomes "r" (0x72), and "r" becomes "q" again.
TEST_F(TokenStoreTest, TokenRoundTripsScrambled) {
  // Each token with its value as the store holds it, worked out by hand: the low five bits of every
  // character flipped by 00011 (a<->b, c<->`, d<->g, 0<->3, - <->. ...). Stores saved earlier must keep
  // reading back as the same token, so the expected values are never computed by the scrambler.
  const struct {
    std::u16string Token;
    // The bytes as they stand after "=", including any quotes the writer has to add, so they can
    // be longer than the token.
    std::string Stored;
  } Cases[] = {
      {u"q8ZkLm3Rt-Yw_9vBn2XcPa7Hs5JdFg4Ke6Tu1Io0Ab", "r;YhOn0Qw.Zt\\:uAm1[`Sb4Kp6IgEd7Hf5Wv2Jl3Ba"},
      {u"two words", "wtl#tlqgp"},
      {u"", ""},
      // '#' scrambles to ' ': blanks at the ends are quoted.
      {u"#starts and ends with what scrambles to a blank#",
       "\" pwbqwp#bmg#fmgp#tjwk#tkbw#p`qbnaofp#wl#b#aobmh \""},
      // '!' scrambles to '"': enclosing quotes are quoted.
      {u"!quote-like!", "\"\"rvlwf.ojhf\"\""},
  };
  for (const auto& [Token, Stored] : Cases) {
    // A store written by hand reads back as the token, and saving that token leaves it as it was.
    const std::string HandWritten = "[Authen]\r\nAccess_Token=" + Stored + "\r\n";
    WriteFile(FStore, HandWritten);
    EXPECT_EQ(ReadStoredToken(FStore), Token) << Stored;
    // Saving the token it already holds must give the same bytes, which checks the scrambling, the
    // quoting and the CR LF endings in one comparison.
    WriteStoredToken(FStore, Token);
    EXPECT_EQ(ReadFile(FStore), HandWritten);

    EXPECT_EQ(ReadStoredToken(FStore), Token);
    // Reads below the token layer, so the value is still scrambled but without its quotes. The
    // default has eight characters, a length none of the tokens has, so a missing key fails the
    // size check that also guards the loop.
    const std::u16string Value = TIniFile(FStore).ReadString(u"Authen", u"Access_Token", u"(absent)");
    ASSERT_EQ(Value.size(), Token.size());
    // Flipping two bits changes every character, so no position may still show the token's own.
    for (size_t I = 0; I < Token.size(); ++I)
      EXPECT_NE(Value[I], Token[I]);
    EXPECT_EQ(ScrambleText(Value), Token);
  }
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{"Kv1.cfg"}) << "temporary files left";
}

TEST_F(TokenStoreTest, RefusesATokenThatWouldReadBackDifferentAndSaysWhy) {
  const std::string Old = "[Authen]\nAccess_Token=old\n";
  const std::string Refused = "The access token cannot be stored: ";
  // The second token is a surrogate pair in UTF-16, and the message must name it as the one
  // character U+1F600. The third is one character over the reader's limit of 2047.
  const struct {
    std::u16string Token;
    std::string Why;
  } Cases[] = {
      {u"abc\u20acdef",
       "it holds the character U+20AC, and the token store keeps only characters up to U+00FF."},
      {u"x\U0001F600",
       "it holds the character U+1F600, and the token store keeps only characters up to U+00FF."},
      {std::u16string(2048, u'a'),
       "it is 2048 characters long, and the token store reads back at most 2047."},
  };
  for (const auto& C : Cases) {
    // The old store is written again for each case, so the check for an untouched file does not
    // depend on the case before.
    WriteFile(FStore, Old);
    EXPECT_EQ(Message([&] { WriteStoredToken(FStore, C.Token); }), Refused + C.Why);
    EXPECT_EQ(ReadFile(FStore), Old) << "the store was touched";
  }
  // The longest token the store keeps, with the highest character it keeps.
  const std::u16string Longest = std::u16string(2046, u'a') + u"\u00ff";
  // 2046 letters and U+00FF make exactly 2047 characters. Scrambled, 0xFF becomes 0xFC, which
  // still fits in one byte.
  WriteStoredToken(FStore, Longest);
  EXPECT_EQ(ReadStoredToken(FStore), Longest);
}

TEST_F(TokenStoreTest, AStoreOverItsSizeLimitReadsAsEmptyAndIsNotRewritten) {
  const std::string Head = "[Authen]\nAccess_Token=" + CharsToBytes(ScrambleText(u"abc")) + "\n";
  // Padding with line breaks brings the file to exactly the limit without adding anything that
  // could be read as a key.
  WriteFile(FStore, Head + std::string(IniMaxFileSize - Head.size(), '\n'));
  EXPECT_EQ(ReadStoredToken(FStore), u"abc") << "a store of exactly the limit is read";

  const std::string Over = Head + std::string(IniMaxFileSize + 1 - Head.size(), '\n');
  WriteFile(FStore, Over);
  EXPECT_EQ(ReadStoredToken(FStore), u"");
  // The save has to fail here. Treating the unread file as empty and writing a new one would lose
  // everything it holds.
  EXPECT_EQ(Message([&] { WriteStoredToken(FStore, u"def"); }), "Unable to write to " + FStore.string());
  EXPECT_EQ(ReadFile(FStore), Over);
}

TEST_F(TokenStoreTest, SaveKeepsTheRestOfTheFile) {
  // The section and key are spelled in lower case here, and the save must find them and keep that
  // spelling. "abc" is stored as "ba`", and the lines before and after stay as they are.
  const std::string Before =
      "; settings\r\n[Other]\r\nName = x\r\n\r\n[authen]\r\naccess_token=old\r\nMore=1\r\n";
  WriteFile(FStore, Before);
  WriteStoredToken(FStore, u"abc");
  EXPECT_EQ(ReadFile(FStore),
            "; settings\r\n[Other]\r\nName = x\r\n\r\n[authen]\r\naccess_token=ba`\r\nMore=1\r\n");
}

TEST_F(TokenStoreTest, MissingOrUnreadableStoreReadsAsDefault) {
  EXPECT_EQ(ReadStoredToken(FStore), u"");
  EXPECT_EQ(TIniFile(FStore).ReadString(u"Authen", u"Access_Token", u"dflt"), u"dflt");
  EXPECT_FALSE(fs::exists(FStore)) << "reading created the file";

  // A directory under the store's name can be neither read as a file nor taken for one, so the
  // default is returned.
  fs::create_directory(FStore);
  EXPECT_EQ(TIniFile(FStore).ReadString(u"Authen", u"Access_Token", u"dflt"), u"dflt");
  fs::remove(FStore);

  // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does. A
  // reader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(FStore.c_str(), 0600), 0);
  EXPECT_EQ(TIniFile(FStore).ReadString(u"Authen", u"Access_Token", u"dflt"), u"dflt"); // and does not hang
}

TEST_F(TokenStoreTest, NewFileIsPrivateAndExistingModeIsKept) {
  // With the mask at 0 nothing is removed from the mode asked for, so 0600 can only come from the
  // code. The mask belongs to the whole process and is put back before the checks.
  const mode_t OldMask = ::umask(0); // the store must not depend on the caller's umask
  WriteStoredToken(FStore, u"abc");
  ::umask(OldMask);
  EXPECT_EQ(ModeOf(FStore), 0600u);

  // Saving over an existing file must carry its mode over, even one wider than the 0600 of a new
  // store.
  for (mode_t Mode : {0644u, 0640u, 0604u}) {
    ASSERT_EQ(::chmod(FStore.c_str(), Mode), 0);
    WriteStoredToken(FStore, u"def");
    EXPECT_EQ(ModeOf(FStore), Mode);
    EXPECT_EQ(ReadStoredToken(FStore), u"def");
  }
}

TEST_F(TokenStoreTest, WritesThroughASymbolicLink) {
  TTempDir Elsewhere;
  const fs::path Target = Elsewhere.Path() / "store.ini";
  // The first save must create the target through the link. Replacing the name itself, as a plain
  // rename onto it would, turns the link into a regular file, which the is_symlink checks catch.
  fs::create_symlink(Target, FStore); // dangling until the first save
  WriteStoredToken(FStore, u"abc");
  EXPECT_TRUE(fs::is_symlink(FStore));
  EXPECT_EQ(ReadStoredToken(Target), u"abc");

  WriteFile(Target, "[x]\ny=1\n");
  ::chmod(Target.c_str(), 0640);
  WriteStoredToken(FStore, u"def");
  EXPECT_TRUE(fs::is_symlink(FStore));
  EXPECT_EQ(ReadStoredToken(FStore), u"def");
  // rfind with position 0 matches only at the start, so this asks whether the content begins with
  // the old lines followed by the new section.
  EXPECT_EQ(ReadFile(Target).rfind("[x]\ny=1\n[Authen]\n", 0), 0u);
  EXPECT_EQ(ModeOf(Target), 0640u);
  // Lists the target's folder, to show that a save through the link leaves no temporary file there
  // either.
  EXPECT_EQ(FolderEntries(Elsewhere.Path()), std::vector<std::string>{"store.ini"});
}

TEST_F(TokenStoreTest, FailedWriteNamesTheFileAndKeepsItsFolderClean) {
  // The file's name taken by a directory (root ignores permission bits, so this is a failure that
  // holds for every user).
  fs::create_directory(FStore);
  // A file inside keeps the directory from being empty, so it also shows whether a failed save
  // removed or replaced anything.
  WriteFile(FStore / "inside", "kept");
  EXPECT_EQ(Message([&] { WriteStoredToken(FStore, u"abc"); }), "Unable to write to " + FStore.string());
  EXPECT_EQ(ReadFile(FStore / "inside"), "kept");
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{"Kv1.cfg"});

  // A folder that does not exist.
  const fs::path Nowhere = FDir.Path() / "missing" / "Kv1.cfg";
  // Saving creates no missing parent folder; that is the task of CreateTokenStoreFolder, which has
  // to be called first.
  EXPECT_EQ(Message([&] { WriteStoredToken(Nowhere, u"abc"); }), "Unable to write to " + Nowhere.string());

  // A relative name is reported with its full path.
  const fs::path OldCwd = fs::current_path();
  // The directory from above still has the name Kv1.cfg, so the relative path fails for the same
  // reason. The working folder is shared by the process and is restored before the check.
  fs::current_path(FDir.Path());
  const std::string Relative =
      Message([] { TIniFile("Kv1.cfg").WriteString(u"Authen", u"Access_Token", u"v"); });
  fs::current_path(OldCwd);
  EXPECT_EQ(Relative, "Unable to write to " + (FDir.Path() / "Kv1.cfg").string());

  // A value the file cannot hold is refused rather than written as a broken line.
  fs::remove_all(FStore);
  WriteFile(FStore, "[Authen]\nAccess_Token=old\n");
  // Written as it is, this value would end its line after "a" and start a section [x].
  EXPECT_EQ(Message([&] { TIniFile(FStore).WriteString(u"Authen", u"Access_Token", u"a\n[x]"); }),
            "Unable to write to " + FStore.string());
  EXPECT_EQ(ReadFile(FStore), "[Authen]\nAccess_Token=old\n");
}

TEST_F(TokenStoreTest, FailedWriteOnReadOnlyMountKeepsOldContent) {
  const std::string Unshare = UnshareCommand("m");
  if (Unshare.empty())
    GTEST_SKIP() << "cannot create a mount namespace here: " << RunCommand("unshare -m true").Output;
  const std::string Before = "; mine\n[Authen]\nAccess_Token=old\n";
  WriteFile(FStore, Before);
  const std::string D = ShellQuote(FDir.Path().string());
  // The folder is made read-only in a private mount namespace only; the test's own view stays writable.
  const TRunResult R = RunCommand(Unshare + " sh -c " +
                                  ShellQuote("mount --bind " + D + " " + D + " && mount -o remount,bind,ro " +
                                             D + " && exec " + ShellQuote(KV_SUPPORT_HELPER) +
                                             " write-store " + ShellQuote(FStore.string()) + " new-token"));
  // Text with "mount:" in it comes from the mount command itself, which means the set-up failed
  // and nothing about saving was tested.
  if (R.Output.find("mount:") != std::string::npos)
    GTEST_SKIP() << "bind mounts are not permitted here: " << R.Output;
  // The helper prints the failure's message and still exits with 0, so the output, not the exit
  // code, tells whether the save failed.
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Output, "Unable to write to " + FStore.string() + "\n");
  EXPECT_EQ(ReadFile(FStore), Before);
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{"Kv1.cfg"});

  // The same helper outside the namespace does write: the failure above came from the mount.
  EXPECT_EQ(
      RunCommand(ShellQuote(KV_SUPPORT_HELPER) + " write-store " + ShellQuote(FStore.string()) + " new-token")
          .Output,
      "written\n");
  EXPECT_EQ(ReadStoredToken(FStore), u"new-token");
}

TEST_F(TokenStoreTest, FullDiskLeavesOldFileWhole) {
  const std::string Unshare = UnshareCommand("m");
  if (Unshare.empty())
    GTEST_SKIP() << "cannot create a mount namespace here: " << RunCommand("unshare -m true").Output;
  // A one-page (4 KiB) file system holding a 3 KiB store cannot take a 5 KiB one (a 2000-character
  // token, within what the store keeps): rewriting in place would truncate the old content and then
  // run out of room half-way.
  TTempDir Outside;
  // Kept in another folder because the small file system is mounted over the test's own folder and
  // hides what is in it.
  const fs::path Original = Outside.Path() / "original";
  // The text comes to 3040 bytes. Replacing the 3 characters of "old" by 2000 gives 5037, more
  // than the 4096 the mount can hold.
  WriteFile(Original, "[Authen]\nAccess_Token=old\n[Notes]\nText=" + std::string(3000, 'n') + "\n");
  const std::string D = ShellQuote(FDir.Path().string());
  const std::string F = ShellQuote(FStore.string());
  // The output proves the result step by step: the helper's message, "same" only if cmp finds the
  // store equal to the original, then the listing. ls -A includes names starting with a dot, so a
  // leftover temporary file would appear.
  const TRunResult R =
      RunCommand(Unshare + " sh -c " +
                 ShellQuote("mount -t tmpfs -o size=4k kvtest " + D + " || { echo no-tmpfs; exit 0; }; cp " +
                            ShellQuote(Original.string()) + " " + F + " && " + ShellQuote(KV_SUPPORT_HELPER) +
                            " write-store " + F + " \"$(head -c 2000 /dev/zero | tr '\\0' a)\" && cmp " +
                            ShellQuote(Original.string()) + " " + F + " && echo same && ls -A " + D));
  if (R.Output == "no-tmpfs\n" || R.Output.find("mount:") != std::string::npos)
    GTEST_SKIP() << "cannot mount a small file system here: " << R.Output;
  EXPECT_EQ(R.Output, "Unable to write to " + FStore.string() + "\nsame\nKv1.cfg\n");
}

TEST(TokenStorePath, IsKv1CfgBesideTheExecutable) {
  const fs::path P = TokenStorePath();
  EXPECT_EQ(P.filename(), "Kv1.cfg");
  EXPECT_TRUE(P.is_absolute());
  // Finding the test program itself there shows that the folder is the executable's and not the
  // current one.
  EXPECT_TRUE(fs::exists(P.parent_path() / "host_tests"));
}

// The program's folder keeps the store when one is there or when it is writable; a read-only folder
// (an installed program's, here a read-only bind mount, which even root cannot write) sends it to the
// user's configuration folder.
TEST(TokenStorePath, BesideTheProgramWhenItsFolderAllowsElseInTheConfigFolder) {
  const std::string Unshare = kvtest::UnshareCommand("m");
  if (Unshare.empty())
    GTEST_SKIP() << "no private mount namespace here";
  const struct {
    const char* Name;
    bool ReadOnly;
    // Null for nothing, "file" for a real store, "link" for a symbolic link. The link's target is
    // never created, so a link counts as a store even while it dangles.
    const char* Existing; // what is beside the program already
    bool Beside;
  } Cases[] = {
      {"writable folder", false, nullptr, true},
      {"writable folder with a store", false, "file", true},
      {"read-only folder", true, nullptr, false},
      {"read-only folder with a store", true, "file", true},
      {"read-only folder with a link to a store elsewhere", true, "link", true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Program, Config;
    const fs::path Beside = Program.Path() / "Kv1.cfg";
    // Done before the command below mounts the folder read-only, and from outside its namespace.
    if (C.Existing && std::string_view(C.Existing) == "file")
      WriteStoredToken(Beside, u"t");
    else if (C.Existing)
      fs::create_symlink(Config.Path() / "elsewhere.cfg", Beside);
    const std::string Dir = ShellQuote(Program.Path().string());
    const std::string Mount =
        C.ReadOnly ? "mount --bind " + Dir + " " + Dir + " && mount -o remount,bind,ro " + Dir + " && " : "";
    // The semicolon after touch lets the helper run even when the probe cannot be created. The
    // mount is private but the files are shared, so the test can look for the probe afterwards and
    // confirm that the folder was writable or not.
    const TRunResult R = RunCommand(Unshare + " sh -c " +
                                    ShellQuote(Mount + "touch " + Dir + "/probe 2>/dev/null; " +
                                               ShellQuote(KV_SUPPORT_HELPER) + " store-path " + Dir + " " +
                                               ShellQuote(Config.Path().string())));
    const fs::path Expected = C.Beside ? Beside : Config.Path() / "KvLineNotify" / "Kv1.cfg";
    EXPECT_EQ(R.Output, Expected.string() + "\n");
    EXPECT_EQ(fs::exists(Program.Path() / "probe"), !C.ReadOnly) << "the folder is not what the case says";
    // Asking for the path must only answer. Creating the folder is left to the save.
    EXPECT_FALSE(fs::exists(Config.Path() / "KvLineNotify")) << "finding the store created a folder";
  }
}

TEST(TokenStorePath, ConfigFolderFollowsXdgConfigHomeThenHome) {
  // Copies the value into a string, because a pointer from getenv may no longer hold once setenv
  // is called. nullopt keeps an unset variable apart from an empty one.
  const auto Saved = [](const char* Name) -> std::optional<std::string> {
    const char* V = std::getenv(Name);
    return V ? std::optional<std::string>(V) : std::nullopt;
  };
  const auto OldConfig = Saved("XDG_CONFIG_HOME"), OldHome = Saved("HOME");
  ::setenv("HOME", "/home/someone", 1);
  const struct {
    const char* Config;
    const char* Expected;
  } Cases[] = {
      {"/srv/cfg", "/srv/cfg"},
      {"relative/cfg", "/home/someone/.config"}, // a relative value is to be ignored
      {"", "/home/someone/.config"},
      {nullptr, "/home/someone/.config"},
  };
  // An empty variable must act like an unset one, so both fall back to .config under HOME.
  for (const auto& C : Cases) {
    if (C.Config)
      ::setenv("XDG_CONFIG_HOME", C.Config, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserConfigFolder(), fs::path(C.Expected)) << (C.Config ? C.Config : "(unset)");
  }
  // Restores the environment for the tests that follow, removing a variable that was not set
  // before. The checks above are EXPECT, not ASSERT, so a failed one still gets here.
  for (const auto& [Name, Value] : {std::pair{"XDG_CONFIG_HOME", OldConfig}, std::pair{"HOME", OldHome}}) {
    if (Value)
      ::setenv(Name, Value->c_str(), 1);
    else
      ::unsetenv(Name);
  }
}

// The configuration folder may not exist yet: saving makes every missing folder private (0700,
// whatever the umask) and the store 0600; a folder that is there keeps its mode.
TEST(TokenStorePath, SavingCreatesThePrivateFolder) {
  TTempDir Dir;
  const fs::path Store = Dir.Path() / "config" / "KvLineNotify" / "Kv1.cfg";
  ::chmod(Dir.Path().c_str(), 0755);
  // Without a mask, folders created with the usual default mode would end up as 0777, so the 0700
  // below has to be set by the code.
  const mode_t OldMask = ::umask(0);
  // Has to come before the save, which fails when the folder is missing.
  CreateTokenStoreFolder(Store);
  WriteStoredToken(Store, u"abc");
  ::umask(OldMask);
  EXPECT_EQ(ModeOf(Dir.Path() / "config"), 0700u);
  EXPECT_EQ(ModeOf(Store.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(Store), 0600u);
  // The folder that was already there keeps its 0755; only the two created below it are private.
  EXPECT_EQ(ModeOf(Dir.Path()), 0755u);
  EXPECT_EQ(ReadStoredToken(Store), u"abc");
  CreateTokenStoreFolder(Store); // nothing to do the second time
  EXPECT_EQ(ReadStoredToken(Store), u"abc");

  // A file where a folder should be.
  WriteFile(Dir.Path() / "blocked", "x");
  // "blocked" is a regular file, so no folder can be made under it. The message names the store's
  // full path, not the folder that failed.
  const fs::path Blocked = Dir.Path() / "blocked" / "KvLineNotify" / "Kv1.cfg";
  EXPECT_EQ(Message([&] { CreateTokenStoreFolder(Blocked); }), "Unable to write to " + Blocked.string());
}
