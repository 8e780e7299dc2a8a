// The request encoders and the reply shaping, byte for byte, without a network.
#include "KV_SysUtils.h"
#include "KvWireForm.h"

#include "KvTestServer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>

using namespace kv;

namespace {

// Drains the body through Read until it returns 0, the sign of the end, and joins the pieces in
// the order they came. Capacity is the most that one Read may hand over, so a test picks tiny or
// huge pieces with it. LargestPiece keeps a running maximum and is not reset here: the caller
// starts it at 0.
std::string ReadAll(TBodySource& Body, size_t Capacity, size_t* LargestPiece = nullptr) {
  std::string Out;
  std::vector<char> Buffer(Capacity);
  for (;;) {
    const size_t N = Body.Read(Buffer.data(), Buffer.size());
    if (N == 0)
      break;
    if (LargestPiece)
      *LargestPiece = std::max(*LargestPiece, N);
    Out.append(Buffer.data(), N);
  }
  return Out;
}

// Owns a fresh directory for the length of one test and removes it with everything inside when the
// test's scope ends, also when an ASSERT returns early.
class TTempFolder {
public:
  TTempFolder() {
    // mkdtemp replaces the six X's inside the buffer it is given, so the template needs a
    // modifiable string. Path takes its own copy of the result before T goes out of scope.
    std::string T = (std::filesystem::temp_directory_path() / "kv-wire.XXXXXX").string();
    Path = ::mkdtemp(T.data());
  }
  ~TTempFolder() {
    // The overload with an error code reports a failed removal through Ec; an exception leaving a
    // destructor would end the whole test program.
    std::error_code Ec;
    std::filesystem::remove_all(Path, Ec);
  }
  std::filesystem::path Write(const std::string& Name, std::string_view Bytes) const {
    const auto P = Path / Name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode and the explicit length keep NUL
    // bytes and line breaks as given.
    std::ofstream(P, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    return P;
  }
  std::filesystem::path Path;
};

// Request parameters carry their values as UTF-16, file paths included, while a path on disk is
// UTF-8 here.
std::u16string U(const std::filesystem::path& P) {
  return Utf8ToUtf16(P.string());
}

} // namespace

TEST(WireForm, PercentEncodingOfWidenedValues) {
  // ToUTF8CharString leaves one 16-bit character per UTF-8 byte, so U+00E9 arrives as C3, A9 and
  // goes out as %C3%A9. Letters, digits, "-", "." and "_" pass unescaped. A space becomes %20
  // rather than "+", and "~" is escaped too.
  const std::pair<std::u16string, std::string> Cases[] = {
      {ToUTF8CharString(u"Hi\r\n"), "Hi%0D%0A"},
      {ToUTF8CharString(u"\u00e9\r\n"), "%C3%A9%0D%0A"},
      {ToUTF8CharString(u"\u0e01"), "%E0%B8%81"},
      {ToUTF8CharString(u" ~+:/"), "%20%7E%2B%3A%2F"},
      {u"AZaz09-._", "AZaz09-._"},
      {ToUTF8CharString(u"&=%*'"), "%26%3D%25%2A%27"},
      {ToUTF8CharString(u"\U0001F600"), "%F0%9F%98%80"},
      // Text that was never widened still goes out as its UTF-8, never cut to 8 bits.
      {u"\u0e01\U0001F600", "%E0%B8%81%F0%9F%98%80"},
  };
  for (const auto& [In, Out] : Cases)
    EXPECT_EQ(PercentEncode(In), Out) << Utf16ToUtf8(In);
}

TEST(WireForm, FormBodyTakesFormFieldsInOrder) {
  // The header parameter shares the list with the fields but must stay out of the body, and it
  // must not leave a stray "&" behind. None of the four is a pkFILE, hence the false from
  // HasFileParameter.
  const std::vector<TRESTRequestParameter> Params = {
      {u"message", ToUTF8CharString(u"Hi\r\n"), pkGETorPOST, 0, u""},
      {u"stickerPackageId", u"1", pkGETorPOST, 0, u""},
      {u"stickerId", u"2", pkGETorPOST, 0, u""},
      {u"Authorization", u"Bearer x", pkHTTPHEADER, poDoNotEncode | poTransient, u""},
  };
  EXPECT_EQ(FormBody(Params), "message=Hi%0D%0A&stickerPackageId=1&stickerId=2");
  EXPECT_EQ(FormBody({}), "");
  EXPECT_FALSE(HasFileParameter(Params));
}

TEST(WireForm, QuotedPrintable) {
  const std::string Letters100(100, 'a');
  // With 69 characters the line is still below 70, so the whole escape =C3 goes on it (72), and
  // the "=" of the soft break makes 73. That stays inside the 76 characters quoted-printable
  // allows.
  const std::string Letters69(69, 'b');
  const std::string Letters70(70, 'c');
  // The results end in a line break: one is added to "a.b", none to "a\r\n", and empty input gives
  // a single one. A lone CR or LF counts as a full break. Spaces and tabs are escaped just before
  // a break or the end, and "." just at the start of a line.
  const std::pair<std::string, std::string> Cases[] = {
      {"x=y\r\n", "x=3Dy\r\n"},
      {Letters100, Letters100.substr(0, 70) + "=\r\n" + Letters100.substr(70) + "\r\n"},
      {".start\r\n", "=2Estart\r\n"},
      {"a.b", "a.b\r\n"},
      {"ends with space \r\n", "ends with space=20\r\n"},
      {"tab\t", "tab=09\r\n"},
      {"in side\tx", "in side\tx\r\n"},
      {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\r\n\r\n", "a\r\n\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"", "\r\n"},
      {"\xC3\xA9", "=C3=A9\r\n"},
      {std::string("\x00\x7F\xFF", 3), "=00=7F=FF\r\n"},
      // An escape that crosses 70 characters is followed by the soft break.
      {Letters69 + "\xC3\xA9", Letters69 + "=C3=\r\n=A9\r\n"},
      // After a soft break a "." starts a line again.
      {Letters70 + ".", Letters70 + "=\r\n=2E\r\n"},
      // A line of exactly 70 characters: soft break, then the line break.
      {Letters70 + "\r\nz", Letters70 + "=\r\n\r\nz\r\n"},
      // A trailing space that lands after a soft break is still escaped.
      {Letters70 + " ", Letters70 + "=\r\n=20\r\n"},
  };
  for (const auto& [In, Out] : Cases)
    EXPECT_EQ(QuotedPrintable(In), Out) << In;
}

TEST(WireForm, HeaderWords) {
  // Printable ASCII passes through unchanged, spaces, parentheses and letter case included. The
  // encoded form is for names that need it.
  EXPECT_EQ(HeaderWord(u"message"), "message");
  EXPECT_EQ(HeaderWord(u"cat photo (1).PNG"), "cat photo (1).PNG");
  // "ไฟล์.png" in UTF-8, Base64.
  EXPECT_EQ(HeaderWord(u"\u0e44\u0e1f\u0e25\u0e4c.png"), "=?UTF-8?B?4LmE4Lif4Lil4LmMLnBuZw==?=");
  // A quote or backslash would end or escape the quoted string: encoded too.
  EXPECT_EQ(HeaderWord(u"a\"b"), "=?UTF-8?B?YSJi?=");
  EXPECT_EQ(HeaderWord(u"a\\b"), "=?UTF-8?B?YVxi?=");
  // A raw CR LF would end the header line in the middle of the name. Inside Base64 the two bytes
  // are ordinary data.
  EXPECT_EQ(HeaderWord(u"a\r\nb"), "=?UTF-8?B?YQ0KYg==?=");

  // A long name becomes several words of at most 75 characters, each cut between whole characters.
  std::u16string Long;
  for (int I = 0; I < 40; ++I)
    Long += u"\u0e01";
  const std::string Words = HeaderWord(Long);
  size_t Count = 0;
  for (size_t Pos = 0; Pos < Words.size();) {
    size_t End = Words.find(' ', Pos);
    // No space follows the last word, so it runs to the end of the string. Pos then becomes one
    // past the size and the loop stops.
    if (End == std::string::npos)
      End = Words.size();
    const std::string Word = Words.substr(Pos, End - Pos);
    // The wrapping "=?UTF-8?B?" and "?=" takes 12 characters, which leaves 63. Base64 comes in
    // groups of four, so 60 fit, that is 45 bytes; 48 bytes would need 64 + 12 = 76.
    EXPECT_LE(Word.size(), 75u) << Word;
    EXPECT_TRUE(Word.starts_with("=?UTF-8?B?") && Word.ends_with("?=")) << Word;
    // 45 bytes = 15 Thai letters of 3 bytes: 60 Base64 characters, no padding.
    if (End != Words.size()) {
      // The last word is exempt because it holds what is left: 30 bytes give 40 Base64 characters,
      // 52 with the wrapping.
      EXPECT_EQ(Word.size(), 72u);
    }
    ++Count;
    Pos = End + 1;
  }
  EXPECT_EQ(Count, 3u); // 120 bytes: 45 + 45 + 30
}

TEST(WireForm, BoundaryFromLocalTime) {
  std::tm T{};
  T.tm_mon = 0;
  T.tm_mday = 2;
  T.tm_year = 2024 - 1900;
  T.tm_hour = 3;
  T.tm_min = 4;
  T.tm_sec = 5;
  // Eight hyphens, then month, day, two-digit year, hour, minute and second in two digits and the
  // milliseconds in three: 01 02 24 03 04 05 006. Small values show the zero padding; tm_mon
  // counts from 0, so January is written as 01.
  EXPECT_EQ(MultipartBoundary(T, 6), "--------010224030405006");
  T.tm_mon = 11;
  T.tm_mday = 31;
  T.tm_year = 1999 - 1900;
  T.tm_hour = 23;
  T.tm_min = 59;
  T.tm_sec = 59;
  // The largest usual value of each field, to show that none grows wider and the length stays the
  // same.
  EXPECT_EQ(MultipartBoundary(T, 999), "--------123199235959999");
  // The clock moves between calls, so the shape is checked instead of the value: 8 hyphens and 15
  // digits make 23.
  const std::string Now = MultipartBoundaryNow();
  EXPECT_EQ(Now.size(), 23u);
  EXPECT_EQ(Now.substr(0, 8), "--------");
  EXPECT_EQ(Now.find_first_not_of("0123456789", 8), std::string::npos);
}

TEST(WireForm, MediaTypeByExtension) {
  // The type follows the extension of the last path component, whatever its case. A dot in a
  // folder name does not count, nor does a bare "png" without a dot. Just .png and .jpg are
  // recognised in these cases; .jpeg falls back to the general binary type.
  const std::pair<std::u16string, std::string> Cases[] = {
      {u"/tmp/cat.PNG", "image/png"},
      {u"a.png", "image/png"},
      {u"/x/y/photo.jpg", "image/jpeg"},
      {u"PHOTO.JpG", "image/jpeg"},
      {u"photo.jpeg", "application/octet-stream"},
      {u"/x/noext", "application/octet-stream"},
      {u"/dir.png/file", "application/octet-stream"},
      {u"png", "application/octet-stream"},
  };
  for (const auto& [Path, Type] : Cases)
    EXPECT_EQ(MediaTypeForFile(Path), Type) << Utf16ToUtf8(Path);
  EXPECT_EQ(BaseFileName(u"/a/b/cat.PNG"), u"cat.PNG");
  EXPECT_EQ(BaseFileName(u"cat.PNG"), u"cat.PNG");
}

TEST(WireForm, MultipartBodyByteForByte) {
  TTempFolder Folder;
  // The length is given because the bytes contain a NUL, where construction from a plain C string
  // would stop. The CR LF and the final "--" look like multipart syntax and must still pass
  // through untouched.
  const std::string FileBytes("\x89PNG\r\n\x1a\n\x00\xff--", 12);
  const auto File = Folder.Write("cat.PNG", FileBytes);
  // The file stands between two text fields, so the body has to switch from memory to file and
  // back. The header parameter comes first and must not yield a part.
  const std::vector<TRESTRequestParameter> Params = {
      {u"Authorization", u"Bearer t", pkHTTPHEADER, poDoNotEncode | poTransient, u""},
      {u"message", ToUTF8CharString(u"x=y\r\n.dot \r\n"), pkGETorPOST, 0, u""},
      {u"imageFile", U(File), pkFILE, poDoNotEncode, u""},
      {u"stickerPackageId", u"1", pkGETorPOST, 0, u""},
  };
  ASSERT_TRUE(HasFileParameter(Params));
  TMultipartBody Body(Params, "--------010224030405006");
  const std::string B = "--------010224030405006";
  // The boundary already starts with eight hyphens and a delimiter puts two more before it. The
  // line break that ends quoted-printable text also serves as the break before the next delimiter,
  // while the file's bytes need a "\r\n" of their own.
  const std::string Expected = "--" + B + "\r\n" +
                               "Content-Disposition: form-data; name=\"message\"\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n"
                               "\r\n"
                               "x=3Dy\r\n=2Edot=20\r\n" +
                               "--" + B + "\r\n" +
                               "Content-Disposition: form-data; name=\"imageFile\"; filename=\"cat.PNG\"\r\n"
                               "Content-Type: image/png\r\n"
                               "Content-Transfer-Encoding: binary\r\n"
                               "\r\n" +
                               FileBytes + "\r\n" + "--" + B + "\r\n" +
                               "Content-Disposition: form-data; name=\"stickerPackageId\"\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n"
                               "\r\n"
                               "1\r\n" +
                               "--" + B + "--\r\n";
  EXPECT_EQ(Body.ContentType(), "multipart/form-data; boundary=" + B);
  // The size is known before anything is read and covers the closing delimiter, so it can be
  // announced ahead of the body.
  EXPECT_EQ(Body.Size(), Expected.size());
  EXPECT_EQ(ReadAll(Body, 7), Expected); // small reads cross every segment boundary
  // After a full read the body has to start again from its first byte, the file's contents
  // included, and give the same result.
  Body.Rewind();
  EXPECT_EQ(ReadAll(Body, 1 << 20), Expected);
}

TEST(WireForm, MultipartFileNameGoesOutAsAHeaderWord) {
  TTempFolder Folder;
  const struct {
    const char* Name; // as on disk, UTF-8
    std::string Filename;
  } Cases[] = {
      {"cat.PNG", "cat.PNG"},
      // "café \"1\".png": a raw name would carry 8-bit bytes and end the quoted string early.
      {"caf\xC3\xA9 \"1\".png", "=?UTF-8?B?Y2Fmw6kgIjEiLnBuZw==?="},
  };
  for (const auto& C : Cases) {
    const auto File = Folder.Write(C.Name, "img");
    TMultipartBody Body({{u"imageFile", U(File), pkFILE, poDoNotEncode, u""}}, "b");
    // The part's type stays image/png for both names, although the encoded word no longer ends in
    // an extension.
    EXPECT_EQ(ReadAll(Body, 1 << 20), "--b\r\n"
                                      "Content-Disposition: form-data; name=\"imageFile\"; filename=\"" +
                                          C.Filename +
                                          "\"\r\n"
                                          "Content-Type: image/png\r\n"
                                          "Content-Transfer-Encoding: binary\r\n"
                                          "\r\n"
                                          "img\r\n"
                                          "--b--\r\n")
        << C.Name;
  }
}

TEST(WireForm, MultipartFileIsStreamedInPiecesOfAtMost64KiB) {
  TTempFolder Folder;
  // 3 MiB is 48 pieces of 64 KiB; the 17 extra bytes make sure the length is no multiple of the
  // piece size.
  std::string Bytes(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run. Varied bytes show a lost, repeated or swapped
  // piece, which a constant filler would hide.
  std::mt19937 Random(7);
  for (auto& C : Bytes)
    C = static_cast<char>(Random());
  const auto File = Folder.Write("big.jpg", Bytes);
  TMultipartBody Body({{u"imageFile", U(File), pkFILE, poDoNotEncode, u""}}, "--------010224030405006");
  size_t Largest = 0;
  // The buffer of 1 MiB is far above the limit, so it is the body and not the caller that keeps
  // pieces small.
  const std::string All = ReadAll(Body, 1 << 20, &Largest);
  EXPECT_EQ(All.size(), Body.Size());
  EXPECT_LE(Largest, 64u * 1024);
  // The file must sit whole between the blank line that ends its part's headers and the closing
  // delimiter, whose ten hyphens are two plus the boundary's eight.
  EXPECT_NE(All.find("\r\n\r\n" + Bytes + "\r\n----------010224030405006--\r\n"), std::string::npos);
}

TEST(WireForm, MultipartFileThatCannotBeReadRaises) {
  TTempFolder Folder;
  // Missing, a folder, a FIFO or a device: raises when the body is built, before anything could be
  // sent, and without waiting for a FIFO's writer or streaming a device without end.
  const std::filesystem::path Fifo = Folder.Path / "fifo.png";
  // The mode lets the owner read and write, so it is the kind of file and not a missing permission
  // that causes the refusal.
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::u16string> Cases[] = {
      {Folder.Path / "missing.png", u"it does not exist"},
      {Folder.Path, u"it is a directory, not a regular file"},
      {Fifo, u"it is a FIFO, not a regular file"},
      {"/dev/zero", u"it is a character device, not a regular file"},
  };
  for (const auto& [Path, Why] : Cases) {
    // The message is compared as well as the type of the exception, so EXPECT_THROW would not be
    // enough. It must name the path as passed in and give the reason.
    try {
      TMultipartBody Body({{u"imageFile", U(Path), pkFILE, poDoNotEncode, u""}}, "b");
      ADD_FAILURE() << "no exception for " << Path;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), u"The file \"" + U(Path) + u"\" cannot be opened: " + Why);
    }
  }
  // A file that shrinks after the length was announced: the body cannot be completed.
  const auto File = Folder.Write("shrinks.png", std::string(200000, 'x'));
  // The body is built while the file still has 200000 bytes, so that length is part of its size.
  // After the cut 1000 remain. Ending early with 0 from Read would look like a complete body, so
  // reading has to raise.
  TMultipartBody Body({{u"imageFile", U(File), pkFILE, poDoNotEncode, u""}}, "b");
  std::filesystem::resize_file(File, 1000);
  EXPECT_THROW(ReadAll(Body, 1 << 20), Exception);
}

