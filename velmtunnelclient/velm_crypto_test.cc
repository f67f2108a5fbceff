/*
 * Tests for the envelope routines. The first round-trips texts of several lengths through seal,
 * format check, open and Base64. The second feeds damaged envelopes and undersized buffers and
 * expects each to be refused. Seal always includes the text's terminating zero, so every opened
 * plaintext is one byte longer than its text.
 */
#include "velmtunnelclient/velm_crypto.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer is sized by VELMCryptoEncryptLength for text plus zero. A failed seal gives an empty
// vector, which callers assert against.
Bytes Seal(const std::string& text) {
  Bytes out(VELMCryptoEncryptLength(text.size() + 1));
  const int n =
      VELMCryptoEncrypt(out.data(), out.size(),
                        reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// This forges a stated ciphertext length by overwriting bytes 20 to 23 in big-endian order.
void SetLength(Bytes* b, uint32_t v) {
  (*b)[20] = static_cast<unsigned char>(v >> 24);
  (*b)[21] = static_cast<unsigned char>(v >> 16);
  (*b)[22] = static_cast<unsigned char>(v >> 8);
  (*b)[23] = static_cast<unsigned char>(v);
}

TEST(VelmCryptoTest, EnvelopesOpenToWhatWasSealedAndDifferEachTime) {
  for (const std::string& text :
       {std::string(""), std::string("127.0.0.1:6690"), std::string(7, 'a'), std::string(8, 'b'),
        std::string(500, 'c')}) {
    const Bytes sealed = Seal(text);
    ASSERT_FALSE(sealed.empty()) << text.size();
    // 26 is 2 mod 8 and the ciphertext is whole blocks, so each length is 2 mod 8. For example,
    // seven 'a's plus the zero fill one block, a full fill block follows, and the result is 16 +
    // 26 = 42.
    EXPECT_EQ(sealed.size() % 8, 26u % 8) << "the ciphertext is whole blocks";
    EXPECT_LE(sealed.size(), VELMCryptoEncryptLength(text.size() + 1));
    EXPECT_EQ(VELMCryptoValidateFormat(sealed.data(), sealed.size()), 0);
    unsigned char plain[1024];
    const int n = VELMCryptoDecrypt(plain, sizeof(plain), sealed.data(), sealed.size());
    ASSERT_EQ(n, static_cast<int>(text.size()) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), text);
    // A fresh seed each time: the same text never looks the same.
    EXPECT_NE(Seal(text), sealed);
  }
  // The Base64 leg the token travels in.
  const Bytes sealed = Seal("10.1.2.3:443");
  char text[1024];
  const int len = VELMCryptoBase64Encode(text, sizeof(text), sealed.data(), sealed.size());
  ASSERT_GT(len, 0);
  EXPECT_EQ(strlen(text), static_cast<size_t>(len));
  unsigned char back[1024];
  ASSERT_EQ(VELMCryptoBase64Decode(back, sizeof(back), text, static_cast<size_t>(len)),
            static_cast<int>(sealed.size()));
  EXPECT_EQ(memcmp(back, sealed.data(), sealed.size()), 0);
  EXPECT_EQ(VELMCryptoBase64Encode(text, 8, sealed.data(), sealed.size()), -1) << "no room";
  EXPECT_EQ(VELMCryptoBase64Decode(back, sizeof(back), "ab$=", 4), -1);
}

TEST(VelmCryptoTest, MalformedEnvelopesAreRefusedWithoutReadingPastThem) {
  const Bytes good = Seal("127.0.0.1:6690");  // 16 bytes of ciphertext
  // The 14 characters plus the zero are 15 bytes, which fill out to two 8-byte blocks.
  ASSERT_EQ(good.size(), 26u + 16u);
  struct Case {
    const char* label;
    Bytes bytes;
    bool format_ok;  // passes the format check (and fails later)
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Bytes(), false});
  cases.push_back({"the fixed part only", Bytes(good.begin(), good.begin() + 26), false});
  // The stated length of 16 now runs past the 39 bytes held.
  cases.push_back({"cut short", Bytes(good.begin(), good.end() - 3), false});
  Bytes b = good;
  b[0] = 0xFE;
  cases.push_back({"wrong marker", b, false});
  b = good;
  b[3] = 2;
  cases.push_back({"unknown version", b, false});
  b = good;
  SetLength(&b, 17);
  // 26 + 17 = 43, one byte past the 42 held.
  cases.push_back({"length one past the buffer", b, false});
  b = good;
  SetLength(&b, 0xFFFFFFFFu);
  cases.push_back({"length that would wrap 32 bits", b, false});
  b = good;
  SetLength(&b, 0xFFFFFFE6u);  // + 26 is exactly 2^32
  cases.push_back({"length that wraps to 0 with the overhead", b, false});
  b = good;
  SetLength(&b, 0);
  // The remaining cases state a length that fits, so they pass the format check and fail only in
  // VELMCryptoDecrypt.
  cases.push_back({"no ciphertext", b, true});
  b = good;
  SetLength(&b, 12);
  cases.push_back({"ciphertext not whole blocks", b, true});
  b = good;
  // The first block alone ends in '.', which is no valid fill.
  SetLength(&b, 8);
  cases.push_back({"bad fill", b, true});
  for (const Case& c : cases) {
    // Copied to a buffer of its exact size, so that ASan sees any read
    // past the envelope.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size() + 1]);
    // The extra allocated byte keeps the empty case a real buffer. memcpy is skipped because an
    // empty vector's data pointer may be null.
    if (!c.bytes.empty()) {
      memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    }
    EXPECT_EQ(VELMCryptoValidateFormat(exact.get(), c.bytes.size()), c.format_ok ? 0 : -1)
        << c.label;
    unsigned char plain[1024];
    EXPECT_EQ(VELMCryptoDecrypt(plain, sizeof(plain), exact.get(), c.bytes.size()), -1) << c.label;
  }
  // A plaintext larger than the caller's buffer is refused, not cut.
  unsigned char small[8];
  // The good envelope opens to 15 bytes, more than the 8 offered.
  EXPECT_EQ(VELMCryptoDecrypt(small, sizeof(small), good.data(), good.size()), -1);
  // This buffer is 48 bytes, one below VELMCryptoEncryptLength(15). The literal holds only 2
  // bytes, so the refusal must come before the input is read.
  unsigned char out[VELMCryptoEncryptLength(15) - 1];
  EXPECT_EQ(VELMCryptoEncrypt(out, sizeof(out), reinterpret_cast<const unsigned char*>("x"), 15),
            -1)
      << "a buffer below VELMCryptoEncryptLength";
}

}  // namespace
