#include "rsapi/md4.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"

namespace {

constexpr size_t kReadBytes = 4096;

// OpenSSL 3 keeps MD4 in its legacy provider. It is loaded into a library
// context of our own, so the process's default context (TLS and the other
// digests) keeps only the default algorithms. Built once, never freed: the
// fetched method is shared read-only by all threads.
const EVP_MD* Md4() {
  static const EVP_MD* md = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
        OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      Logger::LogMsg(Logger::L_ERR, "rsapi_debug",
                     "[ERROR] rsapi(%d): the crypto library's legacy provider (MD4) is missing\n",
                     __LINE__);
      return;
    }
    md = EVP_MD_fetch(ctx, "MD4", nullptr);
  });
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

int RSCalcMD4(const std::wstring& path, unsigned char digest[kMD4DigestBytes]) {
  std::string native;
  // A zero character would end the path early and name another file.
  if (WideToNativePath(path, native) != 0) {
    return ERR_INVAL;
  }
  const EVP_MD* md = Md4();
  if (md == nullptr) {
    return ERR_SYS;
  }
  // A named pipe would block the open, a device the reads.
  ScopedFd fd;
  int err = 0;
  if (OpenRegularFile(native, 0, &fd, &err) != 0) {
    return err == ENOENT ? ERR_NOENT : ERR_IO;
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  int rc = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 ? ERR_OK : ERR_SYS;
  unsigned char buf[kReadBytes];
  while (rc == ERR_OK) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): read error on %s: %d\n",
                     __LINE__, native.c_str(), errno);
      rc = ERR_IO;
      break;
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      rc = ERR_SYS;
    }
  }
  unsigned int len = 0;
  if (rc == ERR_OK &&
      (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kMD4DigestBytes)) {
    rc = ERR_SYS;
  }
  return rc;
}

MD4Stream::MD4Stream() {
  const EVP_MD* md = Md4();
  if (md == nullptr) {
    return;
  }
  m_ctx = EVP_MD_CTX_new();
  if (m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
}

MD4Stream::~MD4Stream() {
  EVP_MD_CTX_free(m_ctx);
}

bool MD4Stream::Update(const void* data, size_t len) {
  return m_ctx != nullptr && EVP_DigestUpdate(m_ctx, data, len) == 1;
}

bool MD4Stream::Final(unsigned char digest[kMD4DigestBytes]) {
  unsigned int len = 0;
  return m_ctx != nullptr && EVP_DigestFinal_ex(m_ctx, digest, &len) == 1 && len == kMD4DigestBytes;
}

std::wstring RSMD4Hex(const unsigned char digest[kMD4DigestBytes]) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  out.reserve(2 * kMD4DigestBytes);
  for (size_t i = 0; i < kMD4DigestBytes; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}
