/*
 * Tests the locale conversions under a locale that ThreadLocale switches for the current thread
 * only: round trips with an embedded zero, long input, failures that leave the output as it was,
 * an ASCII locale that refuses a non-ASCII letter, and the fixed-buffer forms cutting text at a
 * whole character.
 */
#include "lib/code_page.h"

#include <locale.h>

#include <cwchar>
#include <string>

#include <gtest/gtest.h>

namespace {

// Switches this thread's LC_CTYPE for one test.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name) {
    // A null locale_t means the locale is unavailable; the thread then keeps its locale and ok()
    // reports false, so the test stops at its ASSERT.
    m_loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (m_loc != static_cast<locale_t>(0)) {
      // uselocale returns the thread's previous locale, which the destructor puts back before
      // freeing the new one.
      m_old = uselocale(m_loc);
    }
  }
  ~ThreadLocale() {
    if (m_loc != static_cast<locale_t>(0)) {
      uselocale(m_old);
      freelocale(m_loc);
    }
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool ok() const { return m_loc != static_cast<locale_t>(0); }

 private:
  locale_t m_loc;
  locale_t m_old = static_cast<locale_t>(0);
};

}  // namespace

TEST(CodePageTest, FollowsTheLocale) {
  ThreadLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // The length is given explicitly because the text holds a zero byte, where the pointer
  // constructor would stop; the wide form below does the same with 5 units.
  const std::string text = std::string("a\xc3\xa9\0\xe2\x82\xac\xf0\x9f\x98\x80", 11);
  const std::wstring wide = std::wstring(L"a\u00e9\0\u20ac\U0001F600", 5);
  // The 20000 bytes show that the string forms have no length cap.
  const std::string long_text(20000, 'x');  // no fixed buffer behind it

  std::wstring w;
  ASSERT_EQ(CodePageToNativeStr(text, w), 0);
  EXPECT_EQ(w, wide);
  std::string n;
  ASSERT_EQ(NativeStrToCodePage(wide, n), 0);
  EXPECT_EQ(n, text);
  ASSERT_EQ(CodePageToNativeStr(long_text, w), 0);
  EXPECT_EQ(w.size(), long_text.size());

  // Preset so the failing calls can be seen to leave their output untouched.
  w = L"kept";
  EXPECT_EQ(CodePageToNativeStr("\xc3", w), -1);  // cut-off sequence
  EXPECT_EQ(CodePageToNativeStr("\xff", w), -1);
  EXPECT_EQ(w, L"kept");
  n = "kept";
  // A unit that wcrtomb rejects in this locale must fail the whole call.
  EXPECT_EQ(NativeStrToCodePage(std::wstring(1, static_cast<wchar_t>(0xD800)), n), -1);
  EXPECT_EQ(n, "kept");
  EXPECT_EQ(CodePageToNativeStr("", w), 0);
  EXPECT_EQ(w, L"");
}

TEST(CodePageTest, AsciiLocaleRefusesWhatItCannotHold) {
  ThreadLocale c("C");
  ASSERT_TRUE(c.ok());
  std::string n = "kept";
  // The C locale cannot encode é, so the call fails and n keeps "kept".
  EXPECT_EQ(NativeStrToCodePage(L"caf\u00e9", n), -1);
  EXPECT_EQ(n, "kept");
  EXPECT_EQ(NativeStrToCodePage(L"plain", n), 0);
  EXPECT_EQ(n, "plain");
}

TEST(CodePageTest, FixedBuffersAlwaysEndWithZero) {
  ThreadLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // Four units allow at most three characters plus the terminating zero.
  wchar_t w[4];
  EXPECT_EQ(mbs2wcsIfNeed(w, "ab\xc3\xa9", 4), 0);
  EXPECT_EQ(std::wstring(w), L"ab\u00e9");
  EXPECT_EQ(mbs2wcsIfNeed(w, "abcd", 4), -1);  // needs 5 units with the zero
  EXPECT_EQ(std::wstring(w), L"abc");
  EXPECT_EQ(mbs2wcsIfNeed(w, "a\xff", 4), -1);
  // An unconvertible character zeroes the whole buffer again, so even the converted "a" is gone.
  EXPECT_EQ(w[0], L'\0');
  EXPECT_EQ(mbs2wcsIfNeed(w, "x", 0), -1);

  char m[5];
  EXPECT_EQ(wcs2mbsIfNeed(m, L"a\u20ac", 5), 0);  // 1 + 3 bytes
  EXPECT_STREQ(m, "a\xe2\x82\xac");
  // "ab" plus three bytes would need six bytes with the zero, so m stops after "ab" rather than
  // hold part of a character.
  EXPECT_EQ(wcs2mbsIfNeed(m, L"ab\u20ac", 5), -1);  // the euro sign would be cut
  EXPECT_STREQ(m, "ab");
  EXPECT_EQ(wcs2mbsIfNeed(nullptr, L"a", 5), -1);
}
