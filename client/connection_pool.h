// The shared pool of server connections.
#ifndef DODORUZAVE_CLIENT_CONNECTION_POOL_H_
#define DODORUZAVE_CLIENT_CONNECTION_POOL_H_

#include <deque>
#include <memory>
#include <mutex>

#include "client/connection.h"

class Clock;
class SFSysInfo;

// Lends connections to the puller and the workers and takes them back,
// live ones in front so that they are reused before their keep-alive runs
// out. Owns the connections it holds; a popped connection belongs to the
// task that popped it until it is pushed back. pop and push may be called
// from any thread (m_mutex guards the queue); the clock is not owned and
// must outlive the pool.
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

  // The front connection, or nullptr when all are lent out.
  Connection* pop();
  // Takes `conn` back: in front while its keep-alive holds, at the back
  // when it has expired or was closed. nullptr is ignored.
  void push(Connection* conn);
  // How many connections are in the pool now.
  int size();

 private:
  std::deque<Connection*> m_queue;  // owned
  std::mutex m_mutex;
};

#endif  // DODORUZAVE_CLIENT_CONNECTION_POOL_H_
