// Server connections: the settings that choose a connection's channel, and
// one connection with the keep-alive the server granted it.
#ifndef DODORUZAVE_CLIENT_CONNECTION_H_
#define DODORUZAVE_CLIENT_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "lib/connection_settings.h"
#include "lib/tls_trust.h"

class Channel;
class Clock;
class SFSysInfo;

// The proxy and tunnel settings of the configuration. A proxy enabled with
// an empty address (and no system proxy) is logged as a warning.
ProxyInfo ProxyInfoFromConfig(const SFSysInfo& info);
TunnelInfo TunnelInfoFromConfig(const SFSysInfo& info);

// The mode for these settings, logged under "client_task_mgr_debug". A
// proxy counts only when it is enabled and has an address.
ConnectionMode ChooseConnectionMode(const ProxyInfo& proxy, const TunnelInfo& tunnel);

// The TLS trust settings of the configuration: its CA file and pinned
// fingerprint, and the store of fingerprints seen first,
// <db_loc>/tls-known-peers.
TlsTrustInfo TlsTrustInfoFromConfig(const SFSysInfo& info);

// A new, closed channel of the kind the mode and TLS flag ask for. Never
// another kind: a connection meant to be private or to go through a proxy
// must not silently become a direct plain one.
std::unique_ptr<Channel> CreateChannelByConnectionType(ConnectionMode mode, const ProxyInfo& proxy,
                                                       const TunnelInfo& tunnel, bool tls,
                                                       const TlsTrustInfo& trust = TlsTrustInfo());

// One server connection: its channel (owned) and the keep-alive of its last use. Created closed;
// the task that holds it opens the channel. It has no lock: it lives in the pool or in the hands of
// exactly one task.
class Connection {
 public:
  // `clock` is not owned; nullptr means the real clock.
  Connection(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel, bool tls,
             Clock* clock = nullptr, const TlsTrustInfo& trust = TlsTrustInfo());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Channel* GetChannel() const { return channel.get(); }

  // Records the keep-alive the server granted with a response: a non-zero
  // `alive_sec` keeps the channel and stamps last_access with now; 0 closes
  // the channel and marks the connection expired.
  void Update(uint32_t alive_sec);
  // The keep-alive has run out (or there never was one): the channel must
  // be reopened before the next request. Judged by the numbers alone.
  bool Expired() const;
  // Closes the channel and marks the connection expired, after a failure.
  void Reset();

  uint32_t last_access = 0;  // seconds since 1970 of the last use with keep-alive; 0: not alive
  uint32_t alive_value = 0;  // seconds the server keeps it open after last_access; 0: closing

 private:
  std::unique_ptr<Channel> channel;
  Clock* const m_clock;
};

#endif  // DODORUZAVE_CLIENT_CONNECTION_H_
