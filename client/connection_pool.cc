/*
 * Keeps a fixed set of connections made at construction and lends them out through a mutex-guarded
 * queue. push orders returned connections by keep-alive. ExpireAll only bumps a counter, and pop
 * compares it with the count recorded when each connection was last lent, resetting stale ones
 * outside the lock.
 */
#include "client/connection_pool.h"

#include "client/sys_info.h"

ConnectionPool::ConnectionPool(ConnectionMode mode, const ProxyInfo& proxy,
                               const TunnelInfo& tunnel, int size, bool tls, Clock* clock,
                               const TlsTrustInfo& trust) {
  for (int i = 0; i < size; ++i) {
    m_all.push_back(std::make_unique<Connection>(mode, proxy, tunnel, tls, clock, trust));
    m_queue.push_back(m_all.back().get());
    // Seeded with 0, equal to the initial reload count, so a connection's first pop resets
    // nothing.
    m_lent_at_reload[m_all.back().get()] = 0;
  }
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<ConnectionPool> ConnectionPool::FromConfig(const SFSysInfo& info, int proto_version,
                                                           int size, Clock* clock) {
  const ProxyInfo proxy = ProxyInfoFromConfig(info);
  const TunnelInfo tunnel = TunnelInfoFromConfig(info);
  // Protocol 3 never gets TLS, whatever UseSSL says.
  const bool tls = proto_version != 3 && info.IsUseSSL();
  const ConnectionMode mode = ChooseConnectionMode(proxy, tunnel);
  return std::unique_ptr<ConnectionPool>(
      new ConnectionPool(mode, proxy, tunnel, size, tls, clock, TlsTrustInfoFromConfig(info)));
}

Connection* ConnectionPool::pop() {
  Connection* c = nullptr;
  bool before_reload = false;
  {
    MutexLock hold(&m_mutex);
    if (m_queue.empty()) {
      return nullptr;
    }
    c = m_queue.front();
    m_queue.pop_front();
    uint64_t& lent_at = m_lent_at_reload[c];
    // For example, a connection lent at count 0, followed by one ExpireAll that makes the count 1,
    // is reset by this pop, which records 1, so the next pop leaves it alone.
    before_reload = lent_at != m_reloads;
    lent_at = m_reloads;
  }
  // Outside the lock: the connection is ours now, and a close may flush.
  if (before_reload) {
    c->Reset();
  }
  return c;
}

void ConnectionPool::push(Connection* conn) {
  if (conn == nullptr) {
    return;
  }
  MutexLock hold(&m_mutex);
  if (conn->Expired()) {
    m_queue.push_back(conn);
  } else {
    m_queue.push_front(conn);
  }
}

int ConnectionPool::size() {
  MutexLock hold(&m_mutex);
  return static_cast<int>(m_queue.size());
}

void ConnectionPool::ExpireAll() {
  MutexLock hold(&m_mutex);
  ++m_reloads;
}
