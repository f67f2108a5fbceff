/*
 * Turns the configuration into proxy, tunnel and TLS trust settings, chooses the connection mode
 * they call for, and builds a connection whose channel is of that kind. A connection then tracks
 * the keep-alive the server grants: Update after each response stamps or clears it, Expired tells
 * before the next request whether the channel must be reopened, and Reset closes it after a
 * failure. Time comes from an injected clock, so tests can move it.
 */
#include "client/connection.h"

#include "client/clock.h"
#include "client/sys_info.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "velmtunnelclient/channel_factory.h"

namespace {

constexpr const char* kTag = "client_task_mgr_debug";

// A port outside 0 to 65535 becomes 0 instead of wrapping: a plain cast would turn 70000 into
// 4464, another real port.
uint16_t PortOf(int port) {
  return port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

ProxyInfo ProxyInfoFromConfig(const SFSysInfo& info) {
  ProxyInfo p;
  p.use_proxy = info.IsUseProxy();
  p.use_sys_proxy = info.IsUseSysProxy();
  p.proxy_ip = ToUTF8(info.ProxySrvIPGet());
  p.proxy_port = PortOf(info.ProxySrvPortGet());
  p.user_name = ToUTF8(info.ProxyUsrNameGet());
  p.password = ToUTF8(info.ProxyUsrPasswordGet());
  p.host = ToUTF8(info.ProxyHostGet());
  p.domain = ToUTF8(info.ProxyDomainGet());
  // Only a warning: ChooseConnectionMode then treats the proxy as off.
  if (p.use_proxy && p.proxy_ip.empty() && !p.use_sys_proxy) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] client-task-mgr(%d): User specified an empty proxy address? Is it "
                   "possible??\n",
                   __LINE__);
  }
  return p;
}

TunnelInfo TunnelInfoFromConfig(const SFSysInfo& info) {
  TunnelInfo t;
  t.use_tunnel = info.IsUseTunnel();
  t.tunnel_ip = ToUTF8(info.TunnelSrvIPGet());
  t.tunnel_port = PortOf(info.TunnelSrvPortGet());
  return t;
}

ConnectionMode ChooseConnectionMode(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
  // An enabled proxy without an address counts as none, even with the system proxy on: with a
  // tunnel as well, the mode is CONNECTION_TUNNEL.
  const bool use_proxy = proxy.use_proxy && !proxy.proxy_ip.empty();
  if (use_proxy && tunnel.use_tunnel) {
    Logger::LogMsg(
        Logger::L_DEBUG, kTag,
        "[DEBUG] client-task-mgr(%d): TaskManager: Create proxy tunnel connection pool\n",
        __LINE__);
    return CONNECTION_PROXY_TUNNEL;
  }
  if (use_proxy) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] client-task-mgr(%d): TaskManager: Create proxy connection pool\n",
                   __LINE__);
    return CONNECTION_PROXY;
  }
  if (tunnel.use_tunnel) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] client-task-mgr(%d): TaskManager: Create tunnel connection pool\n",
                   __LINE__);
    return CONNECTION_TUNNEL;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] client-task-mgr(%d): TaskManager: Create normal connection pool\n",
                 __LINE__);
  return CONNECTION_NORMAL;
}

TlsTrustInfo TlsTrustInfoFromConfig(const SFSysInfo& info) {
  TlsTrustInfo t;
  t.ca_file = ToUTF8(info.TLSCAFileGet());
  t.fingerprint = ToUTF8(info.TLSFingerprintGet());
  // The store of peers seen first lies in the database location.
  t.known_peers = ToUTF8(info.DBLocGet()) + "/tls-known-peers";
  return t;
}

std::unique_ptr<Channel> CreateChannelByConnectionType(ConnectionMode mode, const ProxyInfo& proxy,
                                                       const TunnelInfo& tunnel, bool tls,
                                                       const TlsTrustInfo& trust) {
  return NewChannelForMode(mode, proxy, tunnel, tls, trust);
}

Connection::Connection(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel,
                       bool tls, Clock* clock, const TlsTrustInfo& trust)
    : channel(CreateChannelByConnectionType(mode, proxy, tunnel, tls, trust)),
      m_clock(clock != nullptr ? clock : Clock::System()) {}

Connection::~Connection() = default;

void Connection::Update(uint32_t alive_sec) {
  alive_value = alive_sec;
  if (alive_sec != 0) {
    // The clock's seconds are cut to 32 bits, the same width Expired subtracts in.
    last_access = static_cast<uint32_t>(m_clock->Now());
    return;
  }
  last_access = 0;
  if (channel) {
    channel->Close();
  }
}

bool Connection::Expired() const {
  if (alive_value == 0) {
    return true;
  }
  // Unsigned arithmetic: with alive_value 30 and last_access 1000, a clock reading of 1030 gives
  // 30, still alive, and 1031 is expired. A clock set back below last_access wraps to a huge
  // difference, so the connection counts as expired.
  const uint32_t elapsed = static_cast<uint32_t>(m_clock->Now()) - last_access;
  return elapsed > alive_value;
}

// Leaves the same state as Update(0): channel closed, both numbers 0.
void Connection::Reset() {
  if (channel) {
    channel->Close();
  }
  last_access = 0;
  alive_value = 0;
}
