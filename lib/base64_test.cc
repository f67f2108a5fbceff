/*
 * Checks the Base64 encoders and decoder against the RFC vectors, a round trip of every byte
 * value, malformed text and the fixed buffer limits. EncBuffer and Dec wrap the C-style calls so
 * results compare as std::string. EncBuffer owns the returned buffer and frees it with delete[],
 * turning a null result into the text "<null>". Dec passes a capacity in and reads the decoded
 * length back.
 */
#include "lib/base64.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string EncBuffer(const std::string& in) {
  std::unique_ptr<char[]> buf(
      SzBase64EncBuffer(reinterpret_cast<const unsigned char*>(in.data()), in.size()));
  return buf ? std::string(buf.get()) : std::string("<null>");
}

// len goes in as the room in buf and comes back as the decoded length. out is assigned only on
// success, so a failed decode leaves it as the caller had it.
bool Dec(const std::string& text, std::string& out, size_t capacity = 4096) {
  std::string buf(capacity, '\0');
  size_t len = capacity;
  if (!EncBase64Dec(text.data(), text.size(), buf.data(), &len)) {
    return false;
  }
  out.assign(buf.data(), len);
  return true;
}

}  // namespace

TEST(Base64Test, KnownVectors) {
  // RFC 4648, section 10.
  const struct {
    const char* plain;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncBuffer(c.plain), c.text);
    EXPECT_EQ(Base64Encode(c.plain, strlen(c.plain)), c.text);
    // Pre-filled so the check shows that a successful decode replaces out rather than appending to
    // it, the empty vector included.
    std::string out = "junk";
    ASSERT_TRUE(Dec(c.text, out));
    EXPECT_EQ(out, c.plain);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  // Bytes 255 down to 0, each value exactly once.
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(255 - i));
  }
  const std::string text = EncBuffer(all);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  std::string back;
  ASSERT_TRUE(Dec(text, back));
  EXPECT_EQ(back, all);
}

TEST(Base64Test, DecodeRefusesMalformedText) {
  const struct {
    const char* label;
    std::string text;
    size_t capacity;
  } cases[] = {
      {"length not a multiple of 4", "Zm9", 16},  {"character outside the alphabet", "Zm9!", 16},
      {"url-safe alphabet", "Zm-_", 16},          {"line break", "Zm9v\nYmFy", 16},
      {"three fill characters", "Z===", 16},      {"fill before data", "Z=9v", 16},
      {"fill in an inner group", "Zg==Zm9v", 16}, {"embedded zero", std::string("Zm\0v", 4), 16},
      {"capacity one short", "Zm9vYmFy", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    EXPECT_FALSE(Dec(c.text, out, c.capacity));
  }
  std::string exact;
  // Six bytes of room is exactly enough for the decoded "foobar"; the capacity-5 case above is
  // refused.
  EXPECT_TRUE(Dec("Zm9vYmFy", exact, 6));
  EXPECT_EQ(exact, "foobar");

  char buf[8];
  size_t len = sizeof(buf);
  EXPECT_FALSE(EncBase64Dec(nullptr, 0, buf, &len));
  EXPECT_FALSE(EncBase64Dec("Zg==", 4, nullptr, &len));
  EXPECT_FALSE(EncBase64Dec("Zg==", 4, buf, nullptr));
}

TEST(Base64Test, FixedBufferLimits) {
  const std::string fits(kBase64MaxInput, 'a');
  const std::string text = EncBuffer(fits);
  // Four characters per started group of three input bytes: 3068 characters is 767 groups.
  EXPECT_EQ(text.size(), 3068u);
  std::string back;
  ASSERT_TRUE(Dec(text, back));
  EXPECT_EQ(back, fits);

  // One byte more would not fit: refused, not cut.
  EXPECT_EQ(EncBuffer(fits + "a"), "<null>");
  EXPECT_EQ(SzBase64EncBuffer(nullptr, 3), nullptr);
  const unsigned char one = 'x';
  // A negative length must give null just as a null input does.
  EXPECT_EQ(SzBase64EncBuffer(&one, -1), nullptr);

  const unsigned char with_zero[] = {'f', 'o', 'o', 0, 'b', 'a', 'r'};
  // The one-line encoder is expected to stop at the zero byte and encode only "foo". The buffer
  // encoder takes all seven bytes.
  std::unique_ptr<char[]> line(SzBase64EncOneLine(with_zero, sizeof(with_zero)));
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line.get(), "Zm9v");
  std::unique_ptr<char[]> whole(SzBase64EncBuffer(with_zero, sizeof(with_zero)));
  EXPECT_STREQ(whole.get(), "Zm9vAGJhcg==");
}
