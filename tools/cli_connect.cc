/*
 * Opens the client's TCP connection with a deadline and turns every failure into one sentence a
 * person can read. CliConnect parses the address, creates a non-blocking socket, starts the
 * connect, then polls for writability until the deadline. Once the socket polls ready, it checks
 * the socket's pending error. Every failure goes through one helper that closes whatever socket
 * exists and prefixes the target, so the caller gets either a connected socket it owns or an error
 * code and a reason.
 */
#include "tools/cli_connect.h"

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/mono_clock.h"
#include "lib/platform/socket.h"

namespace {

// The system's text for `err`, begun in lower case to sit inside a sentence.
std::string ErrnoText(int err) {
  std::string text = strerror(err);
  // Only an ASCII capital first letter is lowered, so "Connection refused" becomes "connection
  // refused"; any other text is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

int CliConnect(const char* ip, int port, int timeout_ms, int* fd, std::string* why) {
  const std::string target = std::string(ip) + ":" + std::to_string(port);
  auto fail = [&](int code, const std::string& reason, int sock) {
    SockClose(sock);
    *why = "cannot connect to " + target + ": " + reason;
    return code;
  };
  uint32_t addr = 0;
  uint16_t port_be = 0;
  if (SockParseAddress(ip, port, &addr, &port_be) != 0) {
    return fail(ERR_INVAL, "not a dotted IPv4 address and port", kSockInvalid);
  }
  int sock = kSockInvalid;
  int err = 0;
  if (SockCreate(&sock, &err) != 0) {
    return fail(ERR_IO, ErrnoText(err), kSockInvalid);
  }
  if (SockSetNonBlock(sock, &err) != 0) {
    return fail(ERR_IO, ErrnoText(err), sock);
  }
  int rc = SockConnectStart(sock, ip, port, &err);
  if (rc < 0) {
    return fail(ERR_IO, ErrnoText(err), sock);
  }
  // The deadline is taken from the monotonic clock, so a change of wall time can neither stretch
  // nor cut the wait.
  const int64_t deadline = MonoClock::System()->NowMs() + timeout_ms;
  while (rc == 1) {
    const int64_t left = deadline - MonoClock::System()->NowMs();
    if (left <= 0) {
      // Whole seconds print in seconds and anything else in milliseconds: 5000 gives "5 s", 300
      // gives "300 ms".
      const std::string wait = timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " s"
                                                      : std::to_string(timeout_ms) + " ms";
      return fail(ERR_TIMEOUT, "no answer within " + wait, sock);
    }
    const int ready = SockPoll(sock, true, static_cast<int>(left), &err);
    if (ready < 0) {
      return fail(ERR_IO, ErrnoText(err), sock);
    }
    if (ready == 0) {
      continue;  // ran out, or a signal: the deadline decides
    }
    // A refused or unreachable connect polls as writable too; the pending
    // error tells them apart.
    int pending = 0;
    // If reading the pending error fails, pending stays 0 and the reason is the text for errno 0.
    if (SockGetError(sock, &pending) != 0 || pending != 0) {
      return fail(ERR_IO, ErrnoText(pending), sock);
    }
    rc = 0;
  }
  *fd = sock;
  return 0;
}
