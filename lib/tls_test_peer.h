// A TLS server on 127.0.0.1 for unit tests of the TLS layers only.
#ifndef DODORUZAVE_LIB_TLS_TEST_PEER_H_
#define DODORUZAVE_LIB_TLS_TEST_PEER_H_

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/platform/socket.h"
#include "lib/ssl_channel.h"
#include "lib/tls_context.h"

// A self-signed certificate and key (for 127.0.0.1) made once per name
// and process: an RSA key takes a while under the sanitizers.
struct TlsTestPair {
  std::string cert;
  std::string key;
  std::string fingerprint;

  static const TlsTestPair& Get(int which = 0) {
    static TestDir dir;
    static TlsTestPair pairs[2];
    TlsTestPair& p = pairs[which];
    if (p.cert.empty()) {
      const std::string n = std::to_string(which);
      std::string err;
      p.cert = dir.Sub("cert" + n + ".pem");
      p.key = dir.Sub("key" + n + ".pem");
      if (TlsMakeSelfSigned(p.cert, p.key, "test" + n, "127.0.0.1", &err) == 0) {
        BIO* in = BIO_new_file(p.cert.c_str(), "r");
        X509Ptr x(in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
        BIO_free(in);
        p.fingerprint = TlsFingerprint(x.get());
      }
    }
    return p;
  }
};

// Non-blocking I/O on the peer's session, each bounded by a deadline.
inline bool TlsPeerWrite(SSL* ssl, int fd, const std::string& data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t done = 0;
  while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return false;
    }
    SockPoll(fd, err == SSL_ERROR_WANT_WRITE, 100);
  }
  return done == data.size();
}

// Reads until `want` bytes came, the peer closed or the deadline passed.
inline std::string TlsPeerRead(SSL* ssl, int fd, size_t want, int ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  char buf[16384];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    const size_t room = want - got.size() < sizeof(buf) ? want - got.size() : sizeof(buf);
    const int n = SSL_read(ssl, buf, static_cast<int>(room));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      break;
    }
    SockPoll(fd, err == SSL_ERROR_WANT_WRITE, 100);
  }
  return got;
}

// Accepts one connection, reads the 8-byte upgrade request first when
// told to, shakes hands as the server with a TlsTestPair and runs
// `script` on the session. Every wait is bounded; the destructor joins.
class TlsTestPeer {
 public:
  using Script = std::function<void(SSL* ssl, int fd)>;

  explicit TlsTestPeer(Script script, bool expect_upgrade = true, int pair = 0)
      : m_script(std::move(script)), m_expect_upgrade(expect_upgrade), m_pair(pair) {
    if (SockListen("127.0.0.1", 0, 4, &m_listen, &m_port) == 0) {
      m_thread = std::thread([this] { Run(); });
    }
  }
  ~TlsTestPeer() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
    SockClose(m_listen);
  }
  TlsTestPeer(const TlsTestPeer&) = delete;
  TlsTestPeer& operator=(const TlsTestPeer&) = delete;

  int port() const { return m_port; }
  // Whether the upgrade request (when expected) and the handshake passed.
  bool shook_hands() const { return m_shook.load(); }
  void Join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

 private:
  void Run() {
    int fd = -1;
    if (SockAccept(m_listen, 20000, &fd) != 0) {
      return;
    }
    SockSetNonBlock(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ok = true;
    if (m_expect_upgrade) {
      char req[8];
      size_t got = 0;
      while (got < sizeof(req) && std::chrono::steady_clock::now() < deadline) {
        const long n = SockRecv(fd, req + got, sizeof(req) - got);
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n == 0 || n != ERR_TIMEOUT) {
          break;
        } else {
          SockPoll(fd, false, 100);
        }
      }
      ok = got == sizeof(req) && memcmp(req, SSLChannel::kUpgradeRequest, sizeof(req)) == 0;
    }
    std::string err;
    const TlsTestPair& pair = TlsTestPair::Get(m_pair);
    SslCtxPtr ctx = TlsServerContext(pair.cert, pair.key, &err);
    SslPtr ssl = ok && ctx ? TlsNewSession(ctx.get(), fd) : nullptr;
    while (ssl && std::chrono::steady_clock::now() < deadline) {
      const int r = SSL_accept(ssl.get());
      if (r == 1) {
        m_shook = true;
        break;
      }
      const int e = SSL_get_error(ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        break;
      }
      SockPoll(fd, e == SSL_ERROR_WANT_WRITE, 100);
    }
    if (m_shook && m_script) {
      m_script(ssl.get(), fd);
    }
    if (ssl) {
      SSL_shutdown(ssl.get());
    }
    SockClose(fd);
  }

  Script m_script;
  bool m_expect_upgrade;
  int m_pair;
  int m_listen = kSockInvalid;
  int m_port = 0;
  std::atomic<bool> m_shook{false};
  std::thread m_thread;
};

#endif  // DODORUZAVE_LIB_TLS_TEST_PEER_H_
