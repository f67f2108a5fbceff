/*
 * Thin wrappers over IPv4 TCP sockets. They turn each system call into 0, a count, or a result
 * code, and the errno goes to an optional `sys_errno`. A client creates a socket with SockCreate
 * and starts SockConnectStart. When that returns 1, the client waits with SockPoll for writing and
 * reads the outcome with SockGetError. A server uses SockListen and SockAccept. Transfer retries
 * EINTR for send, receive and peek, and maps EAGAIN to ERR_TIMEOUT, so non-blocking sockets report
 * an empty or full buffer apart from a failure. Every socket made here gets TCP_NODELAY and
 * close-on-exec.
 */
#include "lib/platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/base/errors.h"

namespace {

// Lets each caller pass null for `sys_errno` when it wants only the result code.
void SetErrno(int* out, int value) {
  if (out != nullptr) {
    *out = value;
  }
}

// One send or receive, made again while a signal interrupts it: the count
// it moved, ERR_TIMEOUT where it would block, ERR_IO otherwise (the errno
// in `*sys_errno`).
template <typename Call>
long Transfer(Call call, int* sys_errno) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetErrno(sys_errno, errno);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? ERR_TIMEOUT : ERR_IO;
  }
  return static_cast<long>(n);
}

int FillAddress(const char* ip, int port, sockaddr_in* sa) {
  uint32_t addr_be = 0;
  uint16_t port_be = 0;
  const int rc = SockParseAddress(ip, port, &addr_be, &port_be);
  if (rc < 0) {
    return rc;
  }
  // Zeroed first so that the padding of sockaddr_in is cleared before bind or connect reads it.
  std::memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = port_be;
  sa->sin_addr.s_addr = addr_be;
  return 0;
}

// Every message of ours is written whole and flushed once, and the next step
// waits for the peer's answer: Nagle's algorithm would hold a short write back
// until the peer's delayed acknowledgement (tens of milliseconds) each time a
// message goes out in more than one write. Best effort: a socket that refuses
// it still works, only slower.
void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

int SockCreate(int* fd, int* sys_errno) {
  // Close-on-exec keeps the socket out of programs that this process forks and executes.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    SetErrno(sys_errno, errno);
    *fd = kSockInvalid;
    return ERR_IO;
  }
  SetNoDelay(s);
  *fd = s;
  return 0;
}

int SockSetLinger(int fd, int seconds, int* sys_errno) {
  linger lg;
  lg.l_onoff = 1;
  // Lingering with 0 seconds makes close reset the connection instead of sending the unsent data.
  lg.l_linger = seconds;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
    SetErrno(sys_errno, errno);
    return ERR_SYS;
  }
  return 0;
}

int SockSetNonBlock(int fd, int* sys_errno) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    SetErrno(sys_errno, errno);
    return ERR_SYS;
  }
  return 0;
}

int SockSetSendBuffer(int fd, int bytes, int* sys_errno) {
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    SetErrno(sys_errno, errno);
    return ERR_SYS;
  }
  return 0;
}

int SockSetRecvBuffer(int fd, int bytes, int* sys_errno) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    SetErrno(sys_errno, errno);
    return ERR_SYS;
  }
  return 0;
}

int SockParseAddress(const char* ip, int port, uint32_t* addr_be, uint16_t* port_be) {
  // Accepts ports 0 through 65535 only; 65536 or -1 give ERR_INVAL.
  if (ip == nullptr || port < 0 || port > 65535) {
    return ERR_INVAL;
  }
  in_addr a;
  if (inet_pton(AF_INET, ip, &a) != 1) {
    return ERR_INVAL;
  }
  *addr_be = a.s_addr;
  *port_be = htons(static_cast<uint16_t>(port));
  return 0;
}

int SockConnectStart(int fd, const char* ip, int port, int* sys_errno) {
  sockaddr_in sa;
  const int rc = FillAddress(ip, port, &sa);
  if (rc < 0) {
    SetErrno(sys_errno, EINVAL);
    return rc;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    return 0;
  }
  // A non-blocking connect in progress is EINPROGRESS on Linux.
  if (errno == EINPROGRESS || errno == EALREADY) {
    // Returns 1 while the connect is in progress: the caller polls for writing, then reads the
    // outcome with SockGetError.
    return 1;
  }
  SetErrno(sys_errno, errno);
  return ERR_IO;
}

