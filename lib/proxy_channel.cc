/*
 * Opens the two proxy channel kinds by first dialling a tunnel with ProxyDial and then handing the
 * connected socket to the plain Channel to adopt. ProxyChannel stops there. ProxySSLChannel goes
 * on to build a TLS context, optionally send the upgrade request, and run the client handshake and
 * the peer check over the tunnel. Both call Close before dialling, and a failure at any stage
 * leaves the channel closed.
 */
#include "lib/proxy_channel.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/http_proxy.h"
#include "lib/platform/socket.h"

namespace {

constexpr const char* kTag = "channel_debug";

}  // namespace

int ProxyDial(const ProxyInfo& proxy, const char* host, int port, uint32_t timeoutSec,
              const int* cancel, int* fd) {
  ProxyOutcome outcome;
  const int rc = HttpProxyConnect(proxy, host, port, timeoutSec, cancel, fd, &outcome);
  // A cancelled dial returns without a log line, so cancelling is not reported as a connection
  // failure.
  if (rc == ERR_INT) {
    return rc;
  }
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel(%d): ProxyChannel::Open: fail to connect to %s:%d through the "
                   "proxy server (%s:%d): answer %ld, %s\n",
                   __LINE__, host, port, proxy.proxy_ip.c_str(), proxy.proxy_port,
                   outcome.http_code, outcome.detail.c_str());
    return rc;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] channel(%d): ProxyChannel::Open: socket %d has been connect to proxy "
                 "(%s:%d)\n",
                 __LINE__, *fd, proxy.proxy_ip.c_str(), proxy.proxy_port);
  return 0;
}

ProxyChannel::ProxyChannel(const ProxyInfo& proxy, size_t cap) : Channel(cap), m_proxy(proxy) {}

ProxyChannel::~ProxyChannel() {
  ProxyChannel::Close();
}

int ProxyChannel::Open(const char* host, int port, bool isSSL) {
  Close();
  if (host == nullptr || port < 0) {
    return Channel::Open(host, port, isSSL);
  }
  int fd = -1;
  const int rc = ProxyDial(m_proxy, host, port, m_open_timeout, flag, &fd);
  if (rc < 0) {
    return rc;
  }
  const int adopted = Channel::Open(fd, isSSL, true);
  if (adopted < 0) {
    // Until the channel adopts the tunnel, the socket belongs to this call, so a failed adoption
    // closes it here rather than leaking it.
    SockClose(fd);
  }
  return adopted;
}

ProxySSLChannel::ProxySSLChannel(const ProxyInfo& proxy, TlsTrustInfo trust, size_t cap)
    : SSLChannel(cap, std::move(trust)), m_proxy(proxy) {}

ProxySSLChannel::~ProxySSLChannel() {
  ProxySSLChannel::Close();
}

int ProxySSLChannel::Open(const char* host, int port, bool isSSL) {
  Close();
  if (host == nullptr || port < 0) {
    return Channel::Open(host, port, isSSL);
  }
  int fd = -1;
  int rc = ProxyDial(m_proxy, host, port, m_open_timeout, flag, &fd);
  if (rc < 0) {
    return rc;
  }
  rc = Channel::Open(fd, isSSL, true);
  if (rc < 0) {
    SockClose(fd);
    return rc;
  }
  rc = InitTls();
  // With isSSL set, the upgrade request is skipped and the handshake starts at once inside the
  // tunnel.
  if (rc == 0 && !isSSL) {
    rc = WriteUpgradeRequest();
  }
  if (rc == 0) {
    rc = ConnectTls(host, port);
  }
  if (rc < 0) {
    EndTls(false);
    Close();
    return rc;
  }
  SetTlsData(true);
  ClearRead();
  ClearWrite();
  return 0;
}
