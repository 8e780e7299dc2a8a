/*
 * Checks the text helpers, the string list and the exception type against literal expected values.
 * Text is held as UTF-16 in u"" literals and bytes as plain strings, so most helpers are tried in
 * both forms. No state passes between tests, but inside the change event test one list and one
 * counter run through all the steps, so each expected count depends on the steps before it.
 */
#include "KvClasses.h"
#include "KvText.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(Trim, RemovesBlanksAndControlsAtBothEndsOnly) {
  EXPECT_EQ(Trim(u" \t\r\n a b \x01\x1f "), u"a b");
  EXPECT_EQ(Trim(u""), u"");
  EXPECT_EQ(Trim(u"\u00a0x\u00a0"), u"\u00a0x\u00a0"); // above U+0020: kept
  EXPECT_TRUE(IsBlank(u"  \r\n\t\x01"));
  EXPECT_TRUE(IsBlank(u""));
  EXPECT_FALSE(IsBlank(u"  !"));
}

TEST(Trim, BytesAsTextIs) {
  EXPECT_EQ(TrimBytes(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(TrimBytes("  "), "");
  EXPECT_EQ(TrimBytes("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // bytes above 0x20: kept
}

TEST(AsciiCase, OnlyAToZChangeInTextAndBytes) {
  // The symbols are the neighbours of the letter ranges: @ and [ enclose A to Z, ` and { enclose a
  // to z. A range check that is off by one would alter one of them.
  EXPECT_EQ(LowerCase(u"Content-TYPE \u00c9@[`{"), u"content-type \u00c9@[`{");
  EXPECT_EQ(LowerCaseBytes("Content-TYPE \xC3\x89@[`{"), "content-type \xC3\x89@[`{");
  EXPECT_TRUE(SameText(u"Set-Cookie", u"set-COOKIE"));
  EXPECT_FALSE(SameText(u"\u00c9", u"\u00e9"));
  EXPECT_FALSE(SameText(u"ab", u"abc"));
  EXPECT_TRUE(SameBytesText("UTF-8", "utf-8"));
  EXPECT_FALSE(SameBytesText("@", "`")); // one case step apart, but not letters
  EXPECT_FALSE(SameBytesText("utf-8", "utf-8 "));
}

TEST(Utf, ConvertsBothWaysAndReplacesMalformedInput) {
  EXPECT_EQ(Utf16ToUtf8(u"\u00e9\u0e01\U0001F600"), "\xC3\xA9\xE0\xB8\x81\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA9\xE0\xB8\x81\xF0\x9F\x98\x80"), u"\u00e9\u0e01\U0001F600");
  // Unpaired surrogates, either half, become U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD83D)}), "a\xEF\xBF\xBD");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDE00), u'b'}), "\xEF\xBF\xBD"
                                                                 "b");
  // Truncated, overlong, surrogate and out-of-range UTF-8.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // The number of replacements matters: C0 can't start a sequence, so both bytes are replaced
  // singly, while the three bytes ED A0 80 below give just one U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80x"), u"\uFFFDx");
  EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80"), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xE0\xB8"
                        "a"),
            u"\uFFFDa");
  // Appending keeps what is there.
  std::u16string Out = u"x=";
  AppendUtf8AsUtf16(Out, "caf\xC3\xA9 \xFF");
  EXPECT_EQ(Out, u"x=caf\u00e9 \uFFFD");
}

TEST(Bytes, OneUnitPerByte) {
  const std::string All = [] {
    std::string S;
    // The counter is an int because an 8-bit char could never reach 256 and the loop would not
    // end.
    for (int I = 0; I < 256; ++I)
      S += static_cast<char>(I);
    return S;
  }();
  EXPECT_EQ(CharsToBytes(BytesToChars(All)), All);
  // No decoding takes place: the two UTF-8 bytes of U+00E9 stay two units.
  EXPECT_EQ(BytesToChars("\xC3\xA9"), (std::u16string{0xC3, 0xA9}));
}

TEST(StringList, TextFormEndsEveryItemWithCrLf) {
  TStringList L;
  EXPECT_EQ(L.Text(), u"");
  L.Add(u"a");
  EXPECT_EQ(L.Text(), u"a\r\n");
  L.Add(u"b\nc"); // an item may hold a line break of its own
  EXPECT_EQ(L.Text(), u"a\r\nb\nc\r\n");
}

TEST(StringList, SetTextSplitsAtEveryLineBreakAndStopsAtNul) {
  struct Case {
    std::u16string In;
    std::vector<std::u16string> Items;
  };
  // CR LF counts as one break, but LF CR as two, hence the empty item in a\n\rb. A final break
  // adds no item. The length 9 carries the text past its NUL, where a plain literal would end.
  const Case Cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\n", {u"a"}},
      {u"a\r\nb", {u"a", u"b"}},
      {u"a\rb\nc", {u"a", u"b", u"c"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"\r\n\r\n", {u"", u""}},
      {u"a\r\n\r\n", {u"a", u""}},
      {std::u16string(u"a\r\nb\0c\r\nd", 9), {u"a", u"b"}},
  };
  for (const auto& C : Cases) {
    TStringList L;
    L.SetText(C.In);
    // ASSERT leaves the test on a wrong count, so the loop below can't index past the expected
    // items.
    ASSERT_EQ(L.Count(), static_cast<int>(C.Items.size())) << Utf16ToUtf8(C.In);
    for (int I = 0; I < L.Count(); ++I)
      EXPECT_EQ(L[I], C.Items[I]);
  }
}

TEST(StringList, ChangeEventFiresOncePerUpdateBracket) {
  TStringList L;
  int Changes = 0;
  L.SetOnChange([&] { ++Changes; });
  L.Add(u"x");
  EXPECT_EQ(Changes, 1);
  L.BeginUpdate();
  L.Add(u"y");
  L.Clear();
  L.Add(u"z");
  EXPECT_EQ(Changes, 1);
  L.EndUpdate();
  EXPECT_EQ(Changes, 2);
  L.BeginUpdate();
  L.EndUpdate(); // nothing changed inside: no event
  EXPECT_EQ(Changes, 2);
  TStringList Other{u"p", u"q"};
  L.Assign(Other);
  EXPECT_EQ(Changes, 3);
  EXPECT_EQ(L, Other);
  // Moving items in is one change too; the handler stays with its list and does not travel.
  L = TStringList{u"m", u"n"};
  EXPECT_EQ(Changes, 4);
  EXPECT_EQ(L, (TStringList{u"m", u"n"}));
  // The count stays at 4 from here: neither emptying L by the move nor adding to Moved calls the
  // handler.
  TStringList Moved(std::move(L));
  EXPECT_EQ(Moved, (TStringList{u"m", u"n"}));
  EXPECT_EQ(L.Count(), 0);
  Moved.Add(u"o");
  EXPECT_EQ(Changes, 4);
}

TEST(ExceptionType, CarriesMessageInBothEncodings) {
  const Exception E(u"Caf\u00e9");
  EXPECT_EQ(E.Message(), u"Caf\u00e9");
  EXPECT_STREQ(E.what(), "Caf\xC3\xA9");
  EXPECT_EQ(ExceptionMessage(std::runtime_error("plain")), u"plain");
}
