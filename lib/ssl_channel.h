// The channel whose bytes travel inside a TLS session: to the sync server
// (after the 8-byte upgrade request), and on the server's side of it.
#ifndef DODORUZAVE_LIB_SSL_CHANNEL_H_
#define DODORUZAVE_LIB_SSL_CHANNEL_H_

#include <string>

#include "lib/channel.h"
#include "lib/tls_context.h"
#include "lib/tls_trust.h"

// A Channel that owns, besides its socket, a TLS context and session.
// Variants that reach the TLS peer another way (a proxy, a relay) reuse its
// steps: make the context, put a session on the socket, shake hands, judge
// the peer, and choose whether data flows through the session or, after a
// relay's handshake, as plain bytes on the socket.
//
// Failures of the TLS steps are decided here and logged here, once, at
// error level with OpenSSL's reasons under "channel_debug"; the results:
//   ERR_IO   the handshake failed or ran past channel_timeout seconds
//   ERR_AUTH the certificate is not the one trusted (TlsTrustInfo), or its
//            chain does not lead to the CA file
//   ERR_SYS  OpenSSL could not make a context or session, or the store of
//            fingerprints cannot be used
//   ERR_INT  the cancel flag was set
//
// Threads: as Channel (one user at a time; the cancel flag from any
// thread). Close sends our close notification and does not wait for the
// peer's.
class SSLChannel : public Channel {
 public:
  explicit SSLChannel(size_t capacity = kDefaultCapacity, TlsTrustInfo trust = TlsTrustInfo());
  ~SSLChannel() override;

  using Channel::Open;
  // TCP to `host`:`port`, the upgrade request, the handshake and the
  // judgement of the certificate. A null host or negative port: closed, 0.
  int Open(const char* host, int port, bool isSSL) override;
  void Close() override;

  // Server side: the open plain channel continues as the server of a TLS
  // session of `ctx`; bytes already read into the channel are the first of
  // the session. 0, ERR_IO (handshake failed or timed out), ERR_SYS,
  // ERR_INT; logged at debug level (a client's failure is not ours).
  int AcceptTls(SSL_CTX* ctx);

  // Whether data flows inside a TLS session now.
  bool InTls() const { return m_ssl != nullptr && m_tls_data; }
  // Decrypted bytes wait in the session, not yet in the channel.
  bool TlsPending() const;
  // The SHA-256 fingerprint of the peer's certificate, once shaken hands.
  const std::string& PeerFingerprint() const { return m_peer_fingerprint; }

  // The 8 bytes that ask the sync server to continue in TLS.
  static const unsigned char kUpgradeRequest[8];

 protected:
  long ReadFd(void* buf, size_t len) override;
  long WriteFd(const void* buf, size_t len) override;

  // The client context (with the CA file of the trust settings). 0 or
  // ERR_SYS.
  int InitTls();
  // A client session on the open socket, its handshake within
  // channel_timeout seconds, and the judgement of the certificate shown by
  // `ip`:`port` (the TLS peer's address, which keys what is trusted).
  int ConnectTls(const char* ip, int port);
  // The upgrade request, written plain on the socket.
  int WriteUpgradeRequest();
  // Data through the session (true) or plain on the socket (false).
  void SetTlsData(bool on) { m_tls_data = on; }
  SSL* ssl() const { return m_ssl.get(); }
  // Ends the session: our close notification when `notify`, no wait for
  // the peer's; frees session and context.
  void EndTls(bool notify);
  // The handshake as client or server, until done, channel_timeout or a
  // cancel. 0 or the code; `*why` says what failed.
  int Handshake(bool client, std::string* why);

 private:
  int CheckPeer(const char* ip, int port);

  TlsTrustInfo m_trust;
  SslCtxPtr m_ssl_ctx;
  SslPtr m_ssl;
  bool m_tls_data = false;
  std::string m_peer_fingerprint;
};

#endif  // DODORUZAVE_LIB_SSL_CHANNEL_H_
