/*
 * Runs TLS over a Channel's socket for either end of a connection. On the client side, Open
 * connects plainly, builds a context from the trust settings, writes the fixed upgrade bytes in
 * the clear, then handshakes and checks the peer's certificate fingerprint against the trust
 * store. On the server side, AcceptTls starts a session over an already open channel, feeding it
 * the bytes the channel had buffered. After SetTlsData(true), ReadFd and WriteFd go through the
 * session, and Close ends it.
 */
#include "lib/ssl_channel.h"

#include <openssl/err.h>

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/socket.h"

namespace {

constexpr const char* kTag = "channel_debug";

}  // namespace

// These bytes are written unencrypted, exactly as listed, before the client handshake.
const unsigned char SSLChannel::kUpgradeRequest[8] = {0x25, 0x52, 0x18, 0x14,
                                                      0x28, 0x14, 0x00, 0x00};

SSLChannel::SSLChannel(size_t cap, TlsTrustInfo trust) : Channel(cap), m_trust(std::move(trust)) {}

SSLChannel::~SSLChannel() {
  SSLChannel::Close();
}

bool SSLChannel::TlsPending() const {
  // SSL_pending counts decrypted bytes already held inside the session, which a poll on the socket
  // cannot see.
  return InTls() && SSL_pending(m_ssl.get()) > 0;
}

int SSLChannel::InitTls() {
  EndTls(false);
  std::string why;
  m_ssl_ctx = TlsClientContext(m_trust.ca_file, &why);
  if (!m_ssl_ctx) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] channel(%d): Open: init ssl failed: %s\n",
                   __LINE__, why.c_str());
    return ERR_SYS;
  }
  return 0;
}

int SSLChannel::WriteUpgradeRequest() {
  // Plain bytes on the socket, whatever the data path is.
  size_t sent = 0;
  const int64_t start = NowMs();
  while (sent < sizeof(kUpgradeRequest)) {
    if (Cancelled()) {
      return ERR_INT;
    }
    // The qualified call bypasses this class's TLS path, so the bytes go out plain. Partial writes
    // advance sent. ERR_TIMEOUT is retried until channel_timeout seconds have passed since start
    // (for example, 30 gives up after 30000 ms), and any other result ends the loop as ERR_IO.
    const long n = Channel::WriteFd(kUpgradeRequest + sent, sizeof(kUpgradeRequest) - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n != ERR_TIMEOUT ||
               NowMs() - start >= static_cast<int64_t>(channel_timeout) * 1000) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] channel(%d): WriteSSLRequest: %s\n", __LINE__,
                     GetErrorString(ERR_IO));
      return ERR_IO;
    }
  }
  return 0;
}

int SSLChannel::Handshake(bool client, std::string* why) {
  const int64_t start = NowMs();
  for (;;) {
    if (Cancelled()) {
      *why = "cancelled";
      return ERR_INT;
    }
    // The error queue is cleared before every call so that SSL_get_error judges only this call.
    ERR_clear_error();
    const int r = client ? SSL_connect(m_ssl.get()) : SSL_accept(m_ssl.get());
    if (r == 1) {
      return 0;
    }
    const int err = SSL_get_error(m_ssl.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // A non-OK verification result makes the failure ERR_AUTH, with the certificate reason
      // appended; every other fatal error is ERR_IO.
      const long verify = SSL_get_verify_result(m_ssl.get());
      *why = "TLS error " + std::to_string(err) + ": " + TlsErrors();
      if (verify != X509_V_OK) {
        *why += " (certificate: " + std::string(X509_verify_cert_error_string(verify)) + ")";
        return ERR_AUTH;
      }
      return ERR_IO;
    }
    // The whole handshake must end within the time-out: a peer that
    // trickles bytes does not keep it alive.
    if (NowMs() - start >= static_cast<int64_t>(channel_timeout) * 1000) {
      *why = "timed out after " + std::to_string(channel_timeout) + " seconds";
      return ERR_IO;
    }
    int sys = 0;
    // The wait is in the direction the session asked for. A non-negative result loops back to
    // retry, leaving the overall deadline to stop it.
    if (WaitReady(m_fd, err == SSL_ERROR_WANT_WRITE, &sys) < 0) {
      *why = std::string("poll: ") + strerror(sys);
      return ERR_IO;
    }
  }
}

