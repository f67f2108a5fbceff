/*
 * Implements the relay. It parses options, runs a TLS listener whose accept thread starts one
 * worker thread per client, and serves each tunnel. A worker does a non-blocking TLS handshake,
 * reads the upgrade request line by line and checks its token against the host and port it names.
 * It then connects to the target, answers with a status line and X-Target-Status, and pipes bytes
 * either inside the TLS session or on the raw socket. Every wait is cut into kSliceMs steps that
 * recheck the shared m_stop. Workers mark themselves done, and the accept loop reaps them under
 * m_mutex.
 */
#include "tools/relay.h"

#include <chrono>
#include <cstring>

#include "lib/base/command_line.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/socket.h"
#include "lib/ssl_channel.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"
#include "velmtunnelclient/velm_tunnel_io.h"

namespace {

constexpr const char* kTag = "relay_debug";
constexpr int kSliceMs = 200;
constexpr unsigned kHandshakeSec = 20;

// Only 1 to 5 decimal digits are accepted, so stoi cannot throw. For example, "70000" parses and
// then fails the range test, while "0" passes. --idle and --max-connections reuse this check,
// which caps them at 65535.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(text);
  return *port <= 65535;
}

// One session's side of a tunnel: TLS or the plain socket.
class ClientSide {
 public:
  ClientSide(SSL* ssl, int fd, const int* stop) : m_ssl(ssl), m_fd(fd), m_stop(stop) {}
  void UseTls(bool on) { m_tls = on; }
  // OpenSSL may already hold decrypted bytes read off the socket, which a poll on the fd would not
  // report. For that reason the pipe loop checks this before polling.
  bool Pending() const { return m_tls && SSL_pending(m_ssl) > 0; }
  // A count, 0 when nothing came after all, or -1 at the end.
  long Read(char* buf, size_t len) {
    if (!m_tls) {
      const long n = SockRecv(m_fd, buf, len);
      // ERR_TIMEOUT means the non-blocking socket has nothing yet, so it maps to 0. A 0 from recv
      // (peer closed) and any other error map to -1.
      return n == ERR_TIMEOUT ? 0 : (n <= 0 ? -1 : n);
    }
    const int n = SSL_read(m_ssl, buf, static_cast<int>(len));
    if (n > 0) {
      return n;
    }
    const int err = SSL_get_error(m_ssl, n);
    // WANT_READ and WANT_WRITE mean no whole record is ready yet, so they give 0. Any other error,
    // a clean close included, gives -1.
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  bool Write(const char* buf, size_t len) {
    if (m_tls) {
      return VELMTunnelNonBlockingWrite(m_ssl, buf, static_cast<int>(len), 1, 0, 60, m_stop) == 0;
    }
    return SendAll(m_fd, buf, len, m_stop);
  }
  // Loops until every byte is sent, waiting up to kSliceMs for writability whenever a send reports
  // ERR_TIMEOUT. It gives up when stop is set, after 60 seconds in total, or on any other send
  // error.
  static bool SendAll(int fd, const char* buf, size_t len, const int* stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (len > 0) {
      if (__atomic_load_n(stop, __ATOMIC_RELAXED) != 0 ||
          std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      const long n = SockSend(fd, buf, len);
      if (n > 0) {
        buf += n;
        len -= static_cast<size_t>(n);
      } else if (n == ERR_TIMEOUT) {
        SockPoll(fd, true, kSliceMs);
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  SSL* m_ssl;
  int m_fd;
  const int* m_stop;
  bool m_tls = false;
};

// A non-blocking connection to the target: 0, -402 refused, -403 timed
// out.
int ConnectTarget(const std::string& host, int port, const int* stop, int* out) {
  int fd = -1;
  if (SockCreate(&fd) != 0 || SockSetNonBlock(fd) != 0) {
    SockClose(fd);
    return -VELMTUNNEL_ERR_CONN_FAILED;
  }
  int rc = SockConnectStart(fd, host.c_str(), port);
  // SockConnectStart returns 1 while the connection is in progress. The socket is polled for
  // writability in kSliceMs slices, at most 50 with the 200 ms slice. Its pending error then
  // settles rc to 0 or -1.
  for (int waited = 0; rc == 1 && waited < 10000; waited += kSliceMs) {
    if (__atomic_load_n(stop, __ATOMIC_RELAXED) != 0) {
      break;
    }
    if (SockPoll(fd, true, kSliceMs) > 0) {
      int pending = 0;
      rc = SockGetError(fd, &pending) == 0 && pending == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    SockClose(fd);
    // An rc still at 1 means the slices ran out or stop was set, which is reported as a timeout;
    // any other failure is reported as refused.
    return rc == 1 ? -VELMTUNNEL_ERR_CONN_TIMEOUT : -VELMTUNNEL_ERR_CONN_FAILED;
  }
  *out = fd;
  return 0;
}

}  // namespace

const char* RelayUsage() {
  return "usage: dodoruzave-relay (--tls-dir DIR | --tls-cert FILE --tls-key FILE) [options]\n"
         "\n"
         "  --listen IP:PORT         where to listen (default 127.0.0.1:6691; port 0 picks\n"
         "                           a free one, printed as 'listening on IP:PORT')\n"
         "  --tls-dir DIR            keep a self-signed pair in DIR (relay.crt, relay.key),\n"
         "                           made at the first start\n"
         "  --tls-cert FILE, --tls-key FILE  a PEM certificate and key instead\n"
         "  --idle SECONDS           end a tunnel idle this long (default 600)\n"
         "  --max-connections N      tunnels served at once (default 64)\n"
         "  --help                   this text\n"
         "  --version                the version\n"
         "\n"
         "SIGINT and SIGTERM stop it.\n";
}

// ClassifyArg decides each argument's kind. --help or --version returns at once, so nothing after
// it is checked, not even the TLS rule.
int ParseRelayOptions(int argc, const char* const* argv, RelayOptions* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    switch (ClassifyArg(argv[i])) {
      case ArgKind::kHelp:
        out->help = true;
        return 0;
      case ArgKind::kVersion:
        out->version = true;
        return 0;
      case ArgKind::kOption:
        break;
      case ArgKind::kEndOfOptions:
      case ArgKind::kOperand:
        *error = "unexpected argument '" + opt + "'";
        return ERR_INVAL;
    }
    // Every option takes a value.
    if (opt != "--listen" && opt != "--tls-dir" && opt != "--tls-cert" && opt != "--tls-key" &&
        opt != "--idle" && opt != "--max-connections") {
      *error = UnknownOption(opt);
      return ERR_INVAL;
    }
    if (i + 1 >= argc) {
      *error = "missing value for " + opt;
      return ERR_INVAL;
    }
    const std::string val = argv[++i];
    // An empty value is a bad value for every option.
    bool ok = !val.empty();
    int n = 0;
    if (opt == "--listen") {
      const size_t colon = val.rfind(':');
      ok = colon != std::string::npos && colon > 0 && ParsePort(val.substr(colon + 1), &n);
      if (ok) {
        out->listen_ip = val.substr(0, colon);
        out->listen_port = n;
      }
    } else if (opt == "--tls-dir") {
      out->tls_dir = val;
    } else if (opt == "--tls-cert") {
      out->tls_cert = val;
    } else if (opt == "--tls-key") {
      out->tls_key = val;
    } else if (opt == "--idle") {
      ok = ParsePort(val, &n) && n > 0;
      out->idle_sec = static_cast<uint32_t>(n);
    } else if (opt == "--max-connections") {
      ok = ParsePort(val, &n) && n > 0;
      out->max_connections = n;
    } else {
      *error = UnknownOption(opt);
      return ERR_INVAL;
    }
    if (!ok) {
      *error = "bad value for " + opt + ": '" + val + "'";
      return ERR_INVAL;
    }
  }
  // The cert and key must be given together, and exactly one of --tls-dir or that pair must be
  // given. With nothing given, the dir and the cert are both empty, so the second test fails.
  if (out->tls_cert.empty() != out->tls_key.empty() ||
      out->tls_dir.empty() == out->tls_cert.empty()) {
    *error = "give either --tls-dir or both --tls-cert and --tls-key";
    return ERR_INVAL;
  }
  return 0;
}

Relay::Relay(const RelayOptions& options) : m_options(options) {}

Relay::~Relay() {
  Stop();
}

int Relay::Start(std::string* error) {
  std::string cert = m_options.tls_cert;
  std::string key = m_options.tls_key;
  // Without a given pair, the pair in tls_dir is used. It is made self-signed, with the listen IP,
  // only when either file is missing.
  if (cert.empty()) {
    cert = m_options.tls_dir + "/relay.crt";
    key = m_options.tls_dir + "/relay.key";
    if (!IsFileExist(FromUTF8(cert)) || !IsFileExist(FromUTF8(key))) {
      FSMKDir(FromUTF8(m_options.tls_dir), false);
      const int rc = TlsMakeSelfSigned(cert, key, "dodoruzave-relay", m_options.listen_ip, error);
      if (rc < 0) {
        return rc;
      }
    }
  }
  m_ctx = TlsServerContext(cert, key, error);
  if (!m_ctx) {
    return ERR_INVAL;
  }
  int err = 0;
  // m_port receives the port actually bound, so a listen port of 0 reports the chosen one.
  if (SockListen(m_options.listen_ip.c_str(), m_options.listen_port, 64, &m_listen_fd, &m_port,
                 &err) < 0) {
    *error = "cannot listen on " + m_options.listen_ip + ":" +
             std::to_string(m_options.listen_port) + ": " + strerror(err);
    return ERR_IO;
  }
  m_accept = std::thread(&Relay::AcceptLoop, this);
  return 0;
}

void Relay::Stop() {
  // Set first: the accept loop sees it within its 500 ms accept wait, and workers see it within
  // their slices. The accept thread is joined before Reap(true), so no worker can be added after
  // the reap.
  __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
  if (m_accept.joinable()) {
    m_accept.join();
  }
  MutexLock lock(&m_mutex);
  Reap(true);
  SockClose(m_listen_fd);
  m_listen_fd = -1;
}

void Relay::Reap(bool all) {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    // all=true joins every worker and blocks until each returns. Otherwise only threads that set
    // done are joined, and done is their last step, so those joins return promptly.
    if (all || (*it)->done.load()) {
      (*it)->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

void Relay::AcceptLoop() {
  while (__atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) == 0) {
    int fd = -1;
    // The 500 ms wait makes the loop recheck the stop flag. Finished workers are reaped on every
    // pass, including timeouts.
    const int rc = SockAccept(m_listen_fd, 500, &fd);
    MutexLock lock(&m_mutex);
    Reap(false);
    if (rc != 0) {
      continue;
    }
    // Over the cap, the new connection is closed at once with no answer.
    if (m_workers.size() >= static_cast<size_t>(m_options.max_connections)) {
      SockClose(fd);
      continue;
    }
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    // `w` stays valid for the thread because a Worker is only erased from the list after its
    // thread is joined.
    w->thread = std::thread([this, fd, w] {
      Serve(fd);
      SockClose(fd);
      w->done.store(true);
    });
    m_workers.push_back(std::move(worker));
  }
}

void Relay::Serve(int fd) {
  const int* stop = &m_stop;
  if (SockSetNonBlock(fd) != 0) {
    return;
  }
  SslPtr ssl = TlsNewSession(m_ctx.get(), fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSec);
  bool shook = false;
  // The handshake is retried on WANT_READ or WANT_WRITE, polling for the direction asked, for at
  // most kHandshakeSec in total. A null session skips the loop and is logged as a failed
  // handshake.
  while (ssl && !shook && std::chrono::steady_clock::now() < deadline &&
         __atomic_load_n(stop, __ATOMIC_RELAXED) == 0) {
    const int r = SSL_accept(ssl.get());
    const int e = SSL_get_error(ssl.get(), r);
    shook = r == 1;
    if (!shook && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      break;
    }
    if (!shook) {
      SockPoll(fd, e == SSL_ERROR_WANT_WRITE, kSliceMs);
    }
  }
  if (!shook) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] relay(%d): TLS handshake failed: %s\n", __LINE__,
                   TlsErrors().c_str());
    return;
  }
  VelmTunnelRequest req;
  char line[kVelmLineBufferSize];
  bool ended = false;
  // Reads at most 100 lines until req.Line reports the end. A request that has not ended by then
  // is refused below.
  for (int i = 0; i < 100 && !ended; ++i) {
    const int n =
        RecvlineWithTimeout(ssl.get(), line, sizeof(line), 0, kSliceMs * 1000, kHandshakeSec, stop);
    if (n <= 0) {
      return;
    }
    ended = req.Line(line, static_cast<size_t>(n));
  }
  // Builds the status line with the upgrade headers and the given code as X-Target-Status. It
  // returns false when the write fails.
  auto answer = [&](const char* status_line, int status) {
    const std::string text =
        std::string(status_line) +
        "\r\nUpgrade: VelmoraTunnel\r\nConnection: Upgrade\r\nX-Target-Status: " +
        std::to_string(status) + "\r\n\r\n";
    return VELMTunnelNonBlockingWrite(ssl.get(), text.data(), static_cast<int>(text.size()), 0,
                                      kSliceMs * 1000, kHandshakeSec, stop) == 0;
  };
  if (!ended || !req.Complete() || !VELMTunnelTokenMatches(req.token(), req.host(), req.port())) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] relay(%d): refused a request for '%s:%d'\n",
                   __LINE__, req.host().c_str(), req.port());
    answer("HTTP/1.1 403 Forbidden", VELMTUNNEL_ERR_BAD_TARGET);
    return;
  }
  int target = -1;
  const int connected = ConnectTarget(req.host(), req.port(), stop, &target);
  if (connected < 0) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] relay(%d): cannot reach %s:%d\n", __LINE__,
                   req.host().c_str(), req.port());
    // ConnectTarget's code is negative, so it is sent as a positive number; for example, a refused
    // connection gives X-Target-Status 402.
    answer("HTTP/1.1 502 Bad Gateway", -connected);
    return;
  }
  if (!answer("HTTP/1.1 101 Switching Protocols", VELMTUNNEL_OK)) {
    SockClose(target);
    return;
  }
  // The first raw bytes choose the pipe; a difference from the upgrade
  // request decides as soon as it shows.
  ClientSide client(ssl.get(), fd, stop);
  bool tls = false;
  // Peeks up to 8 bytes without consuming them, for up to 20 s in 50 ms steps. While the bytes so
  // far match the start of kUpgradeRequest, including 0 bytes on ERR_TIMEOUT, the wait goes on. A
  // mismatch, a close or a timeout leaves the pipe plain, and a full 8-byte match consumes them
  // and selects TLS.
  for (int waited = 0; waited < 20000 && __atomic_load_n(stop, __ATOMIC_RELAXED) == 0;) {
    unsigned char head[8];
    const long n = SockPeek(fd, head, sizeof(head));
    if (n == 0 || (n < 0 && n != ERR_TIMEOUT)) {
      break;  // gone
    }
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (memcmp(head, SSLChannel::kUpgradeRequest, got) != 0) {
      break;
    }
    if (got == sizeof(head)) {
      SockRecv(fd, head, sizeof(head));
      tls = true;
      break;
    }
    SockPoll(fd, false, 50);
    waited += 50;
  }
  client.UseTls(tls);
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] relay(%d): tunnel to %s:%d, %s\n", __LINE__,
                 req.host().c_str(), req.port(), tls ? "inside TLS" : "plain");
  char buf[16384];
  auto last = std::chrono::steady_clock::now();
  while (__atomic_load_n(stop, __ATOMIC_RELAXED) == 0 &&
         std::chrono::steady_clock::now() - last < std::chrono::seconds(m_options.idle_sec)) {
    // When bytes are already pending in OpenSSL, the poll is skipped so they are read without
    // waiting on the socket.
    bool from_client = client.Pending();
    bool from_target = false;
    if (!from_client && SockPollPair(fd, target, kSliceMs, &from_client, &from_target) < 0) {
      break;
    }
    bool gone = false;
    if (from_client) {
      const long n = client.Read(buf, sizeof(buf));
      // A client read of 0 (no whole record yet) is not an end; a failed forward to the target is.
      gone = n < 0 || (n > 0 && !ClientSide::SendAll(target, buf, static_cast<size_t>(n), stop));
      if (n > 0) {
        last = std::chrono::steady_clock::now();
      }
    }
    if (!gone && from_target) {
      const long n = SockRecv(target, buf, sizeof(buf));
      // A target read of 0 means the target closed; ERR_TIMEOUT only means nothing was there.
      gone = n == 0 || (n < 0 && n != ERR_TIMEOUT) ||
             (n > 0 && !client.Write(buf, static_cast<size_t>(n)));
      if (n > 0) {
        last = std::chrono::steady_clock::now();
      }
    }
    if (gone) {
      break;
    }
  }
  // A TLS shutdown is sent only in TLS mode. The client fd itself is closed by the worker thread
  // after Serve returns.
  if (tls) {
    SSL_shutdown(ssl.get());
  }
  SockClose(target);
}
