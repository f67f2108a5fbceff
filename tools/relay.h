// dodoruzave-relay: serves the relay tunnel handshake and then pipes bytes
// between the client and the sync server it asked for.
#ifndef DODORUZAVE_TOOLS_RELAY_H_
#define DODORUZAVE_TOOLS_RELAY_H_

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/tls_context.h"

struct RelayOptions {
  std::string listen_ip = "127.0.0.1";
  int listen_port = 6691;  // 0 picks a free port
  std::string tls_dir;     // where a self-signed pair is made at first start
  std::string tls_cert;    // or a given pair
  std::string tls_key;
  uint32_t idle_sec = 600;  // a tunnel without a byte either way this long ends
  int max_connections = 64;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. 0, or ERR_INVAL with the reason in `*error`. --help and
// --version, where an option may stand, end the parse with 0 and their flag
// set; an option the relay does not know is refused before a value is
// looked for.
int ParseRelayOptions(int argc, const char* const* argv, RelayOptions* out, std::string* error);
const char* RelayUsage();

// Each client, on a thread of its own: a TLS handshake as the server; the
// upgrade request, whose token must open to the target it names (else
// "403" with X-Target-Status 401); a TCP connection to the target (else
// X-Target-Status 402, or 403 when it timed out); "101" with
// X-Target-Status 0. Then the client's first bytes choose the pipe: the
// 8-byte TLS upgrade request means the data continues inside this TLS
// session (the request itself is not passed on), anything else is piped
// as plain bytes on the socket, the TLS session left behind.
//
// Start and Stop are called by one controlling thread; Stop (also run by
// the destructor) ends every tunnel within about a second and joins.
class Relay {
 public:
  explicit Relay(const RelayOptions& options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // 0, or a code with a sentence for the user in `*error`.
  int Start(std::string* error);
  void Stop() EXCLUDES(m_mutex);
  int port() const { return m_port; }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop() EXCLUDES(m_mutex);
  void Serve(int fd);
  void Reap(bool all) REQUIRES(m_mutex);

  RelayOptions m_options;
  SslCtxPtr m_ctx;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_stop = 0;  // written atomically
  std::thread m_accept;
  Mutex m_mutex;
  std::list<std::unique_ptr<Worker>> m_workers GUARDED_BY(m_mutex);
};

#endif  // DODORUZAVE_TOOLS_RELAY_H_
