// The relay handshake's lines as the two sides receive them: each up to and
// including its LF, a longer one in pieces of the line buffer's size less
// one (RecvlineWithTimeout), at most 100 lines (what either side reads
// before it gives up on the other).
#ifndef DODORUZAVE_FUZZ_RELAY_LINES_H_
#define DODORUZAVE_FUZZ_RELAY_LINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmtunnelclient/velm_tunnel_handshake.h"

inline std::vector<std::string> RelayLines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  const char* p = reinterpret_cast<const char*>(data);
  size_t at = 0;
  while (at < size && lines.size() < 100) {
    size_t n = 0;
    while (at + n < size && n < kVelmLineBufferSize - 1 && (n == 0 || p[at + n - 1] != '\n')) {
      ++n;
    }
    lines.emplace_back(p + at, n);
    at += n;
  }
  return lines;
}

#endif  // DODORUZAVE_FUZZ_RELAY_LINES_H_
