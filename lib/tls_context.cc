/*
 * Wraps the OpenSSL calls the TLS layer needs. It builds client and server contexts with TLS 1.2
 * as the floor, and sessions bound to a socket through the prefix-serving BIO of tls_bio. It also
 * generates a self-signed RSA certificate and key written as PEM files, and gives text forms of
 * certificate fingerprints. Failures put TlsErrors into the error string; it empties the thread's
 * OpenSSL error queue, so the message carries the library's own causes.
 */
#include "lib/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>

#include "lib/base/errors.h"
#include "lib/platform/file_write.h"
#include "lib/platform/socket.h"
#include "lib/tls_bio.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// True for a non-empty string that SockParseAddress accepts as an address; the parsed address and
// port are discarded.
bool IsIpv4(const std::string& ip) {
  uint32_t addr = 0;
  uint16_t port = 0;
  return !ip.empty() && SockParseAddress(ip.c_str(), 0, &addr, &port) == 0;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Both issuer and subject are the certificate itself, as it signs itself; no configuration
  // database is attached, so every value must be literal.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &v3, nid, const_cast<char*>(value)));
  // X509_add_ext stores its own copy, so the unique_ptr frees the parsed extension on every path.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool WritePem(const std::string& path, int mode, EVP_PKEY* pkey, X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem == nullptr) {
    return false;
  }
  // A non-null pkey selects the private key, written unencrypted; otherwise the certificate is
  // written.
  const int ok = pkey != nullptr
                     ? PEM_write_bio_PrivateKey(mem, pkey, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem, &data);
  // The PEM is built in memory and then written by one FileWriteWhole call, which takes the file
  // mode. Nothing is written when encoding fails or yields no bytes.
  const bool written = ok == 1 && len > 0 &&
                       FileWriteWhole(path, std::string(data, static_cast<size_t>(len)), mode) == 0;
  BIO_free(mem);
  return written;
}

}  // namespace

std::string TlsErrors() {
  std::string text;
  char buf[256];
  // ERR_get_error pops the oldest entry first, so causes appear in the order they were queued. The
  // buffer cuts each one to 255 characters.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) {
      text += "; ";
    }
    text += buf;
  }
  return text;
}

SslCtxPtr TlsClientContext(const std::string& caFile, std::string* error) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // `error` must be non-null, since every failure path here and below writes to it.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *error = "cannot create a TLS context: " + TlsErrors();
    return nullptr;
  }
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
      *error = "cannot load the CA file '" + caFile + "': " + TlsErrors();
      return nullptr;
    }
    // Only with a CA file does a failed chain check abort the handshake. Otherwise the default
    // verify mode lets any certificate through.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

SslCtxPtr TlsServerContext(const std::string& certFile, const std::string& keyFile,
                           std::string* error) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *error = "cannot create a TLS context: " + TlsErrors();
    return nullptr;
  }
  // The chain file supplies the leaf and any intermediates. The key check fails when the key does
  // not belong to that leaf.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot use the certificate '" + certFile + "' with the key '" + keyFile +
             "': " + TlsErrors();
    return nullptr;
  }
  // The first call stops TLS 1.3 session tickets and the option stops TLS 1.2 ones; each covers
  // one protocol version.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return ctx;
}

SslPtr TlsNewSession(SSL_CTX* ctx, int fd, const std::string& prefix, const std::string& verifyIp) {
  SslPtr ssl(ctx != nullptr ? SSL_new(ctx) : nullptr);
  if (!ssl) {
    return nullptr;
  }
  // A verifyIp that is not an IP address literal makes set1_ip_asc fail, and no session is
  // returned.
  if (!verifyIp.empty() &&
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), verifyIp.c_str()) != 1) {
    return nullptr;
  }
  BIO* bio = NewSocketBio(fd, prefix);
  // On this failure and the earlier ones, the SslPtr frees the session.
  if (bio == nullptr) {
    return nullptr;
  }
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO now
  return ssl;
}

int TlsMakeSelfSigned(const std::string& certFile, const std::string& keyFile,
                      const std::string& commonName, const std::string& ip, std::string* error) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    *error = "cannot make a key: " + TlsErrors();
    return ERR_SYS;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  X509Ptr cert(X509_new());
  unsigned char serial[8];
  // The version value 2 means X.509 v3, which the extensions added below require.
  bool ok = cert != nullptr && X509_set_version(cert.get(), 2) == 1;
  if (ok) {
    // A random serial: a client that saw an earlier certificate of the
    // same name must not take this one for it.
    ok = RAND_bytes(serial, sizeof(serial)) == 1;
    // Clearing the top bit keeps the 64-bit serial positive, so its DER encoding needs no leading
    // zero byte.
    serial[0] &= 0x7F;
  }
  if (ok) {
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
  }
  // Valid from one hour before now until 315,360,000 seconds after now, that is ten 365-day years.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400) != nullptr &&
       X509_set_pubkey(cert.get(), pkey.get()) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                        -1, -1, 0) == 1;
  // Issuer equals subject, as the certificate is self-signed; CA:TRUE with keyCertSign lets it
  // serve as its own trust anchor. Marking both extensions critical means a verifier that cannot
  // process them must reject the certificate.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1 &&
       AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  // A value that is not an address is simply left out, so the certificate then names only its
  // common name.
  if (ok && IsIpv4(ip)) {
    ok = AddExtension(cert.get(), NID_subject_alt_name, ("IP:" + ip).c_str());
  }
  ok = ok && X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0;
  if (!ok) {
    *error = "cannot make a certificate: " + TlsErrors();
    return ERR_SYS;
  }
  // The key is written first, with mode 0600; if the certificate write then fails, the key file
  // may already exist.
  if (!WritePem(keyFile, 0600, pkey.get(), nullptr) ||
      !WritePem(certFile, 0644, nullptr, cert.get())) {
    *error = "cannot write '" + certFile + "' and '" + keyFile + "'";
    return ERR_SYS;
  }
  return 0;
}

std::string TlsFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) {
    return std::string();
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each digest byte becomes two uppercase hex digits, with colons between bytes; SHA-256 gives 32
  // bytes, so the text is 95 characters.
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) {
      text.push_back(':');
    }
    text.push_back(kHex[md[i] >> 4]);
    text.push_back(kHex[md[i] & 15]);
  }
  return text;
}

std::string TlsNormalizeFingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    // Colons are dropped wherever they stand, so 'AB:CD' and 'ABCD' yield the same digits.
    if (c == ':') {
      continue;
    }
    if (!isxdigit(static_cast<unsigned char>(c))) {
      return std::string();
    }
    hex.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest; any other count, empty input included,
  // returns empty. For example, 64 lowercase digits 'ab12…' come back as 'AB:12:…'.
  if (hex.size() != 64) {
    return std::string();
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) {
      out.push_back(':');
    }
    out.append(hex, i, 2);
  }
  return out;
}
