#include "lib/sync_pass.h"

// The low-level Blowfish calls are deprecated in OpenSSL 3 in favour of
// EVP, which offers Blowfish only through the legacy provider; loading that
// provider would change the whole process's crypto set-up for one cipher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "lib/base/log.h"
#include "lib/base64.h"

namespace {

// Shared with the server and the configuration tools: changing either value
// makes every stored password unreadable.
const unsigned char kKey[4] = {0x64, 0x7a, 0x72, 0x76};
const unsigned char kIv[8] = {0x3c, 0x91, 0x0e, 0x57, 0xa8, 0x26, 0xd3, 0x4b};

void Cipher(const unsigned char* in, unsigned char* out, size_t len, int enc) {
  BF_KEY key;
  BF_set_key(&key, sizeof(kKey), kKey);
  unsigned char iv[sizeof(kIv)];
  memcpy(iv, kIv, sizeof(iv));
  int num = 0;
  BF_cfb64_encrypt(in, out, static_cast<long>(len), &key, iv, &num, enc);
  OPENSSL_cleanse(&key, sizeof(key));
}

}  // namespace

int SyncPassEnc(const std::string& plain, std::string& out) {
  out.clear();
  if (plain.empty()) {
    return 0;
  }
  if (plain.size() > static_cast<size_t>(kBase64MaxInput)) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): SyncPassEnc: text of %zu bytes is too long\n", __LINE__,
                   plain.size());
    return -1;
  }
  std::vector<unsigned char> buf(plain.size());
  Cipher(reinterpret_cast<const unsigned char*>(plain.data()), buf.data(), buf.size(), BF_ENCRYPT);
  out = Base64Encode(buf.data(), buf.size());
  return 0;
}

int SyncPassDec(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty()) {
    return 0;
  }
  std::vector<char> raw(text.size() + 1);
  size_t len = raw.size();
  if (!EncBase64Dec(text.data(), text.size(), raw.data(), &len)) {
    return -1;
  }
  std::vector<unsigned char> plain(len + 1, 0);
  Cipher(reinterpret_cast<const unsigned char*>(raw.data()), plain.data(), len, BF_DECRYPT);
  out.assign(reinterpret_cast<const char*>(plain.data()));
  return 0;
}
