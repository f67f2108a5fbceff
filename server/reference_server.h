// The listening side of the reference server.
#ifndef DODORUZAVE_SERVER_REFERENCE_SERVER_H_
#define DODORUZAVE_SERVER_REFERENCE_SERVER_H_

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/tls_context.h"
#include "server/server_connection.h"
#include "server/server_options.h"
#include "server/server_store.h"
#include "server/user_table.h"

class ContentOps;

// Owns the store, the users, the listening socket, the accept thread and one thread
// per connection (at most options.max_connections; a connection beyond
// that is accepted and closed at once). Start and Stop are called by one
// controlling thread; Stop (also run by the destructor) makes every
// connection give up within about a second and joins all threads.
class ReferenceServer {
 public:
  // `ops` is borrowed and must outlive the server.
  ReferenceServer(const ServerOptions& options, ContentOps* ops);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Opens the store under options.root and listens. 0, or a negative code
  // with a sentence for the user in `*error`.
  int Start(std::string* error);
  void Stop() EXCLUDES(m_workers_mutex);

  // The port listened on (the one picked when options.listen_port is 0).
  int port() const { return m_port; }
  ServerStore& store() { return m_store; }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop() EXCLUDES(m_workers_mutex);
  // The TLS context for clients that ask for TLS: the configured pair, or
  // the one under the root, made at the first start. 0, or a code with the
  // reason in `*error`.
  int PrepareTls(std::string* error);
  // Joins and drops the finished connection threads (`all`: every one).
  void Reap(bool all) REQUIRES(m_workers_mutex);

  ServerOptions m_options;
  ServerStore m_store;
  UserTable m_users;
  ServerShared m_shared;
  SslCtxPtr m_tls_ctx;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_stop = 0;  // the channels' cancel flag; written atomically
  std::thread m_accept;
  Mutex m_workers_mutex;
  std::list<std::unique_ptr<Worker>> m_workers GUARDED_BY(m_workers_mutex);
};

#endif  // DODORUZAVE_SERVER_REFERENCE_SERVER_H_
