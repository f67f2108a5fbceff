// The relay's answer to the tunnel's upgrade request, as the client judges
// it line by line: only an answer that ends, with a "101" status line and
// no refusing X-Target-Status, opens the tunnel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "fuzz/relay_lines.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"
#include "velmtunnelclient/velm_tunnel_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = RelayLines(data, size);
  VelmTunnelReply reply;
  bool ended = false;
  for (size_t i = 0; i < lines.size() && !ended; ++i) {
    // Each line copied alone, so that a read past it is a read past a
    // buffer.
    const std::vector<char> line(lines[i].begin(), lines[i].end());
    ended = reply.Line(line.data(), line.size());
  }
  if (!ended) {
    return 0;  // the client gives up on an answer that does not end
  }
  const int rc = reply.Result();
  FuzzCheck(rc >= VELMTUNNEL_OK && rc <= 999, "the result is success or a relay status");
  if (rc == VELMTUNNEL_OK) {
    const std::string& status = lines[0];
    FuzzCheck(status.size() >= 12 && status.compare(0, 7, "HTTP/1.") == 0 &&
                  status.compare(8, 4, " 101") == 0,
              "only a 101 answer opens the tunnel");
  }
  return 0;
}
