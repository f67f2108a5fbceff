// OpenSSL handles owned by RAII, the contexts our TLS sessions are made
// from, and what is said about a certificate.
#ifndef DODORUZAVE_LIB_TLS_CONTEXT_H_
#define DODORUZAVE_LIB_TLS_CONTEXT_H_

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A client context negotiating the highest common version (TLS 1.2 at
// least). With `caFile`, the peer's chain must lead to a certificate in it
// (the session names the address to check, TlsNewSession); without, the
// chain is not judged here and the caller judges the fingerprint. Null on
// failure, with the reason in `*error`.
SslCtxPtr TlsClientContext(const std::string& caFile, std::string* error);

// A server context presenting the certificate and key in these PEM files.
// Sessions get no tickets: after a relay's handshake the socket may carry
// other bytes, and a ticket sent late would land among them. Null on
// failure, with the reason in `*error`.
SslCtxPtr TlsServerContext(const std::string& certFile, const std::string& keyFile,
                           std::string* error);

// A session of `ctx` on socket `fd` (non-blocking, not owned), reading
// `prefix` first. With a non-empty `verifyIp` the peer's certificate must
// name that address (for a context with a CA file). Null on failure.
SslPtr TlsNewSession(SSL_CTX* ctx, int fd, const std::string& prefix = std::string(),
                     const std::string& verifyIp = std::string());

// Makes a self-signed certificate (RSA 2048, ten years, the subject
// `commonName`, the IP address `ip` as subject alternative name when it is
// one) and its key, written as PEM to the two paths (the key 0600). 0, or
// ERR_SYS with the reason in `*error`.
int TlsMakeSelfSigned(const std::string& certFile, const std::string& keyFile,
                      const std::string& commonName, const std::string& ip, std::string* error);

// The SHA-256 fingerprint of a certificate as "AB:CD:...", the form
// `openssl x509 -fingerprint -sha256` prints; empty for null.
std::string TlsFingerprint(X509* cert);
// A fingerprint as the user may write it (either case, colons or not) in
// that form, or empty when it is not 32 bytes of hex.
std::string TlsNormalizeFingerprint(const std::string& text);

// Drains the calling thread's OpenSSL error queue into one line ("" when
// it is empty), so a failure is logged once with its causes.
std::string TlsErrors();

#endif  // DODORUZAVE_LIB_TLS_CONTEXT_H_
