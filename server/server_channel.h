// The channel of one accepted connection.
#ifndef DODORUZAVE_SERVER_SERVER_CHANNEL_H_
#define DODORUZAVE_SERVER_SERVER_CHANNEL_H_

#include <cstdint>

#include "lib/ssl_channel.h"

// A Channel that can look at the next byte without taking it, which is how
// the two request forms that share a command are told apart, that counts
// the bytes it moves each way (so a test can see what a transfer cost on
// the wire), and that can cut the connection after a set number of bytes
// sent (a fault switch for reliability tests). It may continue inside TLS
// (AcceptTls) when the client asks. Owned and used by one connection thread.
class ServerChannel : public SSLChannel {
 public:
  ServerChannel() = default;

  // The next byte of the stream, left unread. Waits at most `wait_ms` when
  // nothing is buffered: ERR_TIMEOUT when nothing came, else 0 or the
  // channel's error.
  int PeekByte(uint8_t* v, int wait_ms);

  // Waits until the next request begins, at most `idle_ms`. 0 when a byte
  // is there (left unread); ERR_IO when the client hung up, which ends a
  // connection normally and is not worth an error line; ERR_TIMEOUT when it
  // stayed idle; ERR_INT when the server stops.
  int WaitForRequest(int64_t idle_ms);

  // Once `bytes` (> 0) have been sent, the socket is shut down.
  void SetCloseAfter(uint64_t bytes) { m_close_after = bytes; }
  // Bytes that went out to the socket / came in from it since the open.
  uint64_t BytesSent() const { return m_sent; }
  uint64_t BytesReceived() const { return m_received; }

 protected:
  long ReadFd(void* buf, size_t len) override;
  long WriteFd(const void* buf, size_t len) override;

 private:
  uint64_t m_close_after = 0;
  uint64_t m_sent = 0;
  uint64_t m_received = 0;
};

#endif  // DODORUZAVE_SERVER_SERVER_CHANNEL_H_
