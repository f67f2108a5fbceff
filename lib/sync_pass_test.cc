#include "lib/sync_pass.h"

#include <string>

#include <gtest/gtest.h>

TEST(SyncPassTest, MatchesAnIndependentBlowfishCfb) {
  // Made with the openssl command line tool (enc -bf-cfb; the 4-byte key
  // written four times gives the same key schedule), so a change of key,
  // vector or mode breaks every stored password and this test.
  const struct {
    const char* plain;
    const char* text;
  } cases[] = {
      {"a", "5Q=="},
      {"password", "9MJQiETr1oQ="},
      {"Z\xc3\xbcrich-Pa\xc3\x9f 1!", "3mCfiVrnzM3Z2TExduxu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string enc;
    ASSERT_EQ(SyncPassEnc(c.plain, enc), 0);
    EXPECT_EQ(enc, c.text);
    std::string dec;
    ASSERT_EQ(SyncPassDec(c.text, dec), 0);
    EXPECT_EQ(dec, c.plain);
  }
}

TEST(SyncPassTest, RoundTripsUpToTheLimit) {
  for (size_t len : {1u, 7u, 8u, 9u, 255u, 1024u, 2300u, 2301u}) {
    SCOPED_TRACE(len);
    std::string plain(len, '\0');
    for (size_t i = 0; i < len; ++i) {
      plain[i] = static_cast<char>(1 + (i * 37) % 255);  // every byte but zero
    }
    std::string enc;
    ASSERT_EQ(SyncPassEnc(plain, enc), 0);
    EXPECT_NE(enc.find_first_not_of('A'), std::string::npos);
    std::string dec;
    ASSERT_EQ(SyncPassDec(enc, dec), 0);
    EXPECT_EQ(dec, plain);
  }
}

TEST(SyncPassTest, EdgesAndRefusals) {
  std::string out = "stale";
  EXPECT_EQ(SyncPassEnc("", out), 0);
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_EQ(SyncPassDec("", out), 0);
  EXPECT_EQ(out, "");

  // Too long for the readers' fixed buffers: refused, and never the
  // plain text in place of the scrambled one.
  out = "stale";
  EXPECT_EQ(SyncPassEnc(std::string(2302, 'p'), out), -1);
  EXPECT_EQ(out, "");

  for (const char* bad : {"not base64!", "abc", "Zg=a"}) {
    SCOPED_TRACE(bad);
    out = "stale";
    EXPECT_EQ(SyncPassDec(bad, out), -1);
    EXPECT_EQ(out, "");
  }

  // Deciphered text ends at its first zero byte.
  std::string enc;
  ASSERT_EQ(SyncPassEnc(std::string("ab\0cd", 5), enc), 0);
  ASSERT_EQ(SyncPassDec(enc, out), 0);
  EXPECT_EQ(out, "ab");
}
