/*
 * Builds the client's upgrade request to the relay and reads the relay's answer, and parses that
 * request on the relay side. The client seals "host:port" into a Base64 token and writes the whole
 * request in one write. It then feeds reply lines to VelmTunnelReply until a blank line, and
 * Result merges the status line and X-Target-Status into one code. VelmTunnelRequest parses the
 * same request line by line, and Complete says whether every required field arrived.
 * VELMTunnelTokenMatches checks that a token names the given target.
 */
#include "velmtunnelclient/velm_tunnel_handshake.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmtunnelclient/velm_crypto.h"
#include "velmtunnelclient/velm_tunnel_io.h"

namespace {

// The line without its CR LF.
std::string Trimmed(const char* line, size_t len) {
  // Any run of trailing CR and LF is stripped, so both CRLF and bare LF lines work.
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
    --len;
  }
  return std::string(line, len);
}

// The value of "Name: value" when the line carries header `name` (any
// case), else false.
bool HeaderValue(const std::string& line, const char* name, std::string* value) {
  const size_t n = strlen(name);
  // The name must be followed directly by a colon. "X-Target-Status: 0" yields "0", while
  // "X-Target-Statuses: 0" does not match.
  if (line.size() <= n || strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':') {
    return false;
  }
  size_t at = n + 1;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
    ++at;
  }
  *value = line.substr(at);
  return true;
}

// A decimal number filling all of `text`, within [0, max].
bool ParseNumber(const std::string& text, long max, long* out) {
  // At most nine digits keeps strtol well inside long's range. Signs and spaces fail the digit
  // test.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = strtol(text.c_str(), nullptr, 10);
  return *out <= max;
}

bool IsBlank(const char* line, size_t len) {
  // A line starting with CR or LF ends the headers. An empty read of length 0 does not.
  return len > 0 && (line[0] == '\r' || line[0] == '\n');
}

}  // namespace

std::string VELMTunnelMakeToken(const char* targetHost, int targetPort) {
  char text[kVelmLineBufferSize];
  const int n = snprintf(text, sizeof(text), "%s:%d", targetHost, targetPort);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
    return std::string();
  }
  unsigned char sealed[kVelmLineBufferSize];
  const int len = VELMCryptoEncrypt(sealed, sizeof(sealed),
                                    reinterpret_cast<const unsigned char*>(text), n + 1);
  char b64[kVelmLineBufferSize];
  if (len < 0 || VELMCryptoBase64Encode(b64, sizeof(b64), sealed, static_cast<size_t>(len)) < 0) {
    return std::string();
  }
  return b64;
}

bool VELMTunnelTokenMatches(const std::string& token, const std::string& targetHost,
                            int targetPort) {
  unsigned char sealed[kVelmLineBufferSize];
  const int len = VELMCryptoBase64Decode(sealed, sizeof(sealed), token.data(), token.size());
  unsigned char plain[kVelmLineBufferSize];
  // A Base64 failure skips decryption, so n stays -1 and the comparison fails.
  const int n = len < 0 ? -1 : VELMCryptoDecrypt(plain, sizeof(plain), sealed, len);
  const std::string want = targetHost + ":" + std::to_string(targetPort);
  // The sealed text carries its terminating zero.
  return n == static_cast<int>(want.size()) + 1 && plain[n - 1] == '\0' &&
         memcmp(plain, want.data(), want.size()) == 0;
}

int VELMTunnelBuildRequest(char* buf, size_t cap, const char* targetHost, int targetPort) {
  if (buf == nullptr || targetHost == nullptr) {
    return -1;
  }
  const std::string token = VELMTunnelMakeToken(targetHost, targetPort);
  // An empty token means the text or envelope did not fit, so no request is built.
  if (token.empty()) {
    return -1;
  }
  const int n = snprintf(buf, cap,
                         "GET /velm-tunnel HTTP/1.1\r\n"
                         "Host: %s\r\n"
                         "Upgrade: VelmoraTunnel\r\n"
                         "X-Target-Host: %s\r\n"
                         "X-Target-Port: %d\r\n"
                         "X-AuthToken: %s\r\n"
                         "\r\n",
                         kVelmRelayHostName, targetHost, targetPort, token.c_str());
  // snprintf returns the length it wanted. A value at or above cap means the request was cut, so
  // it is refused.
  return n < 0 || static_cast<size_t>(n) >= cap ? -1 : n;
}