int SSLChannel::ConnectTls(const char* ip, int port) {
  // The address is passed to TlsNewSession only when a CA file is configured; otherwise an empty
  // string takes its place.
  m_ssl = TlsNewSession(m_ssl_ctx.get(), m_fd, std::string(),
                        m_trust.ca_file.empty() ? std::string() : std::string(ip));
  if (!m_ssl) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] channel(%d): set fd failed: %s\n", __LINE__,
                   TlsErrors().c_str());
    return ERR_SYS;
  }
  // Partial writes let SSL_write return after sending part of the buffer. A moving buffer lets a
  // retried write come from a different address holding the same bytes.
  SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string why;
  const int rc = Handshake(true, &why);
  if (rc < 0) {
    // A cancelled handshake returns quietly; every other failure is logged with the reason
    // Handshake gave.
    if (rc != ERR_INT) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] channel(%d): Failed to SSL connect to %s:%d: %s\n", __LINE__, ip,
                     port, why.c_str());
    }
    return rc;
  }
  return CheckPeer(ip, port);
}

int SSLChannel::CheckPeer(const char* ip, int port) {
  X509Ptr cert(SSL_get1_peer_certificate(m_ssl.get()));
  m_peer_fingerprint = TlsFingerprint(cert.get());
  const std::string endpoint = std::string(ip) + ":" + std::to_string(port);
  std::string expected;
  bool first = false;
  // A peer that sent no certificate has an empty fingerprint and is refused without consulting the
  // store. The store is keyed by "ip:port", so the same address on another port is judged on its
  // own.
  const int rc = m_peer_fingerprint.empty()
                     ? ERR_AUTH
                     : TlsCheckPeer(m_trust, endpoint, m_peer_fingerprint, &expected, &first);
  if (rc == ERR_AUTH) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel(%d): the TLS certificate of %s is not the trusted one: "
                   "expected SHA-256 fingerprint %s, presented %s; connection refused\n",
                   __LINE__, endpoint.c_str(), expected.empty() ? "(none)" : expected.c_str(),
                   m_peer_fingerprint.empty() ? "(none)" : m_peer_fingerprint.c_str());
  } else if (rc == ERR_INVAL) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel(%d): the pinned fingerprint '%s' is not a SHA-256 "
                   "fingerprint; connection refused\n",
                   __LINE__, m_trust.fingerprint.c_str());
    // A malformed pinned fingerprint is a trust failure for the caller too, so ERR_INVAL is
    // returned as ERR_AUTH.
    return ERR_AUTH;
  } else if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel(%d): cannot use the store of trusted certificates '%s'\n",
                   __LINE__, m_trust.known_peers.c_str());
  } else if (first) {
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] channel(%d): first TLS connection to %s: its certificate (SHA-256 "
                   "fingerprint %s) is trusted from now on\n",
                   __LINE__, endpoint.c_str(), m_peer_fingerprint.c_str());
  }
  return rc;
}

int SSLChannel::Open(const char* host, int port, bool isSSL) {
  Close();
  if (host == nullptr || port < 0) {
    return Channel::Open(host, port, isSSL);
  }
  int rc = Channel::Open(host, port, isSSL);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Connect failed\n", __LINE__);
    return rc;
  }
  rc = InitTls();
  if (rc == 0) {
    rc = WriteUpgradeRequest();
  }
  if (rc == 0) {
    rc = ConnectTls(host, port);
  }
  // Any failed stage ends the session quietly, with no close notification, and closes the socket,
  // so a half-built session never stays attached.
  if (rc < 0) {
    EndTls(false);
    Close();
    return rc;
  }
  // From here on, reads and writes go through the session. The buffers are emptied so that no
  // bytes from the plain phase are taken as TLS data.
  SetTlsData(true);
  ClearRead();
  ClearWrite();
  return 0;
}

int SSLChannel::AcceptTls(SSL_CTX* ctx) {
  if (IsClosed() || m_ssl != nullptr) {
    return ERR_INVAL;
  }
  // What the channel read past the upgrade request is the start of the
  // client's handshake.
  std::string prefix(r_size, '\0');
  for (size_t i = 0; i < r_size; ++i) {
    // The read buffer is a ring. With capacity 8, r_head 6 and r_size 4, the bytes come from
    // indices 6, 7, 0 and 1. They are cleared next so they are not also returned as plain data.
    prefix[i] = r_buf[(r_head + i) % capacity];
  }
  ClearRead();
  m_ssl = TlsNewSession(ctx, m_fd, prefix);
  if (!m_ssl) {
    return ERR_SYS;
  }
  SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string why;
  const int rc = Handshake(false, &why);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): TLS accept failed: %s\n", __LINE__,
                   why.c_str());
    m_ssl.reset();
    // A certificate failure while accepting is reported as ERR_IO. The session was dropped just
    // above, so the channel is left holding none.
    return rc == ERR_AUTH ? ERR_IO : rc;
  }
  SetTlsData(true);
  return 0;
}

