/*
 * Chooses one of eight channel classes from the proxy and tunnel settings and whether TLS is
 * wanted, and runs a connection test through the chosen channel. ConnectionModeOf derives the
 * mode, ClassName names the class for the debug log, and NewChannelForMode builds it with the
 * default capacity. ProtoTestConnectionProxyTunnel opens the channel, can read the TLS peer
 * fingerprint, runs ProtoTestConnection, logs the failed step and closes the channel.
 */
#include "velmtunnelclient/channel_factory.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"
#include "lib/proxy_channel.h"
#include "lib/ssl_channel.h"
#include "velmtunnelclient/tunnel_channel.h"

namespace {

constexpr const char* kTag = "proto_client_debug";

// Names must match the classes NewChannelForMode builds for the same mode; a value outside the
// enum logs "Channel", as the builder falls back to Channel.
const char* ClassName(ConnectionMode mode, bool tls) {
  switch (mode) {
    case CONNECTION_NORMAL:
      return tls ? "SSLChannel" : "Channel";
    case CONNECTION_PROXY:
      return tls ? "ProxySSLChannel" : "ProxyChannel";
    case CONNECTION_TUNNEL:
      return tls ? "TunnelSSLChannel" : "TunnelChannel";
    case CONNECTION_PROXY_TUNNEL:
      return tls ? "ProxyTunnelSSLChannel" : "ProxyTunnelChannel";
  }
  return "Channel";
}

}  // namespace

std::unique_ptr<Channel> NewChannelForMode(ConnectionMode mode, const ProxyInfo& proxy,
                                           const TunnelInfo& tunnel, bool useSSL,
                                           const TlsTrustInfo& trust) {
  const size_t cap = Channel::kDefaultCapacity;
  switch (mode) {
    case CONNECTION_NORMAL:
      if (useSSL) {
        return std::make_unique<SSLChannel>(cap, trust);
      }
      return std::make_unique<Channel>(cap);
    case CONNECTION_PROXY:
      if (useSSL) {
        return std::make_unique<ProxySSLChannel>(proxy, trust, cap);
      }
      return std::make_unique<ProxyChannel>(proxy, cap);
    case CONNECTION_TUNNEL:
      if (useSSL) {
        return std::make_unique<TunnelSSLChannel>(tunnel, trust, cap);
      }
      return std::make_unique<TunnelChannel>(tunnel, trust, cap);
    case CONNECTION_PROXY_TUNNEL:
      if (useSSL) {
        return std::make_unique<ProxyTunnelSSLChannel>(proxy, tunnel, trust, cap);
      }
      return std::make_unique<ProxyTunnelChannel>(proxy, tunnel, trust, cap);
  }
  // A mode outside the enum falls back to a plain Channel.
  return std::make_unique<Channel>(cap);
}

ConnectionMode ConnectionModeOf(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
  // A proxy counts only when it is enabled and has an IP. For example, use_proxy with an empty
  // proxy_ip and use_tunnel set gives CONNECTION_TUNNEL.
  const bool use_proxy = proxy.use_proxy && !proxy.proxy_ip.empty();
  if (use_proxy) {
    return tunnel.use_tunnel ? CONNECTION_PROXY_TUNNEL : CONNECTION_PROXY;
  }
  return tunnel.use_tunnel ? CONNECTION_TUNNEL : CONNECTION_NORMAL;
}

std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy,
                                                       const TunnelInfo& tunnel, bool useSSL,
                                                       const TlsTrustInfo& trust) {
  const ConnectionMode mode = ConnectionModeOf(proxy, tunnel);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-client(%d): CreateChannelByConnectionType: Using %s\n", __LINE__,
                 ClassName(mode, useSSL));
  return NewChannelForMode(mode, proxy, tunnel, useSSL, trust);
}

int ProtoTestConnectionProxyTunnel(const char* ip, int port, const ProxyInfo& proxy,
                                   const TunnelInfo& tunnel, bool useSSL, int& version,
                                   std::wstring& serial, std::wstring& serverId,
                                   const TlsTrustInfo& trust, std::string* fingerprint) {
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] proto-client(%d): ProtoTestConnectionProxyTunnel: ip = '%s:%d', "
                 "proxy='%s:%d', tunnel = '%s:%d', use_proxy/tuunel = '%d:%d'\n",
                 __LINE__, ip != nullptr ? ip : "", port, proxy.proxy_ip.c_str(), proxy.proxy_port,
                 tunnel.tunnel_ip.c_str(), tunnel.tunnel_port, proxy.use_proxy ? 1 : 0,
                 tunnel.use_tunnel ? 1 : 0);
  // A null ip is refused only after logging, which prints an empty string in its place.
  if (ip == nullptr) {
    return ERR_INVAL;
  }
  std::unique_ptr<Channel> ch = CreateChannelByConnectionType(proxy, tunnel, useSSL, trust);
  // On an open failure, the function returns before the fingerprint or the test, and the
  // unique_ptr frees the channel.
  int rc = ch->Open(ip, port, false);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-client(%d): Channel open failed: %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  if (fingerprint != nullptr) {
    // A channel not derived from SSLChannel gives an empty fingerprint.
    const SSLChannel* tls = dynamic_cast<const SSLChannel*>(ch.get());
    *fingerprint = tls != nullptr ? tls->PeerFingerprint() : std::string();
  }
  // The call is the whole operation: its failed step is the error.
  SectionFailure why;
  rc = ProtoTestConnection(*ch, version, serial, serverId, &why);
  // The failed step is logged whatever rc is, and the channel is closed before the test's code is
  // returned.
  why.Log(Logger::L_ERR);
  ch->Close();
  return rc;
}
