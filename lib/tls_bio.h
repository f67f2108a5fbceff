// An OpenSSL BIO over a socket of ours, read and written through the
// platform layer, that first hands out bytes read from the socket before
// TLS began (a server that read past the upgrade request).
#ifndef DODORUZAVE_LIB_TLS_BIO_H_
#define DODORUZAVE_LIB_TLS_BIO_H_

#include <openssl/bio.h>

#include <string>

// A new BIO on `fd` (not owned: freeing the BIO leaves the socket open)
// that reads `prefix` before the socket. The socket must be non-blocking;
// a read or write that would block is a retry, as OpenSSL expects.
// BIO_get_fd reports `fd`. Null when OpenSSL cannot allocate. The caller
// owns the BIO until it hands it to a session (SSL_set_bio).
BIO* NewSocketBio(int fd, const std::string& prefix = std::string());

#endif  // DODORUZAVE_LIB_TLS_BIO_H_
