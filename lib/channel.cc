/*
 * Implements Channel, a socket wrapped in two rings of capacity bytes. Write copies into w_buf,
 * and FlushWrite drains it through WriteFd when the ring would overflow, on request, or in Close.
 * Read first serves r_buf, then calls ReadMore, which refills it through ReadFd. ReadFd and
 * WriteFd each wait in WaitReady, which polls in slices. ReadMore, FlushWrite and
 * ConnectWithTimeout measure stalls against channel_timeout on NowMs and check Cancelled on every
 * pass. A channel must be opened (m_fd set) before reading or writing; otherwise those calls
 * return ERR_IO.
 */
#include "lib/channel.h"

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/socket.h"

namespace {

// Every failure is handed to the caller as a code; the caller knows what it
// was doing and logs the error once. Here failures are debug lines that say
// what the socket did.
constexpr const char* kTag = "channel_debug";

}  // namespace

// A capacity of 0 falls back to kDefaultCapacity (8192). Both rings get that same size, which all
// wrap-around arithmetic below assumes.
Channel::Channel(size_t cap) : capacity(cap == 0 ? kDefaultCapacity : cap) {
  w_buf = new char[capacity];
  r_buf = new char[capacity];
}

Channel::~Channel() {
  // Close is virtual, but a variant's part is already gone here; the base
  // close only flushes through WriteFd of this class, which is what remains.
  Channel::Close();
  // Freed only after Close, whose flush still reads w_buf.
  delete[] w_buf;
  delete[] r_buf;
}

bool Channel::Cancelled() const {
  // A null flag means the channel can never be cancelled. The relaxed load pairs with the
  // __atomic_store_n the other thread uses.
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

int Channel::Open(const char*) {
  return 0;
}

int Channel::Open(int fd, bool isSSL, bool setOptions) {
  // Refused rather than replacing m_fd, which would lose track of the socket already held.
  if (!IsClosed()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): Open: Channel already opened [%d]\n", __LINE__, m_fd);
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Open: %s\n", __LINE__,
                   "Invalid argument");
    return ERR_INVAL;
  }
  if (fd < 0) {
    return ERR_INVAL;
  }
  // Without setOptions the descriptor is used exactly as given.
  if (setOptions) {
    if (SetLinger(fd, 1) < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] channel(%d): Open: SetLinger to socket [%d] failed, %s\n", __LINE__,
                     fd, GetErrorString(ERR_SYS));
      return ERR_SYS;
    }
    if (SetNonBlock(fd) < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] channel(%d): Open: SetNonBlock to socket [%d] failed, %s\n", __LINE__,
                     fd, GetErrorString(ERR_SYS));
      return ERR_SYS;
    }
  }
  m_fd = fd;
  m_isSSL = isSSL;
  // Each Open restarts from the configured time-out, dropping whatever one exchange raised it to;
  // the rings are emptied so no byte of an earlier connection is served.
  channel_timeout = m_open_timeout;
  ClearRead();
  ClearWrite();
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Channel: opening socket %d\n",
                 __LINE__, fd);
  return 0;
}

int Channel::Open(const char* host, int port, bool isSSL) {
  // Reconnecting a channel that still holds a socket would leak it.
  Close();
  channel_timeout = m_open_timeout;
  // The channel stays closed yet the result is 0, so a caller must check IsClosed to tell this
  // apart from a real connect.
  if (host == nullptr || port < 0) {
    return 0;
  }
  m_isSSL = isSSL;
  int fd = -1;
  if (CreateSock(&fd) < 0) {
    return ERR_IO;
  }
  // rc stays 0 only while each step succeeds; a failure of either option becomes ERR_SYS below.
  int rc = SetLinger(fd, 1);
  if (rc == 0) {
    rc = SetNonBlock(fd);
  }
  if (rc == 0) {
    rc = ConnectWithTimeout(fd, host, port);
    // A cancel is not an I/O failure; the owner is stopping.
    if (rc < 0 && rc != ERR_INT) {
      rc = ERR_IO;
    }
  } else {
    rc = ERR_SYS;
  }
  // The new descriptor is closed on every failure and m_fd is still -1, so the channel is left
  // closed.
  if (rc < 0) {
    SockClose(fd);
    return rc;
  }
  m_fd = fd;
  ClearRead();
  ClearWrite();
  return 0;
}