TEST(ReplyShaping, ReasonPhrase) {
  // The phrase is what follows the space after the status code, with its inner spaces kept and a
  // final line break dropped. Without a phrase the result is empty, whether or not the space is
  // there.
  EXPECT_EQ(ReasonPhrase("HTTP/1.1 401 Invalid access token"), u"Invalid access token");
  EXPECT_EQ(ReasonPhrase("HTTP/1.1 200 OK\r\n"), u"OK");
  EXPECT_EQ(ReasonPhrase("HTTP/1.1 200 "), u"");
  EXPECT_EQ(ReasonPhrase("HTTP/1.1 200"), u"");
  EXPECT_EQ(ReasonPhrase("HTTP/1.1 299 \xE0\xB8\x81 ok"), u"\u0e01 ok");
}

TEST(ReplyShaping, HeaderLines) {
  const std::vector<std::string> Lines = {
      "X-A: 1",
      "Set-Cookie: sid=abc; Path=/",
      "x-a: 2",
      "Empty:",
      ": no name",
      "no colon line",
      "  Spaced  :  v  ",
      "SET-COOKIE: other=1",
      "Later-Empty: ",
      "Later-Empty: 3",
      "X-A:",
      "Time: 10:20:30",
  };
  // "X-A: 1" and "x-a: 2" merge under the first spelling and at the first position, and the later
  // empty "X-A:" adds no comma. Cookies, lines without a name, value or colon are left out.
  // Later-Empty appears through its second line, and Time is split at its first colon alone.
  const TStringList Expected = {u"X-A=1, 2", u"Spaced=v", u"Later-Empty=3", u"Time=10:20:30"};
  EXPECT_EQ(ShapeHeaderLines(Lines), Expected);
  // HeaderValue ignores case but takes the first matching line, "1", where the shaped list joins
  // "1, 2".
  EXPECT_EQ(HeaderValue(Lines, "x-A"), "1");
  EXPECT_EQ(HeaderValue(Lines, "Missing"), "");
}

