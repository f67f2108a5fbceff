#include "client/connection_pool.h"

#include "client/sys_info.h"

ConnectionPool::ConnectionPool(ConnectionMode mode, const ProxyInfo& proxy,
                               const TunnelInfo& tunnel, int size, bool tls, Clock* clock) {
  for (int i = 0; i < size; ++i) {
    m_queue.push_back(new Connection(mode, proxy, tunnel, tls, clock));
  }
}

ConnectionPool::~ConnectionPool() {
  for (Connection* c : m_queue) {
    delete c;
  }
}

std::unique_ptr<ConnectionPool> ConnectionPool::FromConfig(const SFSysInfo& info, int proto_version,
                                                           int size, Clock* clock) {
  const ProxyInfo proxy = ProxyInfoFromConfig(info);
  const TunnelInfo tunnel = TunnelInfoFromConfig(info);
  const bool tls = proto_version != 3 && info.IsUseSSL();
  const ConnectionMode mode = ChooseConnectionMode(proxy, tunnel);
  return std::unique_ptr<ConnectionPool>(new ConnectionPool(mode, proxy, tunnel, size, tls, clock));
}

Connection* ConnectionPool::pop() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_queue.empty()) {
    return nullptr;
  }
  Connection* c = m_queue.front();
  m_queue.pop_front();
  return c;
}

void ConnectionPool::push(Connection* conn) {
  if (conn == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> hold(m_mutex);
  if (conn->Expired()) {
    m_queue.push_back(conn);
  } else {
    m_queue.push_front(conn);
  }
}

int ConnectionPool::size() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return static_cast<int>(m_queue.size());
}
