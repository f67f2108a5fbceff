// A channel whose peer is a buffer in memory: what a fuzz target feeds a
// reader, and what the seed writer records a writer's bytes with.
#ifndef DODORUZAVE_FUZZ_FUZZ_CHANNEL_H_
#define DODORUZAVE_FUZZ_FUZZ_CHANNEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/base/errors.h"
#include "lib/channel.h"

// Reads are served from `data` (borrowed; it must outlive the channel), at
// most `max_chunk` bytes per receive when it is not 0, so that the ring's
// refills are split as a slow peer splits them. Once the bytes are used up
// the peer has hung up (ERR_IO), never a wait. Writes succeed and are kept,
// up to kMaxKept bytes, for the seed writer.
//
// Open from construction until Close; one thread.
class FuzzChannel : public Channel {
 public:
  static constexpr size_t kMaxKept = 1 << 20;

  FuzzChannel(const uint8_t* data, size_t size, size_t max_chunk = 0)
      : m_data(data), m_size(size), m_max_chunk(max_chunk) {}
  FuzzChannel() : FuzzChannel(nullptr, 0) {}
  ~FuzzChannel() override { m_open = false; }

  bool IsClosed() const override { return !m_open; }
  void Close() override {
    if (m_open) {
      FlushWrite(0);
      ClearRead();
      ClearWrite();
      m_open = false;
    }
  }

  // Bytes not yet received by the channel (its ring may hold more).
  size_t Unread() const { return m_size - m_pos; }
  const std::string& Written() const { return m_written; }

 protected:
  long ReadFd(void* buf, size_t len) override {
    if (m_pos >= m_size || len == 0) {
      return ERR_IO;
    }
    size_t n = std::min(len, m_size - m_pos);
    if (m_max_chunk != 0) {
      n = std::min(n, m_max_chunk);
    }
    std::memcpy(buf, m_data + m_pos, n);
    m_pos += n;
    return static_cast<long>(n);
  }
  long WriteFd(const void* buf, size_t len) override {
    const size_t keep = std::min(len, kMaxKept - std::min(kMaxKept, m_written.size()));
    m_written.append(static_cast<const char*>(buf), keep);
    return static_cast<long>(len);
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  size_t m_max_chunk;
  bool m_open = true;
  std::string m_written;
};

#endif  // DODORUZAVE_FUZZ_FUZZ_CHANNEL_H_
