// Time-limited line reading and writing on a non-blocking TLS session, as
// the relay handshake needs them on either side.
//
// `waitSec`/`waitUsec` is the wait of one readiness poll, `totalSec` the
// longest time without progress; a session that yields nothing (a want-read
// with no new bytes, a zero-byte result) makes no progress. `cancel`, when
// not null, is read between short poll slices: a set flag ends the call
// with VELMTUNNEL_CANCELLED within about 100 ms.
//
// The session's read BIO must report its socket (SSL_get_fd). Stateless;
// each call uses only its arguments and the caller's session. No logging.
#ifndef DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_IO_H_
#define DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_IO_H_

#include <openssl/ssl.h>

#include <cstddef>

// Relay statuses (X-Target-Status), and the negated forms the I/O routines
// return.
constexpr int VELMTUNNEL_OK = 0;
constexpr int VELMTUNNEL_ERR_UNKNOWN = 400;
constexpr int VELMTUNNEL_ERR_BAD_TARGET = 401;
constexpr int VELMTUNNEL_ERR_CONN_FAILED = 402;
constexpr int VELMTUNNEL_ERR_CONN_TIMEOUT = 403;
constexpr int VELMTUNNEL_CANCELLED = -1;

// Writes all `len` bytes: 0, -402 (poll or TLS failure), -403 (time-out)
// or VELMTUNNEL_CANCELLED.
int VELMTunnelNonBlockingWrite(SSL* ssl, const char* buf, int len, long waitSec, long waitUsec,
                               unsigned totalSec, const int* cancel = nullptr);

// Reads one line, up to and including its LF, at most `cap` - 1 bytes,
// and zero-terminates it: the count read (a line cut at `cap` - 1 bytes
// comes in pieces), or -402 (failure, or the peer closed before a byte
// of it), -403, VELMTUNNEL_CANCELLED.
int RecvlineWithTimeout(SSL* ssl, char* buf, int cap, long waitSec, long waitUsec,
                        unsigned totalSec, const int* cancel = nullptr);

// 0 once the session has bytes to read (already decrypted, or on the
// socket); -402, -403, VELMTUNNEL_CANCELLED.
int SSL_read_timeout(SSL* ssl, long waitSec, long waitUsec, unsigned totalSec,
                     const int* cancel = nullptr);

// The first `ch` within `len` bytes of `buf`, or null.
const char* strchr_by_len(const char* buf, size_t len, char ch);

#endif  // DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_IO_H_
