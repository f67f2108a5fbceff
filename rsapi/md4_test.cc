/*
 * Checks RSCalcMD4 and RSMD4Hex against the RFC 1320 test strings, and against librsync's separate
 * MD4 at lengths around the 4096-byte read size. It also checks the error codes for a missing
 * file, a directory and a path holding a zero character. Each case writes its content to one file
 * in a temporary directory and hashes it by path.
 */
#include "rsapi/md4.h"

#include <string>

#include <gtest/gtest.h>
#include <librsync.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"

namespace {

// Widens each char on its own, with no decoding, so only ASCII text keeps its meaning.
std::wstring W(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

}  // namespace

TEST(MD4Test, Rfc1320Suite) {
  const struct {
    const char* text;
    const wchar_t* hex;
  } cases[] = {
      {"", L"31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", L"bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", L"a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", L"d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", L"d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       L"043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       L"e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  TestDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteTextFile(dir.Sub("f"), c.text));
    unsigned char digest[kMD4DigestBytes];
    ASSERT_EQ(RSCalcMD4(W(dir.Sub("f")), digest), 0);
    EXPECT_EQ(RSMD4Hex(digest), c.hex);
  }
}

TEST(MD4Test, StreamsAcrossReadBoundaries) {
  // Compared with librsync's one-shot MD4, a separate implementation.
  TestDir dir;
  // Lengths just under, at and over one 4096-byte read, two whole reads, and many reads with a
  // partial tail: 100003 = 24 × 4096 + 1699.
  for (size_t len : {4095u, 4096u, 4097u, 8192u, 100003u}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i) {
      // Varied bytes, so a piece dropped or fed twice across reads changes the digest.
      data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    ASSERT_TRUE(WriteTextFile(dir.Sub("f"), data));
    unsigned char want[kMD4DigestBytes];
    rs_mdfour(want, data.data(), data.size());
    unsigned char got[kMD4DigestBytes];
    ASSERT_EQ(RSCalcMD4(W(dir.Sub("f")), got), 0);
    EXPECT_EQ(RSMD4Hex(got), RSMD4Hex(want));
  }
}

TEST(MD4Test, FailuresAreReported) {
  TestDir dir;
  unsigned char digest[kMD4DigestBytes];
  EXPECT_EQ(RSCalcMD4(W(dir.Sub("missing")), digest), ERR_NOENT);
  // A directory is no file to hash.
  EXPECT_EQ(RSCalcMD4(dir.wpath(), digest), ERR_IO);
  // A zero character would cut the path short and hash another file.
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "content"));
  EXPECT_EQ(RSCalcMD4(W(dir.Sub("f")) + L'\0' + L"x", digest), ERR_INVAL);
}