// A server error's Retry-After travels with its failure as seconds: either form of the header.
TEST(ReplyShaping, RetryAfterInSecondsOrAsADate) {
  // The current time is passed in, so the date cases have exact answers: 22:14:00 less 22:13:20 is
  // 40 seconds.
  const long long Now = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    const char* Value;
    // -1 stands for a value that cannot be used. The date in 2100 lies 2402444800 seconds ahead,
    // more than a 32-bit int holds, and is held at 999999999. A plain number above that limit is
    // refused instead of being cut down.
    int Seconds;
  } Cases[] = {
      {"30", 30},
      {"0", 0},
      {"Tue, 14 Nov 2023 22:14:00 GMT", 40},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0}, // gone by: no wait
      {"Fri, 01 Jan 2100 00:00:00 GMT", 999999999},
      {"1000000000", -1},
      {"+5", -1},
      {"soon", -1},
      {"Tue, 14 Nov 2023 22:14:00 CET", -1},
      {"", -1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(RetryAfterSeconds(C.Value, Now), C.Seconds) << C.Value;
}

// The desktop program runs in the user's locale (Qt sets it at start): an HTTP date's names are
// English whatever it is.
TEST(ReplyShaping, RetryAfterDateIsReadTheSameInAnyLocale) {
  const std::filesystem::path Locales = std::filesystem::temp_directory_path() / "kv-locales";
  std::filesystem::create_directories(Locales);
  // The German locale is compiled into a private folder, so the test does not depend on which
  // locales are installed. LOCPATH, set before setlocale is called, makes the C library look
  // there.
  const std::string Make =
      "localedef -i de_DE -f UTF-8 " + (Locales / "de_DE.UTF-8").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(Make.c_str()), 0) << "localedef could not make de_DE.UTF-8 (package locales)";
  ::setenv("LOCPATH", Locales.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Both answers are stored and checked after the locale is back to "C", so a failed check cannot
  // leave later tests in German.
  const int InGerman = RetryAfterSeconds("Tue, 14 Nov 2023 22:14:00 GMT", 1700000000);
  // "Di" is the German short form of Tuesday. A parser that took its names from the locale would
  // accept this line and refuse the English one.
  const int GermanNames = RetryAfterSeconds("Di, 14 Nov 2023 22:14:00 GMT", 1700000000);
  // The locale and the environment belong to the whole process, so they are put back for the tests
  // that follow.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(Locales);
  EXPECT_EQ(InGerman, 40);
  EXPECT_EQ(GermanNames, -1);
}

