#include "server/server_channel.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/socket.h"

int ServerChannel::PeekByte(uint8_t* v, int wait_ms) {
  if (IsClosed()) {
    return ERR_IO;
  }
  if (r_size == 0) {
    const int ready = SockPoll(m_fd, false, wait_ms);
    if (ready < 0) {
      return ready;
    }
    if (ready == 0) {
      return ERR_TIMEOUT;
    }
    const int rc = ReadMore(1);
    if (rc < 0) {
      return rc;
    }
  }
  *v = static_cast<uint8_t>(r_buf[r_head]);
  return 0;
}

long ServerChannel::WriteFd(const void* buf, size_t len) {
  if (m_close_after > 0) {
    if (m_sent >= m_close_after) {
      return ERR_IO;
    }
    if (len > m_close_after - m_sent) {
      len = static_cast<size_t>(m_close_after - m_sent);
    }
  }
  const long n = Channel::WriteFd(buf, len);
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
