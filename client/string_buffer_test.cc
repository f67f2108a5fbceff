#include "client/string_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StringBufferTest, EqualNamesShareOneCopy) {
  StringBuffer buf(8);
  const wchar_t* a = buf.insert(L"notes.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, L"notes.txt");
  const std::wstring again = L"notes.txt";
  EXPECT_EQ(buf.insert(again), a);
  EXPECT_NE(buf.insert(L"notes.txT"), a);  // case-sensitive
  EXPECT_STREQ(buf.insert(L""), L"");
  EXPECT_EQ(buf.size(), 3u);
}

// The buffer takes chunk after chunk until its limit (memory, or here the
// test's stand-in for it) is reached, with no cap of its own on their
// number; near the limit a chunk just large enough for the name is still
// taken, and every name stays valid.
TEST(StringBufferTest, GrowsUntilItsLimitAndKeepsEveryName) {
  StringBuffer buf(1, 300);
  std::vector<std::wstring> names;
  std::vector<const wchar_t*> kept;
  for (wchar_t a = L'a'; a <= L'z'; ++a) {
    for (wchar_t b = L'a'; b <= L'z'; ++b) {
      names.push_back(std::wstring{a, b});
      kept.push_back(buf.insert(names.back()));
      if (kept.back() == nullptr) {
        break;
      }
    }
    if (kept.back() == nullptr) {
      break;
    }
  }
  ASSERT_EQ(kept.back(), nullptr);  // the limit is reached in the end
  EXPECT_GT(buf.used(), 8u);
  // 300 characters hold 100 names of two and a terminator; the last
  // doubling chunks leave some of it unused.
  EXPECT_GT(kept.size(), 60u);
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    EXPECT_EQ(std::wstring(kept[i]), names[i]);
    EXPECT_EQ(buf.insert(names[i]), kept[i]);
  }
}

TEST(StringBufferTest, AFullBufferRefusesNewNamesOnly) {
  StringBuffer buf(4, 8);
  const wchar_t* a = buf.insert(L"abc");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(buf.insert(L"defg"), nullptr);  // 4 + 5 > 8
  EXPECT_EQ(buf.insert(L"abc"), a);         // what is stored is still found
  EXPECT_NE(buf.insert(L"de"), nullptr);    // what still fits is stored
}

}  // namespace
