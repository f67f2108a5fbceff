// The relay tunnel handshake: an HTTP/1.1 upgrade request carrying the
// target and a sealed token, sent inside a TLS session with the relay, and
// the relay's answer. Both sides are here: the client's request and its
// judgement of the answer, and the relay's reading of the request.
//
// Stateless and thread-safe; nothing here logs (the channel that calls it
// decides what a failure means and logs it).
#ifndef DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_HANDSHAKE_H_
#define DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_HANDSHAKE_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

// The request's Host value: the name the relay service answers to.
constexpr const char kVelmRelayHostName[] = "dodoruzave-relay";
// The request and each answer line fit this buffer.
constexpr size_t kVelmLineBufferSize = 1024;

// The token for a target: "host:port" with its terminating zero, sealed
// and Base64-encoded. Empty when sealing fails.
std::string VELMTunnelMakeToken(const char* targetHost, int targetPort);
// Whether `token` opens to exactly "host:port" of this target.
bool VELMTunnelTokenMatches(const std::string& token, const std::string& targetHost,
                            int targetPort);

// Formats the upgrade request into `buf`: its length, or -1 when it does
// not fit `cap` (kVelmLineBufferSize in use) or the token cannot be made.
int VELMTunnelBuildRequest(char* buf, size_t cap, const char* targetHost, int targetPort);

// Judges the relay's answer, one line at a time (each with its line end).
// The relay accepts with a "101" status line, and an X-Target-Status of 0
// where it sends one; anything else refuses.
class VelmTunnelReply {
 public:
  // Takes the next line; true once the empty line ending the answer came.
  bool Line(const char* line, size_t len);
  // After the empty line: VELMTUNNEL_OK when accepted, else the relay's
  // X-Target-Status, or VELMTUNNEL_ERR_UNKNOWN for another status line
  // without one (or a malformed answer).
  int Result() const;

 private:
  int m_lines = 0;
  bool m_switching = false;  // status line "HTTP/1.x 101"
  bool m_has_status = false;
  int m_target_status = 0;
  bool m_malformed = false;
};

// Sends the request and reads the answer: VELMTUNNEL_OK only when the
// relay accepted; the relay's refusal (400..403 or VELMTUNNEL_ERR_UNKNOWN);
// -402 when writing or reading failed or the relay closed without a whole
// answer; -403 when it did not answer in time; VELMTUNNEL_CANCELLED.
int VELMTunnelClientHandshake(SSL* ssl, const char* targetHost, int targetPort, long waitSec,
                              long waitUsec, unsigned totalSec, const int* cancel = nullptr);

// What the relay reads from a request, line by line.
class VelmTunnelRequest {
 public:
  // Takes the next line; true once the empty line came.
  bool Line(const char* line, size_t len);
  // After the empty line: true when the request is a well-formed upgrade
  // (GET /velm-tunnel, Upgrade: VelmoraTunnel, a target and a token); a
  // target host with a control character (a zero byte, a line end) is not.
  bool Complete() const;
  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  const std::string& token() const { return m_token; }

 private:
  int m_lines = 0;
  bool m_get = false;
  bool m_upgrade = false;
  std::string m_host;
  int m_port = -1;
  std::string m_token;
};

#endif  // DODORUZAVE_VELMTUNNELCLIENT_VELM_TUNNEL_HANDSHAKE_H_
