// The shared pool of server connections.
#ifndef DODORUZAVE_CLIENT_CONNECTION_POOL_H_
#define DODORUZAVE_CLIENT_CONNECTION_POOL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "client/connection.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

class Clock;
class SFSysInfo;

// Lends connections to the puller and the workers and takes them back,
// live ones in front so that they are reused before their keep-alive runs
// out. Owns its connections for its whole life; a popped connection is used
// by the task that popped it until it is pushed back, and must be pushed
// back before the pool goes. pop, push and ExpireAll may be called from any
// thread (m_mutex guards the queue and the reload counts); the clock is
// not owned and must outlive the pool.
class ConnectionPool {
 public:
  // `size` connections, each created closed; a size below 1 gives an empty
  // pool (every pop then gives none). nullptr clock: the real clock.
  ConnectionPool(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel, int size,
                 bool tls, Clock* clock = nullptr, const TlsTrustInfo& trust = TlsTrustInfo());
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A pool for the configured proxy, tunnel and TLS settings (with the
  // configuration's TLS trust) (TLS is never
  // used with protocol 3). `proto_version` is 3 or 4. The pool should hold
  // one connection per task that uses one: the workers and the puller.
  static std::unique_ptr<ConnectionPool> FromConfig(const SFSysInfo& info, int proto_version,
                                                    int size, Clock* clock = nullptr);

  // The front connection, or nullptr when all are lent out. A connection
  // last lent out before the latest ExpireAll comes closed and expired.
  Connection* pop() EXCLUDES(m_mutex);
  // Takes `conn` back: in front while its keep-alive holds, at the back
  // when it has expired or was closed. nullptr is ignored.
  void push(Connection* conn) EXCLUDES(m_mutex);
  // How many connections are in the pool now.
  int size() EXCLUDES(m_mutex);

  // The server address has just been read again. Every connection opened
  // before, in the pool or lent out, may lead to the old server, which
  // renews its keep-alive with every request: each is closed before it is
  // lent out next, so the next request of every task connects to the
  // address configured now.
  //
  // The pool counts reloads instead of each connection remembering where
  // it went: the task that holds a connection opens it to the address it
  // reads itself, and a count taken when the connection is lent out, before
  // that read, cannot miss a reload that lands between the read and the
  // open. A reload that changed nothing costs one reconnect per connection.
  void ExpireAll() EXCLUDES(m_mutex);

 private:
  std::vector<std::unique_ptr<Connection>> m_all;  // every connection, lent out or not
  Mutex m_mutex;
  std::deque<Connection*> m_queue GUARDED_BY(m_mutex);  // those in the pool now
  uint64_t m_reloads GUARDED_BY(m_mutex) = 0;           // ExpireAll calls so far
  // For each connection, m_reloads when it was last lent out (0 before its
  // first time).
  std::map<const Connection*, uint64_t> m_lent_at_reload GUARDED_BY(m_mutex);
};

#endif  // DODORUZAVE_CLIENT_CONNECTION_POOL_H_
