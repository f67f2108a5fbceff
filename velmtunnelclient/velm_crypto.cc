/*
 * Seals and opens the relay token envelope and wraps the OpenSSL calls it uses. VELMCryptoEncrypt
 * writes the marker and version and fills bytes 4 to 23 with random data, the seed among them. It
 * then derives key material from that seed, encrypts the input after the fixed part, and finally
 * writes the ciphertext length and two random trailing bytes. VELMCryptoDecrypt reverses this: a
 * format check, the same derivation from the stored seed, decryption into scratch space, then a
 * copy out. No routine keeps state between calls.
 */
#include "velmtunnelclient/velm_crypto.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base64.h"

namespace {

// The seed transform and the vector: this program's own values. A relay
// that opens our tokens is built from this file.
constexpr uint32_t kSeedMultiplier = 0x2F6B4A93u;
constexpr uint32_t kSeedIncrement = 0x5D1E0C37u;
constexpr uint32_t kSeedMask = 0xA7C3915Eu;
constexpr unsigned char kFixedIv[8] = {0x64, 0x7A, 0x72, 0x1D, 0xC5, 0x38, 0x9E, 0x41};

constexpr size_t kMarkerAt = 0;
constexpr size_t kVersionAt = 2;
constexpr size_t kSeedAt = 10;
constexpr size_t kLengthAt = 20;
constexpr size_t kCipherAt = 24;
constexpr uint16_t kMarker = 0xFFFF;
constexpr uint16_t kVersion = 1;

// These readers and writers store the envelope's integers most significant byte first.
uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The unique_ptr frees the cipher context on every return path. 3DES-EDE reads only the first 24
// bytes of the 36-byte key material passed in.
int Run3Des(bool encrypt, const unsigned char* key, unsigned char* out, size_t outCap,
            const unsigned char* in, size_t inLen) {
  // The output is at most one block longer than the input; refuse before
  // the cipher could write past `out`.
  if (key == nullptr || out == nullptr || (in == nullptr && inLen > 0) || inLen > INT_MAX - 8 ||
      outCap < inLen + 8) {
    return -1;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // EVP_CipherUpdate takes an int length, which the INT_MAX check keeps from truncating. When
  // decrypting, EVP_CipherFinal_ex is where bad PKCS #7 fill is rejected.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, kFixedIv, encrypt ? 1 : 0) !=
          1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) {
    return -1;
  }
  // For example, 15 bytes encrypt to 8 from Update plus 8 from Final, 16 in all. Decrypting those
  // 16 gives 8 plus 7, which is 15.
  return n + tail;
}

}  // namespace

int VELMCryptoGenerateKey(unsigned char* key, size_t cap, const unsigned char* seed) {
  if (key == nullptr || seed == nullptr || cap < kVelmKeyMaterialSize) {
    return -1;
  }
  unsigned char mapped[4];
  // The seed is read as a big-endian word, and the unsigned arithmetic wraps modulo 2^32. The
  // mapped word feeds SHA-1 for bytes 0 to 19 and MD5 for bytes 20 to 35.
  Put32(mapped, (Get32(seed) * kSeedMultiplier + kSeedIncrement) ^ kSeedMask);
  if (VELMCryptoDigestUpdate(EVP_sha1(), key, 20, mapped, sizeof(mapped)) != 20 ||
      VELMCryptoDigestUpdate(EVP_md5(), key + 20, 16, mapped, sizeof(mapped)) != 16) {
    return -1;
  }
  return static_cast<int>(kVelmKeyMaterialSize);
}

int VELMCryptoEncrypt(unsigned char* out, size_t outCap, const unsigned char* in, size_t inLen) {
  // Capping inLen at INT_MAX / 2 keeps the envelope length and the int result from overflowing.
  if (out == nullptr || inLen > INT_MAX / 2 || outCap < VELMCryptoEncryptLength(inLen)) {
    return -1;
  }
  Put16(out + kMarkerAt, kMarker);
  Put16(out + kVersionAt, kVersion);
  // One call fills bytes 4 to 23: both random runs, the seed at 10, and the length field at 20,
  // which is overwritten after encryption.
  if (RAND_bytes(out + 4, static_cast<int>(kCipherAt - 4)) != 1) {
    return -1;
  }
  unsigned char key[kVelmKeyMaterialSize];
  if (VELMCryptoGenerateKey(key, sizeof(key), out + kSeedAt) < 0) {
    return -1;
  }
  // The room given excludes the fixed part and the two trailing bytes. With outCap at
  // VELMCryptoEncryptLength(inLen) that is inLen + 8, exactly what Run3Des demands.
  const int n =
      VELMCrypto3DESEncryptUpdate(key, out + kCipherAt, outCap - kCipherAt - 2, in, inLen);
  if (n < 0) {
    return -1;
  }
  Put32(out + kLengthAt, static_cast<uint32_t>(n));
  if (RAND_bytes(out + kCipherAt + n, 2) != 1) {
    return -1;
  }
  // For example, 15 input bytes give 16 of ciphertext and 26 + 16 = 42 bytes of envelope.
  return static_cast<int>(VELMCryptoEncryptOverheadSize) + n;
}

