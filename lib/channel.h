// The buffered, time-limited byte stream on which the wire protocol runs.
#ifndef DODORUZAVE_LIB_CHANNEL_H_
#define DODORUZAVE_LIB_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/mono_clock.h"

// Owns one connected TCP socket and two ring buffers of `capacity` bytes
// (write and read). Integers travel most significant byte first. Writes only
// queue: bytes reach the socket when the ring would overflow, on
// FlushWrite, or on Close. Reads are served from the read ring, refilled
// from the socket on demand, at most `capacity` bytes per refill.
//
// Waits are bounded twice: one readiness poll lasts m_timeout_ms, and a
// read, write or connect gives up after channel_timeout seconds without
// progress. The cancel flag, owned by the using task, is read on every pass,
// so a cancel is seen within one poll wait.
//
// Variants (TLS, proxies, tunnels, the notification socket) derive from it
// and replace ReadFd/WriteFd (and, where they must, the connect); they
// inherit the buffering, the time-outs and the cancel flag. A variant closes
// itself in its own destructor: by the time the base destructor runs, a
// flush could only reach the raw socket, past the variant's transport.
//
// Threads: one thread at a time uses a channel; only the int behind the
// cancel flag is written by another thread. It is read with an atomic load,
// so writers should store it with __atomic_store_n (a plain store works on
// every platform we build for, but is a data race in the language's terms).
class Channel {
 public:
  static constexpr size_t kDefaultCapacity = 8192;
  static constexpr int kDefaultPollWaitMs = 3000;
  static constexpr uint32_t kDefaultTimeoutSec = 60;

  explicit Channel(size_t capacity = kDefaultCapacity);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Does nothing; a slot for variants opened by a name. Returns 0.
  virtual int Open(const char* name);
  // Adopts a socket that is already connected (e.g. accepted by a server).
  // With `setOptions`, applies linger (1 s) and non-blocking mode; without
  // it the caller must have made the socket non-blocking. 0, or ERR_INVAL
  // (already open, invalid fd) / ERR_SYS (an option failed).
  virtual int Open(int fd, bool isSSL, bool setOptions);
  // Connects to a dotted IPv4 address (no name resolution), waiting at most
  // channel_timeout seconds. A null host or a negative port closes the
  // channel and returns 0 without connecting. Otherwise 0, ERR_IO (socket,
  // connect or time-out failure, refused connection, text that is not a
  // dotted address), ERR_SYS (options) or ERR_INT (cancelled while pending).
  virtual int Open(const char* host, int port, bool isSSL);
  // Flushes what is queued (result ignored), shuts the socket down and
  // closes it. Closing a closed channel does nothing.
  virtual void Close();

  // Set while the channel is closed, the time-out is its configuration:
  // every Open starts from it. Set while it is open (a reply on its way, a
  // long transfer), it lasts until the next Open, so a reconnect does not
  // inherit what one exchange needed.
  virtual void SetTimeout(uint32_t seconds) {
    channel_timeout = seconds;
    if (IsClosed()) {
      m_open_timeout = seconds;
    }
  }
  virtual void SetFlag(int* cancel_flag) { flag = cancel_flag; }

  // Exactly their width, most significant byte first. 0 or an error.
  virtual int ReadByte(uint8_t* v);
  virtual int ReadInt16(uint16_t* v);
  virtual int ReadInt32(uint32_t* v);
  virtual int ReadInt64(uint64_t* v);
  virtual int WriteByte(uint8_t v);
  virtual int WriteInt16(uint16_t v);
  virtual int WriteInt32(uint32_t v);
  virtual int WriteInt64(uint64_t v);

  // Reads exactly `len` bytes; 0 only when all arrived. On failure `got`
  // says how many were delivered to `buf` before it.
  virtual int Read(char* buf, size_t len);
  virtual int Read(char* buf, size_t len, size_t& got);
  // Queues `len` <= capacity bytes (ERR_INVAL beyond), first sending just
  // as many of the oldest queued bytes as the ring would overflow by.
  virtual int Write(const char* buf, size_t len);
  virtual void ClearRead() { r_size = r_head = 0; }
  virtual void ClearWrite() { w_size = w_head = 0; }
  // Sends at least `atLeast` queued bytes, or all of them for 0.
  virtual int FlushWrite(int atLeast);
  // Not supported by any channel: ERR_SYS.
  virtual int GetPeerInfo(std::wstring& address, int& port);
  virtual bool IsClosed() const { return m_fd == -1; }

  // The wait of one readiness poll, in milliseconds (3000 by default). Tests
  // shorten it; nothing else needs to.
  void SetPollWait(int ms) { m_timeout_ms = ms; }
  // The clock that time-outs are judged by (not owned; it must outlive the
  // channel): the system's steady clock unless a test gives another.
  void SetClock(MonoClock* clock) { m_clock = clock; }
  uint32_t GetTimeout() const { return channel_timeout; }
  size_t Capacity() const { return capacity; }
  bool IsSSL() const { return m_isSSL; }

 protected:
  // One receive from / one send to the transport: a count > 0, or
  // ERR_TIMEOUT (nothing ready within one poll wait), ERR_IO, ERR_SYS,
  // ERR_INVAL.
  virtual long ReadFd(void* buf, size_t len);
  virtual long WriteFd(const void* buf, size_t len);
  // Refills the read ring until at least `want` new bytes have arrived.
  virtual int ReadMore(int want);

  virtual int CreateSock(int* fd);
  virtual int SetLinger(int fd, int seconds);
  virtual int SetNonBlock(int fd);
  virtual int ConnectWithTimeout(int fd, const char* ip, int port);

  static uint64_t Convert(uint64_t v);
  static uint32_t Convert(uint32_t v);
  static uint16_t Convert(uint16_t v);

  // True when the owner asked us to give up.
  bool Cancelled() const;
  // One readiness wait of up to m_timeout_ms, polled in short slices so a
  // cancel is seen within kCancelSliceMs: then it returns 0, like a wait
  // that ran out, and the caller's next pass reports the cancel. Otherwise
  // as SockPoll.
  int WaitReady(int fd, bool for_write, int* err) const;
  int64_t NowMs() const { return m_clock->NowMs(); }

  int m_fd = -1;
  char* w_buf = nullptr;
  size_t w_head = 0;
  size_t w_size = 0;
  char* r_buf = nullptr;
  size_t r_head = 0;
  size_t r_size = 0;
  const size_t capacity;
  int m_timeout_ms = kDefaultPollWaitMs;
  uint32_t channel_timeout = kDefaultTimeoutSec;  // seconds without progress
  uint32_t m_open_timeout = kDefaultTimeoutSec;   // what each Open starts from
  int* flag = nullptr;                            // not owned
  bool m_isSSL = false;
  MonoClock* m_clock = MonoClock::System();  // not owned
};

#endif  // DODORUZAVE_LIB_CHANNEL_H_