void Channel::Close() {
  if (IsClosed()) {
    return;
  }
  // Flushes everything queued (0 means all); it can wait up to channel_timeout or stop early on a
  // cancel. It must come before ClearWrite, or the queued bytes would be dropped unsent.
  FlushWrite(0);
  ClearRead();
  ClearWrite();
  int err = 0;
  // A failed shutdown (the peer reset the connection) changes nothing: the
  // socket is closed all the same.
  if (SockShutdown(m_fd, &err) < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Channel: shutdown: %s\n", __LINE__,
                   strerror(err));
  }
  SockClose(m_fd);
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Channel: socket %d closed\n",
                 __LINE__, m_fd);
  // -1 is what IsClosed tests for; the log above still needs the old descriptor.
  m_fd = -1;
}

int Channel::ReadByte(uint8_t* v) {
  return Read(reinterpret_cast<char*>(v), 1);
}

int Channel::ReadInt16(uint16_t* v) {
  unsigned char b[2];
  const int rc = Read(reinterpret_cast<char*>(b), sizeof(b));
  if (rc < 0) {
    return rc;
  }
  *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 0;
}

int Channel::ReadInt32(uint32_t* v) {
  unsigned char b[4];
  const int rc = Read(reinterpret_cast<char*>(b), sizeof(b));
  if (rc < 0) {
    return rc;
  }
  uint32_t x = 0;
  for (unsigned char c : b) {
    // Each byte shifts the earlier ones up by eight bits: 01 02 03 04 gives 0x01020304.
    x = (x << 8) | c;
  }
  *v = x;
  return 0;
}

int Channel::ReadInt64(uint64_t* v) {
  unsigned char b[8];
  const int rc = Read(reinterpret_cast<char*>(b), sizeof(b));
  if (rc < 0) {
    return rc;
  }
  uint64_t x = 0;
  for (unsigned char c : b) {
    x = (x << 8) | c;
  }
  *v = x;
  return 0;
}

int Channel::WriteByte(uint8_t v) {
  return Write(reinterpret_cast<const char*>(&v), 1);
}

int Channel::WriteInt16(uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  return Write(b, sizeof(b));
}

int Channel::WriteInt32(uint32_t v) {
  char b[4];
  // Filled from the last index with the low byte: 0x01020304 gives b = 01 02 03 04.
  for (int i = 3; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return Write(b, sizeof(b));
}

int Channel::WriteInt64(uint64_t v) {
  char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return Write(b, sizeof(b));
}

int Channel::Read(char* buf, size_t len) {
  size_t got = 0;
  return Read(buf, len, got);
}

int Channel::Read(char* buf, size_t len, size_t& got) {
  got = 0;
  if (IsClosed()) {
    return ERR_IO;
  }
  // First phase: copy from the ring, in two pieces when the data wraps. With capacity 8192, r_head
  // 8190, r_size 10 and len 6, two bytes come from the end and four from the start. r_head then
  // becomes 8196 - 8192 = 4 and r_size 4.
  const size_t take = len < r_size ? len : r_size;
  const size_t first = take < capacity - r_head ? take : capacity - r_head;
  std::memcpy(buf, r_buf + r_head, first);
  std::memcpy(buf + first, r_buf, take - first);
  r_size -= take;
  if (r_size > 0) {
    r_head += take;
    if (r_head >= capacity) {
      r_head -= capacity;
    }
  } else {
    // An emptied ring restarts at index 0, which the refill loop below relies on.
    r_head = 0;
  }
  got = take;

  while (got < len) {
    // The ring is empty at the top of every pass. A want of capacity fills the ring exactly and
    // the copy empties it; a smaller want is the remainder and ends the loop. A 20000-byte read
    // from an empty ring refills 8192, 8192 and then 3616.
    const size_t want = len - got < capacity ? len - got : capacity;
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): want = %d, len = %d, total = %d, capacity = %d\n",
                   __LINE__, static_cast<int>(want), static_cast<int>(len), static_cast<int>(got),
                   static_cast<int>(capacity));
    // The ring is empty here, so the refill lands at index 0.
    const int rc = ReadMore(static_cast<int>(want));
    if (rc < 0) {
      // ReadMore stops short of `want` on failure, so what it gathered fits.
      const size_t part = r_size < len - got ? r_size : len - got;
      std::memcpy(buf + got, r_buf, part);
      got += part;
      r_size -= part;
      r_head = r_size > 0 ? part : 0;
      return rc;
    }
    std::memcpy(buf + got, r_buf, want);
    got += want;
    r_size -= want;
    // ReadMore may bring more than want; the surplus stays in the ring starting at index want.
    r_head = r_size > 0 ? want : 0;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] channel(%d): Read: read %d bytes, head = %d, size = %d\n", __LINE__,
                 static_cast<int>(got), static_cast<int>(r_head), static_cast<int>(r_size));
  return 0;
}

