/*
 * Extends SSLChannel so a connection can look at incoming data without consuming it (PeekByte,
 * WaitForRequest), and counts the bytes that pass through the ReadFd and WriteFd overrides.
 * WriteFd also clips writes so that exactly m_close_after bytes leave before the socket is shut
 * down.
 */
#include "server/server_channel.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/socket.h"

int ServerChannel::PeekByte(uint8_t* v, int wait_ms) {
  if (IsClosed()) {
    return ERR_IO;
  }
  if (r_size == 0) {
    // Decrypted bytes waiting in the session are not on the socket.
    const int ready = TlsPending() ? 1 : SockPoll(m_fd, false, wait_ms);
    if (ready < 0) {
      return ready;
    }
    if (ready == 0) {
      return ERR_TIMEOUT;
    }
    // Buffers the byte without consuming it, so the next read still gets it.
    const int rc = ReadMore(1);
    if (rc < 0) {
      return rc;
    }
  }
  *v = static_cast<uint8_t>(r_buf[r_head]);
  return 0;
}

int ServerChannel::WaitForRequest(int64_t idle_ms) {
  constexpr int kSliceMs = 100;
  if (IsClosed()) {
    return ERR_IO;
  }
  for (int64_t waited = 0; r_size == 0 && !TlsPending(); waited += kSliceMs) {
    if (Cancelled()) {
      return ERR_INT;
    }
    // With idle_ms 250 the socket is polled at waited 0, 100 and 200, and the timeout comes at
    // 300, so the wait may run up to one slice past idle_ms.
    if (waited >= idle_ms) {
      return ERR_TIMEOUT;
    }
    const int ready = SockPoll(m_fd, false, kSliceMs);
    if (ready < 0) {
      return ready;
    }
    if (ready == 0) {
      continue;
    }
    char c;
    const long n = SockPeek(m_fd, &c, 1);
    if (n > 0) {
      return 0;
    }
    if (n != ERR_TIMEOUT) {
      return ERR_IO;  // hung up (0) or broken
    }
  }
  return 0;
}

long ServerChannel::ReadFd(void* buf, size_t len) {
  const long n = SSLChannel::ReadFd(buf, len);
  if (n > 0) {
    m_received += static_cast<uint64_t>(n);
  }
  return n;
}

long ServerChannel::WriteFd(const void* buf, size_t len) {
  if (m_close_after > 0) {
    if (m_sent >= m_close_after) {
      return ERR_IO;
    }
    // Example: with a limit of 100 and 90 already sent, a len of 30 writes only 10 bytes. The
    // socket is then shut down and later writes fail.
    if (len > m_close_after - m_sent) {
      len = static_cast<size_t>(m_close_after - m_sent);
    }
  }
  const long n = SSLChannel::WriteFd(buf, len);
  if (n > 0) {
    m_sent += static_cast<uint64_t>(n);
    if (m_close_after > 0 && m_sent >= m_close_after) {
      Logger::LogMsg(Logger::L_NOTICE, "server_debug",
                     "[NOTE] server(%d): fault switch: closing the connection after %llu bytes\n",
                     __LINE__, static_cast<unsigned long long>(m_sent));
      SockShutdown(m_fd);
    }
  }
  return n;
}
