// Choosing and making the channel for a way of reaching the server, and
// the connection test over any of them.
#ifndef DODORUZAVE_VELMTUNNELCLIENT_CHANNEL_FACTORY_H_
#define DODORUZAVE_VELMTUNNELCLIENT_CHANNEL_FACTORY_H_

#include <memory>
#include <string>

#include "lib/channel.h"
#include "lib/connection_settings.h"
#include "lib/tls_trust.h"

// The channel for a mode and TLS flag, new and closed, owned by the
// caller: Channel, SSLChannel, ProxyChannel, ProxySSLChannel,
// TunnelChannel, TunnelSSLChannel, ProxyTunnelChannel or
// ProxyTunnelSSLChannel, each with an 8192-byte ring. Never null.
std::unique_ptr<Channel> NewChannelForMode(ConnectionMode mode, const ProxyInfo& proxy,
                                           const TunnelInfo& tunnel, bool useSSL,
                                           const TlsTrustInfo& trust);

// The mode the settings ask for: a proxy counts only when it is enabled
// and has an address; the tunnel when it is enabled. Pure.
ConnectionMode ConnectionModeOf(const ProxyInfo& proxy, const TunnelInfo& tunnel);

// The channel for the settings (ConnectionModeOf, then NewChannelForMode),
// its class logged at debug level under "proto_client_debug".
std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy,
                                                       const TunnelInfo& tunnel, bool useSSL,
                                                       const TlsTrustInfo& trust = TlsTrustInfo());

// The connection test (ProtoTestConnection) through the channel the
// settings choose, to the server `ip`:`port`: 0 with the server's
// protocol version, serial and id, or the channel's or the exchange's code
// (logged under "proto_client_debug"). `fingerprint`, when not null,
// receives the SHA-256 fingerprint of the TLS peer's certificate.
int ProtoTestConnectionProxyTunnel(const char* ip, int port, const ProxyInfo& proxy,
                                   const TunnelInfo& tunnel, bool useSSL, int& version,
                                   std::wstring& serial, std::wstring& serverId,
                                   const TlsTrustInfo& trust = TlsTrustInfo(),
                                   std::string* fingerprint = nullptr);

#endif  // DODORUZAVE_VELMTUNNELCLIENT_CHANNEL_FACTORY_H_