int Channel::ReadMore(int want) {
  if (want < 1) {
    return 0;
  }
  int64_t last = NowMs();
  size_t total = 0;
  // One pass checks for a cancel and picks the free span after the data. It then does a single
  // ReadFd into that span and records any progress.
  for (;;) {
    if (Cancelled()) {
      return ERR_INT;
    }
    if (r_size >= capacity) {
      // A full ring cannot take the rest of `want`; only a variant calling
      // with unread bytes could get here.
      return ERR_INVAL;
    }
    // When the data wraps, the free span runs from the wrapped tail up to r_head. With capacity 8,
    // r_head 6 and r_size 4, tail is 10, so the span starts at 2 and is 4 long, ending at index 6.
    const size_t tail = r_head + r_size;
    char* region;
    size_t region_len;
    if (tail < capacity) {
      region = r_buf + tail;
      region_len = capacity - tail;
    } else {
      region = r_buf + (tail - capacity);
      region_len = capacity - r_size;
    }
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): ReadMore: want = %d, total = %d, len = %d, r_head = %d, "
                   "r_size = %d\n",
                   __LINE__, want, static_cast<int>(total), static_cast<int>(region_len),
                   static_cast<int>(r_head), static_cast<int>(r_size));
    const long n = ReadFd(region, region_len);
    if (n >= 0) {
      total += static_cast<size_t>(n);
      r_size += static_cast<size_t>(n);
      // last moves on each success, so the time-out counts seconds without progress, not the
      // length of the whole read.
      last = NowMs();
    } else if (n == ERR_TIMEOUT) {
      // ERR_TIMEOUT means one poll wait passed with nothing ready. With the default 3000 ms poll
      // wait and 60 s time-out, about twenty empty polls happen before giving up. A cancel seen
      // inside WaitReady also arrives here, and the next pass returns ERR_INT.
      if (NowMs() - last >= static_cast<int64_t>(channel_timeout) * 1000) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] channel(%d): ReadMore: Channel timeout for %u seconed\n", __LINE__,
                       channel_timeout);
        return ERR_TIMEOUT;
      }
    } else {
      // Bytes gathered before the failure stay in r_size for the failure branch in Read.
      return static_cast<int>(n);
    }
    if (total >= static_cast<size_t>(want)) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] channel(%d): ReadMore: read at least %d bytes\n", __LINE__, want);
      return 0;
    }
  }
}

int Channel::Write(const char* buf, size_t len) {
  if (IsClosed()) {
    return ERR_IO;
  }
  // A block larger than the ring could not fit even after a full flush.
  if (len > capacity) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): Write: Exceed maximum data block size\n", __LINE__);
    return ERR_INVAL;
  }
  // Only the overflow is sent. With 8192 queued and 500 more, FlushWrite(500) sends the oldest
  // 500. With 8000 queued and 192 more the total is exactly 8192, so nothing is sent.
  if (w_size + len > capacity) {
    const int rc = FlushWrite(static_cast<int>(w_size + len - capacity));
    if (rc < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Write: FlushWrite failed\n",
                     __LINE__);
      return rc;
    }
  }
  // One subtraction suffices because w_head < capacity and w_size <= capacity.
  size_t pos = w_head + w_size;
  if (pos >= capacity) {
    pos -= capacity;
  }
  const size_t first = len < capacity - pos ? len : capacity - pos;
  std::memcpy(w_buf + pos, buf, first);
  std::memcpy(w_buf, buf + first, len - first);
  w_size += len;
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): Write: write %d bytes\n", __LINE__,
                 static_cast<int>(len));
  return 0;
}