bool VelmTunnelReply::Line(const char* line, size_t len) {
  if (IsBlank(line, len)) {
    // A blank line ends the reply. Before any status line it marks the reply malformed.
    if (m_lines == 0) {
      m_malformed = true;  // no status line at all
    }
    return true;
  }
  const std::string text = Trimmed(line, len);
  // "HTTP/1.1 101 Switching Protocols" sets m_switching. "HTTP/1.1 1010" and "HTTP/1.1 200" do
  // not.
  if (m_lines++ == 0) {
    // "HTTP/1.x 101", with or without a reason after it.
    m_switching = text.size() >= 12 && text.compare(0, 7, "HTTP/1.") == 0 &&
                  text.compare(8, 4, " 101") == 0 && (text.size() == 12 || text[12] == ' ');
    return false;
  }
  std::string value;
  if (HeaderValue(text, "X-Target-Status", &value)) {
    long status = 0;
    // A value outside 0 to 999, or not a number, marks the reply malformed. m_has_status is still
    // set.
    if (!ParseNumber(value, 999, &status)) {
      m_malformed = true;
    }
    m_has_status = true;
    m_target_status = static_cast<int>(status);
  }
  return false;
}

int VelmTunnelReply::Result() const {
  // A malformed reply overrides everything. A nonzero X-Target-Status is returned as the result
  // even after a 101 status line.
  if (m_malformed) {
    return VELMTUNNEL_ERR_UNKNOWN;
  }
  if (m_has_status && m_target_status != VELMTUNNEL_OK) {
    return m_target_status;
  }
  return m_switching ? VELMTUNNEL_OK : VELMTUNNEL_ERR_UNKNOWN;
}

int VELMTunnelClientHandshake(SSL* ssl, const char* targetHost, int targetPort, long waitSec,
                              long waitUsec, unsigned totalSec, const int* cancel) {
  char buf[kVelmLineBufferSize];
  const int len = VELMTunnelBuildRequest(buf, sizeof(buf), targetHost, targetPort);
  if (len < 0) {
    return VELMTUNNEL_ERR_BAD_TARGET;
  }
  // A write failure returns the I/O layer's code unchanged.
  int rc = VELMTunnelNonBlockingWrite(ssl, buf, len, waitSec, waitUsec, totalSec, cancel);
  if (rc != 0) {
    return rc;
  }
  VelmTunnelReply reply;
  // Bounded by the time-out of each line and by the count: a relay that
  // streams header lines forever is not answering.
  for (int lines = 0; lines < 100; ++lines) {
    const int n = RecvlineWithTimeout(ssl, buf, sizeof(buf), waitSec, waitUsec, totalSec, cancel);
    if (n < 0) {
      // Read errors, time-outs and cancels come back as RecvlineWithTimeout's own codes.
      return n;
    }
    if (reply.Line(buf, static_cast<size_t>(n))) {
      return reply.Result();
    }
  }
  // A hundred lines without a blank line count as no answer.
  return VELMTUNNEL_ERR_UNKNOWN;
}

bool VelmTunnelRequest::Line(const char* line, size_t len) {
  if (IsBlank(line, len)) {
    return true;
  }
  const std::string text = Trimmed(line, len);
  if (m_lines++ == 0) {
    // The request line must match exactly, including the HTTP version.
    m_get = text == "GET /velm-tunnel HTTP/1.1";
    return false;
  }
  std::string value;
  long port = 0;
  if (HeaderValue(text, "Upgrade", &value)) {
    m_upgrade = value == "VelmoraTunnel";
  } else if (HeaderValue(text, "X-Target-Host", &value)) {
    m_host = value;
  } else if (HeaderValue(text, "X-Target-Port", &value)) {
    // A port that does not parse, or is above 65535, becomes -1. In every branch a repeated header
    // overwrites the earlier value.
    m_port = ParseNumber(value, 65535, &port) ? static_cast<int>(port) : -1;
  } else if (HeaderValue(text, "X-AuthToken", &value)) {
    m_token = value;
  }
  return false;
}

bool VelmTunnelRequest::Complete() const {
  // The relay connects to the host as a C string and names it in its log:
  // a zero byte would make it another host than the token names, and a
  // line end another log line.
  const bool plain_host = std::none_of(m_host.begin(), m_host.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  // Port 0 is refused along with -1. The token is checked here only for presence;
  // VELMTunnelTokenMatches compares it with the target.
  return m_get && m_upgrade && !m_host.empty() && plain_host && m_port > 0 && !m_token.empty();
}
