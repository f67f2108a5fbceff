/*
 * Implements the relay-tunnel channels. The four public classes differ only in the arguments they
 * give the protected constructor: whether the relay is reached through a proxy, and whether data
 * stays inside the relay's TLS session. Open resets the channel and calls Connect, which dials the
 * relay, runs SSLChannel's TLS setup against it and sends the handshake naming the target. On
 * failure Open removes both the TLS state and the socket. On success it empties both buffers.
 */
#include "velmtunnelclient/tunnel_channel.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/socket.h"
#include "lib/proxy_channel.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"
#include "velmtunnelclient/velm_tunnel_io.h"

namespace {

constexpr const char* kTag = "channel_debug";

}  // namespace

TunnelChannel::TunnelChannel(const TunnelInfo& tunnel, TlsTrustInfo trust, size_t cap)
    : TunnelChannel(tunnel, nullptr, false, std::move(trust), cap) {}

// The proxy settings are copied when given, so the caller's ProxyInfo need not outlive the
// channel. Only m_via_proxy, not the copy's contents, decides the dial path.
TunnelChannel::TunnelChannel(const TunnelInfo& tunnel, const ProxyInfo* proxy, bool tlsData,
                             TlsTrustInfo trust, size_t cap)
    : SSLChannel(cap, std::move(trust)),
      m_tunnel(tunnel),
      m_proxy(proxy != nullptr ? *proxy : ProxyInfo()),
      m_via_proxy(proxy != nullptr),
      m_tls_after(tlsData) {}

TunnelChannel::~TunnelChannel() {
  SSLChannel::Close();
}

int TunnelChannel::Open(const char* host, int port, bool isSSL) {
  // Closing first means a reopened channel never keeps the previous socket or TLS session.
  Close();
  // A null host or negative port goes to Channel::Open unchanged, and no relay is contacted.
  if (host == nullptr || port < 0) {
    return Channel::Open(host, port, isSSL);
  }
  const int rc = Connect(host, port, isSSL);
  if (rc < 0) {
    // The TLS state is ended before the socket is closed, so a failed attempt leaves neither
    // behind.
    EndTls(false);
    Close();
    return rc;
  }
  // Bytes buffered during the relay exchange must not reach the caller's first read or write.
  ClearRead();
  ClearWrite();
  return 0;
}

int TunnelChannel::Connect(const char* host, int port, bool isSSL) {
  const char* relay = m_tunnel.tunnel_ip.c_str();
  const int relay_port = m_tunnel.tunnel_port;
  int rc;
  if (m_via_proxy) {
    int fd = -1;
    rc = ProxyDial(m_proxy, relay, relay_port, m_open_timeout, flag, &fd);
    if (rc < 0) {
      return rc;
    }
    // If the descriptor from ProxyDial is not adopted, it is still ours and is closed here.
    rc = Channel::Open(fd, isSSL, true);
    if (rc < 0) {
      SockClose(fd);
      return rc;
    }
  } else {
    rc = Channel::Open(relay, relay_port, isSSL);
    if (rc < 0) {
      // ERR_INT is a cancel, so it is returned without an error log.
      if (rc != ERR_INT) {
        Logger::LogMsg(Logger::L_ERR, kTag,
                       "[ERROR] channel(%d): Connect failed: the relay %s:%d cannot be reached\n",
                       __LINE__, relay, relay_port);
      }
      return rc;
    }
  }
  // TLS is always spoken to the relay, whatever isSSL says. ConnectTls runs only after InitTls
  // succeeded.
  rc = InitTls();
  if (rc == 0) {
    rc = ConnectTls(relay, relay_port);
  }
  if (rc < 0) {
    return rc;
  }
  // m_timeout_ms is split into seconds and microseconds. For example, 2500 ms becomes 2 s and
  // 500000 us.
  const int status = VELMTunnelClientHandshake(ssl(), host, port, m_timeout_ms / 1000,
                                               (m_timeout_ms % 1000) * 1000, channel_timeout, flag);
  if (status == VELMTUNNEL_CANCELLED) {
    return ERR_INT;
  }
  if (status != VELMTUNNEL_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel(%d): VELMTunnelClientHandshake: failed, code: %d (relay "
                   "%s:%d, target %s:%d)\n",
                   __LINE__, status, relay, relay_port, host, port);
    return ERR_IO;
  }
  // Only the SSL variants send the upgrade request. SetTlsData then keeps their data inside the
  // relay session.
  if (m_tls_after) {
    rc = WriteUpgradeRequest();
    if (rc < 0) {
      return rc;
    }
  }
  SetTlsData(m_tls_after);
  return 0;
}

TunnelSSLChannel::TunnelSSLChannel(const TunnelInfo& tunnel, TlsTrustInfo trust, size_t cap)
    : TunnelChannel(tunnel, nullptr, true, std::move(trust), cap) {}

ProxyTunnelChannel::ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                       TlsTrustInfo trust, size_t cap)
    : TunnelChannel(tunnel, &proxy, false, std::move(trust), cap) {}

ProxyTunnelSSLChannel::ProxyTunnelSSLChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                             TlsTrustInfo trust, size_t cap)
    : TunnelChannel(tunnel, &proxy, true, std::move(trust), cap) {}
