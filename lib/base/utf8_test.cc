/*
 * Tests the UTF-8 conversions against a table of valid and invalid sequences: a refused input must
 * leave the output at its sentinel, and each valid one must encode back to the same bytes. Further
 * tests cover code points the encoder refuses, the "?" fallbacks, the "C" locale and zero
 * characters in paths.
 */
#include "lib/base/utf8.h"

#include <cerrno>
#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

// An embedded zero is valid text here; only the path conversion refuses it. "caf\xe9" fails
// because 0xE9 leads a three-byte sequence with only one byte left.
TEST(Utf8Test, DecodesValidAndRefusesInvalid) {
  struct Case {
    const char* label;
    std::string utf8;
    bool valid;
    std::wstring wide;  // when valid
  } cases[] = {
      {"empty", "", true, L""},
      {"ascii", "a/b c", true, L"a/b c"},
      {"two bytes", "\xc3\xa9", true, L"\u00e9"},
      {"three bytes", "\xe2\x82\xac", true, L"\u20ac"},
      {"four bytes", "\xf0\x9f\x98\x80", true, L"\U0001F600"},
      {"largest code point", "\xf4\x8f\xbf\xbf", true, L"\U0010FFFF"},
      {"embedded zero", std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
      {"overlong slash", "\xc0\xaf", false, L""},
      {"overlong three bytes", "\xe0\x80\xaf", false, L""},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false, L""},
      {"surrogate", "\xed\xa0\x80", false, L""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, L""},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false, L""},
      {"lone continuation", "\x80", false, L""},
      {"truncated at the end", "ab\xe2\x82", false, L""},
      {"continuation missing inside", "\xe2\x41\xac", false, L""},
      {"latin-1 byte", "caf\xe9", false, L""},
  };
  for (const auto& c : cases) {
    std::wstring out = L"untouched";
    EXPECT_EQ(UTF8ToNativeStr(c.utf8, out), c.valid ? 0 : -1) << c.label;
    EXPECT_EQ(out, c.valid ? c.wide : L"untouched") << c.label;
    if (c.valid) {
      std::string back;
      EXPECT_EQ(NativeStrToUTF8(c.wide, back), 0) << c.label;
      EXPECT_EQ(back, c.utf8) << c.label;
    }
  }
}

TEST(Utf8Test, EncoderRefusesWhatIsNoCharacter) {
  // The two ends of the surrogate range and the first value above U+10FFFF, each refused by
  // IsScalar.
  for (const wchar_t wc : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                           static_cast<wchar_t>(0x110000)}) {
    std::string out = "untouched";
    EXPECT_EQ(NativeStrToUTF8(std::wstring(1, wc), out), -1) << static_cast<long>(wc);
    EXPECT_EQ(out, "untouched");
  }
  EXPECT_EQ(ToUTF8(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
  EXPECT_EQ(FromUTF8("\xff"), L"?");
}

// The stores and the wire carry UTF-8 whatever locale the daemon runs under.
TEST(Utf8Test, IgnoresTheProcessLocale) {
  // The string setlocale returns may be overwritten by the next call, so it is copied first and
  // restored at the end, leaving other tests in the locale they had.
  const std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  std::wstring out;
  EXPECT_EQ(UTF8ToNativeStr("\xc3\xa9t\xc3\xa9", out), 0);
  EXPECT_EQ(out, L"\u00e9t\u00e9");
  EXPECT_EQ(ToUTF8(L"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
  setlocale(LC_ALL, saved.c_str());
}

TEST(WideToNativePathTest, RefusesAZeroCharacterAndInvalidText) {
  std::string out = "unchanged";
  EXPECT_EQ(-1, WideToNativePath(std::wstring(L"/d/a") + L'\0' + L"x", out));
  EXPECT_EQ(EILSEQ, errno);
  // A surrogate fails the encoding with the same EILSEQ; `out` keeps its text through both
  // refusals.
  EXPECT_EQ(-1, WideToNativePath(std::wstring(1, static_cast<wchar_t>(0xD800)), out));
  EXPECT_EQ("unchanged", out);
  ASSERT_EQ(0, WideToNativePath(L"/d/\u00e9", out));
  EXPECT_EQ("/d/\xc3\xa9", out);
}

}  // namespace
