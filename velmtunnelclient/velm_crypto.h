// The relay token's envelope: the target's "host:port" text sealed under a
// key derived from a random seed, and the Base64 form it travels in.
//
// The key-derivation constants and the fixed vector live in velm_crypto.cc
// and nowhere else: the client that seals a token and the relay that opens
// it must agree on them.
//
// Envelope layout (integers big-endian):
//   0  2  0xFFFF, the format marker
//   2  2  1, the format version
//   4  6  random bytes
//  10  4  seed the key is derived from
//  14  6  random bytes
//  20  4  length L of the ciphertext
//  24  L  3DES-EDE-CBC ciphertext with PKCS #7 fill
//  24+L 2 random bytes
//
// Every routine is stateless, thread-safe and does not log; results are
// lengths (>= 0) or -1.
#ifndef DODORUZAVE_VELMTUNNELCLIENT_VELM_CRYPTO_H_
#define DODORUZAVE_VELMTUNNELCLIENT_VELM_CRYPTO_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

// The fixed part of an envelope.
constexpr size_t VELMCryptoEncryptOverheadSize = 26;
// A buffer of this size always holds the envelope of `n` input bytes (the
// cipher adds at most one block of fill).
constexpr size_t VELMCryptoEncryptLength(size_t n) {
  return VELMCryptoEncryptOverheadSize + n + 8;
}
// Bytes of key material VELMCryptoGenerateKey fills; the 3DES key is the
// first 24.
constexpr size_t kVelmKeyMaterialSize = 36;

// Derives the key material from the 4 seed bytes (as stored, network
// order): kVelmKeyMaterialSize bytes, or -1 when `cap` is smaller.
int VELMCryptoGenerateKey(unsigned char* key, size_t cap, const unsigned char* seed);

// Seals `in` into `out`: the envelope's length, or -1 when `outCap` is
// below VELMCryptoEncryptLength(inLen) or the random generator or cipher
// fails.
int VELMCryptoEncrypt(unsigned char* out, size_t outCap, const unsigned char* in, size_t inLen);
// Opens an envelope: the plaintext's length, or -1 when the format check
// fails, the ciphertext does not decrypt to a well-filled plaintext, or
// the plaintext would not fit `outCap`.
int VELMCryptoDecrypt(unsigned char* out, size_t outCap, const unsigned char* in, size_t inLen);
// 0 when `len` bytes hold a whole envelope of this format, else -1: no
// more than the fixed part, a wrong marker or version, or a ciphertext
// length that runs past `len` (judged in 64 bits, so no length wraps).
int VELMCryptoValidateFormat(const unsigned char* in, size_t len);

// Standard Base64 without line breaks. Encode: the text's length (without
// the terminating zero it also writes), or -1 when it does not fit.
// Decode: the byte count, or -1 for text that is not Base64 or does not fit.
int VELMCryptoBase64Encode(char* out, size_t outCap, const unsigned char* in, size_t inLen);
int VELMCryptoBase64Decode(unsigned char* out, size_t outCap, const char* in, size_t inLen);

// A one-shot digest: its length, or -1 (no room, or the digest failed).
int VELMCryptoDigestUpdate(const EVP_MD* md, unsigned char* out, size_t outCap, const void* data,
                           size_t len);
// One-shot 3DES-EDE-CBC under a 24-byte key and the fixed vector: the
// output length, or -1 (no room for the output, a cipher failure, bad fill).
int VELMCrypto3DESEncryptUpdate(const unsigned char* key, unsigned char* out, size_t outCap,
                                const unsigned char* in, size_t inLen);
int VELMCrypto3DESDecryptUpdate(const unsigned char* key, unsigned char* out, size_t outCap,
                                const unsigned char* in, size_t inLen);

#endif  // DODORUZAVE_VELMTUNNELCLIENT_VELM_CRYPTO_H_