TEST(ReplyShaping, ContentTypeParameters) {
  EXPECT_EQ(CharsetOf("application/json"), "");
  EXPECT_EQ(MediaTypeOf("application/json"), "application/json");
  // Quotes around the value are removed but its case is kept. The parameter's name is matched in
  // any case, with spaces allowed around "=" and ";". MediaTypeOf, in contrast, lowers the case of
  // its result.
  EXPECT_EQ(CharsetOf("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
  EXPECT_EQ(CharsetOf("Text/HTML;x=y; Charset = utf-8 ;z=1"), "utf-8");
  EXPECT_EQ(MediaTypeOf(" Text/HTML ;x=y"), "text/html");
}

TEST(ReplyShaping, DecodesByCharsetWithReplacementCharacters) {
  // An empty or unknown charset is read as UTF-8. In "\xC3(" the first byte needs a continuation
  // that does not come, so it alone is replaced and "(" survives. The literals around "b" are
  // split because a hex escape would take the letter as another digit.
  const struct {
    std::string Bytes;
    std::string Charset;
    std::u16string Text;
  } Cases[] = {
      {"caf\xC3\xA9", "", u"caf\u00e9"},
      {"caf\xE9", "ISO-8859-1", u"caf\u00e9"},
      {"caf\xE9", "iso-8859-1", u"caf\u00e9"},
      {"\xA1", "TIS-620", u"\u0e01"},
      {"\x82\xA0", "Shift_JIS", u"\u3042"},
      {"\xC3(", "UTF-8", u"\uFFFD("},
      {"a\x80"
       "b",
       "US-ASCII",
       u"a\uFFFD"
       "b"},
      {std::string("A\0B", 3), "UTF-16LE", u"A\uFFFD"}, // an odd byte at the end
      {"\x82", "Shift_JIS", u"\uFFFD"},                 // a lead byte with nothing after it
      {"ok", "x-no-such-charset", u"ok"},
      {"\xE0\xB8\x81", "x-no-such-charset", u"\u0e01"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(DecodeText(C.Bytes, C.Charset), C.Text) << C.Charset << " " << C.Bytes;

  // Longer than one conversion buffer.
  const std::string Many(20000, '\xE9');
  EXPECT_EQ(DecodeText(Many, "ISO-8859-1"), std::u16string(20000, u'\u00e9'));
  std::string Broken;
  // Good and bad bytes alternate, so decoding has to resume 5000 times after a replacement, also
  // where an output buffer happens to fill up.
  for (int I = 0; I < 5000; ++I)
    Broken += "a\xFF";
  std::u16string Repaired;
  for (int I = 0; I < 5000; ++I)
    Repaired += u"a\uFFFD";
  EXPECT_EQ(DecodeText(Broken, "UTF-8"), Repaired);
  // FF is invalid in EUC-JP too and "a" is the same there, so the repaired text matches that of
  // UTF-8.
  EXPECT_EQ(DecodeText(Broken, "EUC-JP"), Repaired);
}

TEST(ReplyShaping, Gunzip) {
  // One repeated letter packs into very little, so the output is many times longer than the input
  // and cannot be sized from it.
  const std::string Text(100000, 'z');
  EXPECT_EQ(Gunzip(Gzip(Text)), Text);
  EXPECT_EQ(Gunzip(Gzip("one ") + Gzip("two")), "one two"); // members in a row
  EXPECT_EQ(Gunzip(""), "");
  const std::string Packed = Gzip("some text that is long enough to be cut");
  // A stream cut in the middle has to raise; returning the part unpacked so far would pass for the
  // whole text.
  EXPECT_THROW(Gunzip(Packed.substr(0, Packed.size() / 2)), Exception);
  EXPECT_THROW(Gunzip("not gzip at all"), Exception);
}

// The body is decoded as it arrives: in whatever pieces it comes, the text, the warning and the
// failure are those of the whole body. Every cut in two, then pieces of 1 to 7 bytes.
TEST(ReplyShaping, PiecesDecodeAsTheWhole) {
  const std::string Thai = "\xE0\xB8\x81\xE0\xB8\x82", Emoji = "a\xF0\x9F\x98\x80z";
  // Many of these end inside a character, which shows what happens to a remainder. Others need
  // state that outlasts a piece: the shift sequences of ISO-2022-JP, the byte order mark of
  // UTF-16, and the surrogate pair in the UTF-16LE text.
  const struct {
    std::string Charset;
    std::string Bytes;
  } Texts[] = {
      {"", Thai + Emoji + "\xC3(\xE0\x80\xF0\x9F\x98 end \x80\xFF\xE2\x82"},
      {"UTF-8", "\xF4\x90\x80\x80\xED\xA0\x80\xC2"},
      {"ISO-8859-1", "caf\xE9"},
      {"Shift_JIS", "\x82\xA0\x82\xA2x\x82"},
      {"EUC-JP", "\xA4\xA2\xFF\xA4"},
      {"ISO-2022-JP", "a\x1B$B$\"$$\x1B(Bb\x1B$B$"},
      {"UTF-16LE", std::string("A\0=\xD8\0\xDE", 6) + "B"},
      {"UTF-16", std::string("\xFF\xFEh\0i\0", 6)},
      {"BIG5-HKSCS", "\x88\x62\x88\x64x\x88\x62"},
      {"x-no-such-charset", Thai},
  };
  // Cuts are rising offsets into Bytes. Each Feed gets the stretch from the previous cut to the
  // next, the rest follows after the loop, and all go through one decoder that appends to Out.
  auto InPieces = [](const std::string& Bytes, std::string_view Charset, const std::vector<size_t>& Cuts) {
    TTextDecoder Decoder(Charset);
    std::u16string Out;
    size_t From = 0;
    for (const size_t Cut : Cuts) {
      Decoder.Feed(std::string_view(Bytes).substr(From, Cut - From), Out);
      From = Cut;
    }
    Decoder.Feed(std::string_view(Bytes).substr(From), Out);
    // Only here is it certain that nothing more will come, so an unfinished character, such as E2
    // 82 at the end of the first text, can become a replacement character. Doing so in Feed would
    // break characters that merely straddle two pieces.
    Decoder.Finish(Out);
    return Out;
  };
  for (const auto& T : Texts) {
    SCOPED_TRACE(T.Charset);
    const std::u16string Whole = DecodeText(T.Bytes, T.Charset);
    // Cuts at 0 and at the full size make the first or the last piece empty, which must change
    // nothing.
    for (size_t Cut = 0; Cut <= T.Bytes.size(); ++Cut)
      EXPECT_EQ(InPieces(T.Bytes, T.Charset, {Cut}), Whole) << "cut at " << Cut;
    for (size_t Step = 1; Step <= 7; ++Step) {
      std::vector<size_t> Cuts;
      // The offsets stop short of the end because InPieces feeds the remainder itself: 7 bytes in
      // steps of 3 give cuts at 3 and 6 and a last piece of 1.
      for (size_t At = Step; At < T.Bytes.size(); At += Step)
        Cuts.push_back(At);
      EXPECT_EQ(InPieces(T.Bytes, T.Charset, Cuts), Whole) << "pieces of " << Step;
    }
  }

  const std::string Packed = Gzip(Thai + " text long enough to be cut " + Emoji);
  const struct {
    int Status;
    std::vector<std::string> Headers;
    std::string Body;
  } Replies[] = {
      {200, {"Content-Encoding: gzip", "Content-Type: text/plain; charset=UTF-8"}, Packed},
      {200, {"Content-Encoding: gzip"}, Gzip("one ") + Gzip("two")},
      {200, {"Content-Encoding: gzip"}, Packed.substr(0, Packed.size() / 2)},
      {200, {"Content-Encoding: gzip"}, Packed + "junk after the member"},
      {503, {"Content-Encoding: gzip"}, "not gzip at all"},
      {404, {"Content-Encoding: gzip"}, Packed.substr(0, Packed.size() - 3)},
      {404, {"Content-Encoding: gzip", "Content-Type: text/plain; charset=Shift_JIS"}, Gzip("\x82\xA0\x82")},
      {200, {"Content-Type: image/png"}, "\x89PNG"},
  };
  for (const auto& R : Replies) {
    SCOPED_TRACE(std::to_string(R.Status) + " " + R.Headers.back());
    // True for statuses below 200 and from 300 to 499, false for 2xx and from 500 up. So the 404
    // replies take the raising route, while 200 and 503 have a fault reported beside the text.
    const bool Raising = R.Status < 200 || (R.Status > 299 && R.Status < 500);
    std::u16string WholeWarning, WholeFailure, WholeText;
    try {
      // The warning target is null exactly when Raising is true, so both routes are asked to treat
      // a broken body alike.
      WholeText = ShapeContent(R.Status, R.Headers, R.Body, Raising ? nullptr : &WholeWarning);
    } catch (const Exception& E) {
      WholeFailure = E.Message();
    }
    for (size_t Step = 1; Step <= 7; ++Step) {
      TReplyTextDecoder Decoder(R.Status, R.Headers, Raising);
      std::u16string Failure;
      try {
        for (size_t At = 0; At < R.Body.size(); At += Step)
          Decoder.Feed(std::string_view(R.Body).substr(At, Step));
        // Finish belongs inside the try: the body that lacks its last 3 bytes shows its fault only
        // once no more input can follow.
        Decoder.Finish();
      } catch (const Exception& E) {
        Failure = E.Message();
      }
      EXPECT_EQ(Failure, WholeFailure) << "pieces of " << Step;
      // After a failure the messages alone are compared; the text gathered up to then is not part
      // of the promise.
      if (WholeFailure.empty()) {
        EXPECT_EQ(Decoder.Text(), WholeText) << "pieces of " << Step;
        EXPECT_EQ(Decoder.Fault(), WholeWarning) << "pieces of " << Step;
      }
    }
  }
}

TEST(ReplyShaping, Content) {
  // For 2xx, the image, video, audio, PDF and ZIP bodies give empty text, while SVG with a charset
  // and octet-stream are kept. Other statuses keep the text whatever the type, since it may
  // explain the failure. Gzip is undone before the charset applies: FC DF unpacks first and then
  // reads as two Latin-1 letters.
  const struct {
    int Status;
    std::vector<std::string> Headers;
    std::string Body;
    std::u16string Text;
  } Cases[] = {
      {200, {"Content-Type: application/json"}, "{\"m\":\"\xC3\xA9\"}", u"{\"m\":\"\u00e9\"}"},
      {200, {"Content-Type: text/plain; charset=ISO-8859-1"}, "caf\xE9", u"caf\u00e9"},
      {200, {"Content-Type: image/png"}, "\x89PNG", u""},
      {200, {"Content-Type: Video/mp4"}, "data", u""},
      {204, {"Content-Type: audio/ogg"}, "data", u""},
      {200, {"Content-Type: application/pdf"}, "%PDF", u""},
      {200, {"Content-Type: application/zip"}, "PK", u""},
      {200, {"Content-Type: image/svg+xml; charset=utf-8"}, "<svg/>", u"<svg/>"},
      {404, {"Content-Type: image/png"}, "missing", u"missing"},
      {302, {"Content-Type: application/pdf"}, "moved", u"moved"},
      {200, {"Content-Type: application/octet-stream"}, "raw", u"raw"},
      {200, {}, "no type", u"no type"},
      {200,
       {"Content-Type: text/plain; charset=\"ISO-8859-1\"", "Content-Encoding: gzip"},
       Gzip("gr\xFC\xDF"),
       u"gr\u00fc\u00df"},
      {200, {"Content-Encoding: GZIP"}, Gzip("\xE0\xB8\x81"), u"\u0e01"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ShapeContent(C.Status, C.Headers, C.Body), C.Text) << C.Status << " " << C.Body;
}
