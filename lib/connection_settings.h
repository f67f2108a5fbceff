// The settings that choose how a server is reached: directly, through an
// HTTP proxy, through the relay tunnel, or both; TLS is a flag beside them.
#ifndef DODORUZAVE_LIB_CONNECTION_SETTINGS_H_
#define DODORUZAVE_LIB_CONNECTION_SETTINGS_H_

#include <cstdint>
#include <string>

enum ConnectionMode {
  CONNECTION_NORMAL = 0,
  CONNECTION_PROXY = 1,
  CONNECTION_TUNNEL = 2,
  CONNECTION_PROXY_TUNNEL = 3,
};

// The HTTP proxy settings; strings are UTF-8.
struct ProxyInfo {
  bool use_proxy = false;
  bool use_sys_proxy = false;
  std::string proxy_ip;
  uint16_t proxy_port = 0;
  std::string user_name;
  std::string password;  // decoded; never logged
  std::string domain;
  std::string host;
};

// The relay tunnel settings; strings are UTF-8.
struct TunnelInfo {
  bool use_tunnel = false;
  std::string tunnel_ip;
  uint16_t tunnel_port = 0;

  bool operator==(const TunnelInfo& o) const {
    return use_tunnel == o.use_tunnel && tunnel_ip == o.tunnel_ip && tunnel_port == o.tunnel_port;
  }
  bool operator!=(const TunnelInfo& o) const { return !(*this == o); }
};

#endif  // DODORUZAVE_LIB_CONNECTION_SETTINGS_H_
