// Channels that reach the sync server through the relay tunnel: a TLS
// session with the relay (directly, or through an HTTP proxy's tunnel),
// the relay handshake naming the server, and then either plain bytes on
// the socket (TunnelChannel, ProxyTunnelChannel) or the upgrade request
// followed by the data inside the relay's TLS session (TunnelSSLChannel,
// ProxyTunnelSSLChannel). The relay (tools/relay) serves both.
#ifndef DODORUZAVE_VELMTUNNELCLIENT_TUNNEL_CHANNEL_H_
#define DODORUZAVE_VELMTUNNELCLIENT_TUNNEL_CHANNEL_H_

#include "lib/connection_settings.h"
#include "lib/ssl_channel.h"

// Owns copies of the relay (and proxy) settings, and, while open, the
// socket and the relay's TLS session, which is what the trust settings
// judge (keyed by the relay's address). Threads: as Channel.
//
// Open (host, port, isSSL): `host`:`port` is the sync server the relay is
// asked for. 0 only when the relay accepted (a 101 answer, and an
// X-Target-Status of 0 where sent); ERR_IO when it refused, closed, said
// nothing in time or could not be reached (logged once, with the relay's
// status); the proxy's and SSLChannel's codes otherwise (ERR_AUTH for a
// relay certificate that is not trusted, ERR_INT on cancel).
class TunnelChannel : public SSLChannel {
 public:
  TunnelChannel(const TunnelInfo& tunnel, TlsTrustInfo trust, size_t capacity = kDefaultCapacity);
  ~TunnelChannel() override;

  using SSLChannel::Open;
  int Open(const char* host, int port, bool isSSL) override;

 protected:
  // `proxy` null: the relay is reached directly. `tlsData`: the data
  // continues inside the relay's session after the upgrade request.
  TunnelChannel(const TunnelInfo& tunnel, const ProxyInfo* proxy, bool tlsData, TlsTrustInfo trust,
                size_t capacity);

 private:
  int Connect(const char* host, int port, bool isSSL);

  TunnelInfo m_tunnel;
  ProxyInfo m_proxy;
  bool m_via_proxy;
  bool m_tls_after;
};

class TunnelSSLChannel : public TunnelChannel {
 public:
  TunnelSSLChannel(const TunnelInfo& tunnel, TlsTrustInfo trust,
                   size_t capacity = kDefaultCapacity);
};

class ProxyTunnelChannel : public TunnelChannel {
 public:
  ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel, TlsTrustInfo trust,
                     size_t capacity = kDefaultCapacity);
};

class ProxyTunnelSSLChannel : public TunnelChannel {
 public:
  ProxyTunnelSSLChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel, TlsTrustInfo trust,
                        size_t capacity = kDefaultCapacity);
};

#endif  // DODORUZAVE_VELMTUNNELCLIENT_TUNNEL_CHANNEL_H_