int SockGetError(int fd, int* pending) {
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR also clears the socket's pending error. A 0 in `*pending` after a finished connect
  // means it succeeded.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    *pending = errno;
    return ERR_SYS;
  }
  *pending = err;
  return 0;
}

int SockPoll(int fd, bool for_write, int wait_ms, int* sys_errno) {
  pollfd p;
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  p.revents = 0;
  // A negative wait becomes 0, a check without waiting, where poll would wait forever.
  const int r = poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
  if (r < 0) {
    // An interrupted wait is reported as nothing ready, and the caller simply polls again.
    if (errno == EINTR) {
      return 0;
    }
    SetErrno(sys_errno, errno);
    return ERR_IO;
  }
  if (r == 0) {
    return 0;
  }
  // POLLERR and POLLHUP count as ready, so the next send or receive reports the error. Only an
  // invalid descriptor fails here.
  if ((p.revents & POLLNVAL) != 0) {
    SetErrno(sys_errno, EBADF);
    return ERR_IO;
  }
  return 1;
}

long SockSend(int fd, const void* buf, size_t len, int* sys_errno) {
  // An empty send returns 0 without a system call.
  if (len == 0) {
    return 0;
  }
  // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE instead of raising SIGPIPE.
  return Transfer([&] { return send(fd, buf, len, MSG_NOSIGNAL); }, sys_errno);
}

long SockRecv(int fd, void* buf, size_t len, int* sys_errno) {
  // A 0 from recv means that the peer closed its side.
  return Transfer([&] { return recv(fd, buf, len, 0); }, sys_errno);
}

long SockPeek(int fd, void* buf, size_t len, int* sys_errno) {
  // Does not wait, even on a blocking socket, and leaves the bytes queued for the next SockRecv.
  return Transfer([&] { return recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT); }, sys_errno);
}

int SockShutdown(int fd, int* sys_errno) {
  if (shutdown(fd, SHUT_RDWR) != 0) {
    SetErrno(sys_errno, errno);
    return ERR_SYS;
  }
  return 0;
}

void SockClose(int fd) {
  if (fd != kSockInvalid) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    close(fd);
  }
}

// With port 0 the system picks a free port, and `*bound_port` reports it through getsockname.
int SockListen(const char* ip, int port, int backlog, int* fd, int* bound_port, int* sys_errno) {
  sockaddr_in sa;
  int rc = FillAddress(ip, port, &sa);
  if (rc < 0) {
    return rc;
  }
  int s = kSockInvalid;
  rc = SockCreate(&s, sys_errno);
  if (rc < 0) {
    return rc;
  }
  const int one = 1;
  socklen_t len = sizeof(sa);
  // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
  // TIME_WAIT.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    SetErrno(sys_errno, errno);
    // On any failure the socket is closed and `*fd` is left untouched.
    close(s);
    return ERR_IO;
  }
  *fd = s;
  if (bound_port != nullptr) {
    *bound_port = ntohs(sa.sin_port);
  }
  return 0;
}

int SockAccept(int listen_fd, int wait_ms, int* fd, int* sys_errno) {
  // Polling first makes `wait_ms` bound the wait, even on a blocking listening socket.
  const int ready = SockPoll(listen_fd, false, wait_ms, sys_errno);
  if (ready < 0) {
    return ready;
  }
  if (ready == 0) {
    return ERR_TIMEOUT;
  }
  int s;
  do {
    s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    SetErrno(sys_errno, errno);
    // EAGAIN here means no connection was waiting, and it reads as a timeout just like an empty
    // poll.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? ERR_TIMEOUT : ERR_IO;
  }
  SetNoDelay(s);
  *fd = s;
  return 0;
}

int SockPollPair(int a, int b, int wait_ms, bool* a_ready, bool* b_ready) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  *a_ready = *b_ready = false;
  // Unlike SockPoll, a negative `wait_ms` is passed through, so poll waits with no limit.
  const int r = poll(fds, 2, wait_ms);
  if (r < 0) {
    return errno == EINTR ? 0 : ERR_IO;
  }
  *a_ready = fds[0].revents != 0;
  *b_ready = fds[1].revents != 0;
  return r > 0 ? 1 : 0;
}