void SSLChannel::EndTls(bool notify) {
  if (m_ssl) {
    if (notify) {
      // One call sends our close notification; the peer's is not awaited
      // (we close the socket next, and nothing it could say matters).
      ERR_clear_error();
      SSL_shutdown(m_ssl.get());
    } else {
      SSL_set_quiet_shutdown(m_ssl.get(), 1);
    }
    ERR_clear_error();
  }
  m_ssl.reset();
  m_ssl_ctx.reset();
  m_tls_data = false;
}

void SSLChannel::Close() {
  if (!IsClosed()) {
    FlushWrite(0);
    ClearRead();
    ClearWrite();
  }
  // A session whose data flows plain (a relay's) has nothing to notify on
  // this socket: its bytes now belong to the target.
  EndTls(InTls() && !IsClosed());
  // The socket closes only after EndTls, so any close notification has already gone out on it.
  Channel::Close();
}

long SSLChannel::ReadFd(void* buf, size_t len) {
  if (!InTls()) {
    return Channel::ReadFd(buf, len);
  }
  if (len == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): ReadFd: request 0\n", __LINE__);
    return ERR_INVAL;
  }
  // SSL_read takes an int length, so requests are capped at 2^30 bytes, and a shorter read than
  // asked for is normal.
  const int cap = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
  // There are at most two attempts: one try, a single wait for the socket in the direction the
  // session wants, then one more try. A wait that expires gives ERR_TIMEOUT.
  for (int pass = 0; pass < 2; ++pass) {
    ERR_clear_error();
    const int n = SSL_read(m_ssl.get(), buf, cap);
    if (n > 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): ReadFd: read %d bytes\n",
                     __LINE__, n);
      return n;
    }
    const int err = SSL_get_error(m_ssl.get(), n);
    // SSL_ERROR_ZERO_RETURN means the peer's close notification arrived, and it ends the stream as
    // ERR_IO.
    if (err == SSL_ERROR_ZERO_RETURN) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): read: %s\n", __LINE__,
                     "TLS session closed by peer");
      return ERR_IO;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Diagnose: SSL_read failed: %s\n",
                     __LINE__, TlsErrors().c_str());
      return ERR_IO;
    }
    if (pass == 1) {
      break;
    }
    int sys = 0;
    const int ready = WaitReady(m_fd, err == SSL_ERROR_WANT_WRITE, &sys);
    if (ready < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: [%d] %s\n", __LINE__, sys,
                     strerror(sys));
      return ERR_IO;
    }
    if (ready == 0) {
      return ERR_TIMEOUT;
    }
  }
  // Bytes came but no data for us (part of a record, a control message):
  // that is no progress, so the inactivity clock keeps running.
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): SSL want read\n", __LINE__);
  return ERR_TIMEOUT;
}

long SSLChannel::WriteFd(const void* buf, size_t len) {
  if (!InTls()) {
    return Channel::WriteFd(buf, len);
  }
  if (len == 0) {
    // An empty write succeeds with 0 without touching the session, whereas an empty read is
    // ERR_INVAL.
    return 0;
  }
  // The int cap and the two-attempt pattern are the same as in ReadFd. A write still pending after
  // the second attempt is ERR_TIMEOUT.
  const int cap = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
  for (int pass = 0; pass < 2; ++pass) {
    ERR_clear_error();
    const int n = SSL_write(m_ssl.get(), buf, cap);
    if (n > 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): WriteFd: write %d bytes\n",
                     __LINE__, n);
      return n;
    }
    const int err = SSL_get_error(m_ssl.get(), n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] channel(%d): misc error: n = %d, ssl_ret = %d, err = %s\n", __LINE__,
                     n, err, TlsErrors().c_str());
      return ERR_IO;
    }
    if (pass == 1) {
      break;
    }
    int sys = 0;
    const int ready = WaitReady(m_fd, err == SSL_ERROR_WANT_WRITE, &sys);
    if (ready < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: %s\n", __LINE__,
                     strerror(sys));
      return ERR_IO;
    }
    if (ready == 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: timeout\n", __LINE__);
      return ERR_TIMEOUT;
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): SSL want write\n", __LINE__);
  return ERR_TIMEOUT;
}