int VELMCryptoValidateFormat(const unsigned char* in, size_t len) {
  // Only the buffer length is judged here. A stated ciphertext length of 0 can still pass, and is
  // refused in VELMCryptoDecrypt.
  if (in == nullptr || len <= VELMCryptoEncryptOverheadSize) {
    return -1;
  }
  if (Get16(in + kMarkerAt) != kMarker || Get16(in + kVersionAt) != kVersion) {
    return -1;
  }
  // The sum is taken in 64 bits because a stated length of 0xFFFFFFE6 plus 26 would wrap to 0 in
  // 32 bits and pass.
  const uint64_t need = uint64_t{VELMCryptoEncryptOverheadSize} + Get32(in + kLengthAt);
  return need <= len ? 0 : -1;
}

int VELMCryptoDecrypt(unsigned char* out, size_t outCap, const unsigned char* in, size_t inLen) {
  if (out == nullptr || VELMCryptoValidateFormat(in, inLen) < 0) {
    return -1;
  }
  const uint32_t cipher_len = Get32(in + kLengthAt);
  // CBC ciphertext is whole 8-byte blocks, and an empty one holds no fill to check. Both cases are
  // refused before the cipher runs.
  if (cipher_len == 0 || cipher_len % 8 != 0) {
    return -1;
  }
  unsigned char key[kVelmKeyMaterialSize];
  if (VELMCryptoGenerateKey(key, sizeof(key), in + kSeedAt) < 0) {
    return -1;
  }
  // The plaintext is shorter than the ciphertext; decrypt into a scratch
  // buffer so that a small `out` is judged by the real plaintext length.
  std::string plain(cipher_len + 8, '\0');
  // The scratch buffer has cipher_len + 8 bytes, the room Run3Des requires for any input of that
  // length.
  const int n = VELMCrypto3DESDecryptUpdate(key, reinterpret_cast<unsigned char*>(&plain[0]),
                                            plain.size(), in + kCipherAt, cipher_len);
  // For example, 16 ciphertext bytes open to 15, so an 8-byte out is refused rather than filled in
  // part.
  if (n < 0 || static_cast<size_t>(n) > outCap) {
    return -1;
  }
  memcpy(out, plain.data(), static_cast<size_t>(n));
  return n;
}

int VELMCryptoBase64Encode(char* out, size_t outCap, const unsigned char* in, size_t inLen) {
  if (out == nullptr || (in == nullptr && inLen > 0)) {
    return -1;
  }
  const std::string text = Base64Encode(in, inLen);
  // Room is needed for the terminating zero as well as the text.
  if (text.size() + 1 > outCap || text.size() > INT_MAX) {
    return -1;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int VELMCryptoBase64Decode(unsigned char* out, size_t outCap, const char* in, size_t inLen) {
  size_t n = outCap;
  // n is passed in holding outCap and read back as the decoded count.
  if (out == nullptr || in == nullptr || outCap > INT_MAX ||
      !EncBase64Dec(in, inLen, reinterpret_cast<char*>(out), &n)) {
    return -1;
  }
  return static_cast<int>(n);
}

int VELMCryptoDigestUpdate(const EVP_MD* md, unsigned char* out, size_t outCap, const void* data,
                           size_t len) {
  // Room is judged by the digest's own size, for example 20 bytes for SHA-1 and 16 for MD5.
  if (md == nullptr || out == nullptr || outCap < static_cast<size_t>(EVP_MD_get_size(md))) {
    return -1;
  }
  unsigned int n = 0;
  if (EVP_Digest(data, len, out, &n, md, nullptr) != 1) {
    return -1;
  }
  return static_cast<int>(n);
}

int VELMCrypto3DESEncryptUpdate(const unsigned char* key, unsigned char* out, size_t outCap,
                                const unsigned char* in, size_t inLen) {
  return Run3Des(true, key, out, outCap, in, inLen);
}

int VELMCrypto3DESDecryptUpdate(const unsigned char* key, unsigned char* out, size_t outCap,
                                const unsigned char* in, size_t inLen) {
  return Run3Des(false, key, out, outCap, in, inLen);
}