int Channel::FlushWrite(int atLeast) {
  // Asking for more than is queued means "all of it"; a larger target could
  // never be met.
  const size_t target =
      atLeast <= 0 || static_cast<size_t>(atLeast) > w_size ? w_size : static_cast<size_t>(atLeast);
  size_t sent = 0;
  int64_t last = NowMs();
  while (sent < target) {
    if (Cancelled()) {
      return ERR_INT;
    }
    // A wrapped queue goes out in two sends, first up to the end of the buffer. With capacity
    // 8192, w_head 8000 and w_size 500, it sends 192, then resets w_head to 0 and sends 308.
    size_t chunk = w_head + w_size > capacity ? capacity - w_head : w_size;
    // Only what was asked for leaves: the rest stays queued to coalesce
    // with the bytes that follow.
    if (chunk > target - sent) {
      chunk = target - sent;
    }
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): WriteFd: from %d, len %d\n",
                   __LINE__, static_cast<int>(w_head), static_cast<int>(chunk));
    // WriteFd may accept fewer bytes than chunk; the loop goes on from the new head.
    const long n = WriteFd(w_buf + w_head, chunk);
    if (n >= 0) {
      last = NowMs();
      sent += static_cast<size_t>(n);
      w_head += static_cast<size_t>(n);
      w_size -= static_cast<size_t>(n);
      // An emptied queue also restarts at 0, so the next writes lie contiguous from the buffer's
      // start.
      if (w_head >= capacity || w_size == 0) {
        w_head = 0;
      }
    } else if (n == ERR_TIMEOUT) {
      // As in ReadMore, the limit counts seconds since the last accepted byte.
      if (NowMs() - last >= static_cast<int64_t>(channel_timeout) * 1000) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] channel(%d): FlushWrite: Channel timeout for %u seconds\n",
                       __LINE__, channel_timeout);
        return ERR_TIMEOUT;
      }
    } else {
      return static_cast<int>(n);
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] channel(%d): FlushWrite: flush at least %d bytes\n", __LINE__, atLeast);
  return 0;
}

int Channel::GetPeerInfo(std::wstring&, int&) {
  return ERR_SYS;
}

int Channel::WaitReady(int fd, bool for_write, int* err) const {
  // A stop must not wait out a whole poll: the daemon promises to exit
  // promptly whatever its connections are doing.
  constexpr int kCancelSliceMs = 100;
  // m_timeout_ms is spent in slices of at most 100 ms: 250 polls as 100, 100, 50. The loop stops
  // at readiness or error, when the time runs out, or on a cancel; the last two return 0.
  int left = m_timeout_ms;
  for (;;) {
    const int slice = left < kCancelSliceMs ? left : kCancelSliceMs;
    const int rc = SockPoll(fd, for_write, slice, err);
    left -= slice;
    if (rc != 0 || left <= 0 || Cancelled()) {
      return rc;
    }
  }
}

long Channel::ReadFd(void* buf, size_t len) {
  // A zero-length receive could not be told apart from the peer closing.
  if (len == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): ReadFd: request 0\n", __LINE__);
    return ERR_INVAL;
  }
  int err = 0;
  const int ready = WaitReady(m_fd, false, &err);
  if (ready < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: [%d] %s\n", __LINE__, err,
                   strerror(err));
    return ERR_IO;
  }
  // Reported as ERR_TIMEOUT, which the callers' loops treat as one empty wait, not a failure.
  if (ready == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: timeout\n", __LINE__);
    return ERR_TIMEOUT;
  }
  const long n = SockRecv(m_fd, buf, len, &err);
  if (n == ERR_TIMEOUT) {
    // Readiness was spurious; count it as an empty wait.
    return ERR_TIMEOUT;
  }
  if (n < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): read: %s\n", __LINE__,
                   strerror(err));
    return ERR_IO;
  }
  // An orderly close by the peer ends the read as ERR_IO; the channel itself stays open until
  // Close.
  if (n == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): read: %s\n", __LINE__,
                   "connection closed by peer");
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): Diagnose: select says the socket is readable but actually "
                   "we can't read ... connection closed?\n",
                   __LINE__);
    return ERR_IO;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): ReadFd: read %d bytes\n", __LINE__,
                 static_cast<int>(n));
  return n;
}

