// The shared pool of server connections.
#ifndef DODORUZAVE_CLIENT_CONNECTION_POOL_H_
#define DODORUZAVE_CLIENT_CONNECTION_POOL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "client/connection.h"

class Clock;
class SFSysInfo;

// Lends connections to the puller and the workers and takes them back,
// live ones in front so that they are reused before their keep-alive runs
// out. Owns its connections for its whole life; a popped connection is used
// by the task that popped it until it is pushed back, and must be pushed
// back before the pool goes. pop, push and ExpireAll may be called from any
// thread (m_mutex guards the queue and the reload count); the clock is not
// owned and must outlive the pool.
class ConnectionPool {
 public:
  // `size` connections, each created closed; a size below 1 gives an empty
  // pool (every pop then gives none). nullptr clock: the real clock.
  ConnectionPool(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel, int size,
                 bool tls, Clock* clock = nullptr);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A pool for the configured proxy, tunnel and TLS settings (TLS is never
  // used with protocol 3). `proto_version` is 3 or 4. The pool should hold
  // one connection per task that uses one: the workers and the puller.
  static std::unique_ptr<ConnectionPool> FromConfig(const SFSysInfo& info, int proto_version,
                                                    int size, Clock* clock = nullptr);

  // The front connection, or nullptr when all are lent out. A connection
  // last lent out before the latest ExpireAll comes closed and expired.
  Connection* pop();
  // Takes `conn` back: in front while its keep-alive holds, at the back
  // when it has expired or was closed. nullptr is ignored.
  void push(Connection* conn);
  // How many connections are in the pool now.
  int size();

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
  void ExpireAll();

 private:
  std::vector<std::unique_ptr<Connection>> m_all;  // every connection, lent out or not
  std::deque<Connection*> m_queue;                 // those in the pool now
  uint64_t m_reloads = 0;                          // ExpireAll calls so far
  std::mutex m_mutex;
};

#endif  // DODORUZAVE_CLIENT_CONNECTION_POOL_H_
