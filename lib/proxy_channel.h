// Channels that reach their peer through an HTTP proxy's CONNECT tunnel:
// plain, and with TLS to the sync server inside the tunnel.
#ifndef DODORUZAVE_LIB_PROXY_CHANNEL_H_
#define DODORUZAVE_LIB_PROXY_CHANNEL_H_

#include <cstdint>

#include "lib/channel.h"
#include "lib/connection_settings.h"
#include "lib/ssl_channel.h"

// Opens a tunnel through `proxy` to `host`:`port` within `timeoutSec`
// seconds, honouring `cancel`, and logs a failure once, at error level
// under "channel_debug", with the proxy's answer (never the password).
// 0 with `*fd` the connected socket (the caller owns it), ERR_IO (proxy
// unreachable, refused, silent), ERR_INT, ERR_SYS.
int ProxyDial(const ProxyInfo& proxy, const char* host, int port, uint32_t timeoutSec,
              const int* cancel, int* fd);

// A plain Channel whose socket is a proxy tunnel to the target. It owns
// the settings (a copy) and, once open, the tunnel's socket. Threads: as
// Channel.
class ProxyChannel : public Channel {
 public:
  explicit ProxyChannel(const ProxyInfo& proxy, size_t capacity = kDefaultCapacity);
  ~ProxyChannel() override;

  using Channel::Open;
  // The tunnel to `host`:`port` (a dotted address) through the proxy. A
  // null host or negative port: closed, 0. Otherwise 0, or ProxyDial's
  // code: a proxy that refuses or cannot be reached is an error here, not
  // at the first read.
  int Open(const char* host, int port, bool isSSL) override;

 private:
  ProxyInfo m_proxy;
};

// TLS to the sync server inside a proxy tunnel: the tunnel, the upgrade
// request (left out when `isSSL` is true: the peer is a relay that expects
// TLS at once), the handshake and the judgement of the certificate, keyed
// by `host`:`port`. Codes as SSLChannel and ProxyDial.
class ProxySSLChannel : public SSLChannel {
 public:
  ProxySSLChannel(const ProxyInfo& proxy, TlsTrustInfo trust, size_t capacity = kDefaultCapacity);
  ~ProxySSLChannel() override;

  using SSLChannel::Open;
  int Open(const char* host, int port, bool isSSL) override;

 protected:
  const ProxyInfo& proxy() const { return m_proxy; }

 private:
  ProxyInfo m_proxy;
};

#endif  // DODORUZAVE_LIB_PROXY_CHANNEL_H_