long Channel::WriteFd(const void* buf, size_t len) {
  int err = 0;
  const int ready = WaitReady(m_fd, true, &err);
  if (ready < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: %s\n", __LINE__,
                   strerror(err));
    return ERR_IO;
  }
  if (ready == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: timeout\n", __LINE__);
    return ERR_TIMEOUT;
  }
  const long n = SockSend(m_fd, buf, len, &err);
  if (n == ERR_TIMEOUT) {
    return ERR_TIMEOUT;
  }
  if (n < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): write: %s\n", __LINE__,
                   strerror(err));
    return ERR_IO;
  }
  // Zero bytes accepted for a non-empty request is treated as a broken connection, not as a wait
  // to retry.
  if (n == 0 && len > 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): write: %s\n", __LINE__,
                   "nothing sent");
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): Diagnose: select says the socket is writeable but "
                   "actually we can't write ... connection closed?\n",
                   __LINE__);
    return ERR_IO;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): WriteFd: write %d bytes\n", __LINE__,
                 static_cast<int>(n));
  return n;
}

int Channel::CreateSock(int* fd) {
  return SockCreate(fd) < 0 ? ERR_IO : 0;
}

int Channel::SetLinger(int fd, int seconds) {
  int err = 0;
  if (SockSetLinger(fd, seconds, &err) < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): setsockopt: %s\n", __LINE__,
                   strerror(err));
    return ERR_SYS;
  }
  return 0;
}

int Channel::SetNonBlock(int fd) {
  int err = 0;
  if (SockSetNonBlock(fd, &err) < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): ioctl: Error code: %d\n", __LINE__,
                   err);
    return ERR_SYS;
  }
  return 0;
}

int Channel::ConnectWithTimeout(int fd, const char* ip, int port) {
  int err = 0;
  // A positive result from SockConnectStart is treated as a connect still in progress, which the
  // loop below waits out.
  int rc = fd < 0 || ip == nullptr ? ERR_INVAL : SockConnectStart(fd, ip, port, &err);
  // ERR_INVAL is reported the same way whether it comes from the checks here or from
  // SockConnectStart.
  if (rc == ERR_INVAL) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel(%d): Invalid argumants (ip: %s, port: %d\n", __LINE__,
                   ip != nullptr ? ip : "(null)", port);
    return ERR_INVAL;
  }
  if (rc == 0) {
    return 0;
  }
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): connect: Error Code: %d\n",
                   __LINE__, err);
    return ERR_SYS;
  }
  // start is never moved, so unlike reads and writes the connect time-out counts total elapsed
  // time. With channel_timeout 30 it gives up 30000 ms after the connect began.
  const int64_t start = NowMs();
  for (;;) {
    if (Cancelled()) {
      return ERR_INT;
    }
    rc = WaitReady(fd, true, &err);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): select: Error Code: %d\n",
                     __LINE__, err);
      return ERR_SYS;
    }
    if (rc > 0) {
      // A refused or unreachable connect also polls as writable; only the
      // socket's pending error tells the two apart.
      int pending = 0;
      if (SockGetError(fd, &pending) < 0 || pending != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): connect: Error Code: %d\n",
                       __LINE__, pending);
        return ERR_SYS;
      }
      return 0;
    }
    // Reached when WaitReady returns 0, after a full poll wait or a cancel. The next pass checks
    // the cancel first.
    if (NowMs() - start >= static_cast<int64_t>(channel_timeout) * 1000) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] channel(%d): Channel timed out during connect (%d seconds), abort "
                     "anyway\n",
                     __LINE__, static_cast<int>(channel_timeout));
      return ERR_IO;
    }
  }
}

// Reverses the byte order unconditionally, whatever the host's: 0x0102 becomes 0x0201.
uint64_t Channel::Convert(uint64_t v) {
  return __builtin_bswap64(v);
}

uint32_t Channel::Convert(uint32_t v) {
  return __builtin_bswap32(v);
}

uint16_t Channel::Convert(uint16_t v) {
  return __builtin_bswap16(v);
}
