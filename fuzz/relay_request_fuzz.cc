// The upgrade request as the relay reads it, line by line, and the token
// it carries. Anyone may seal a token (the envelope's key is derived from
// a seed it carries), so a request whose token is the word SEAL has it
// replaced by the sealed "host:port" of the target it names: the fuzzer
// then reaches what the relay accepts, not only what it refuses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "fuzz/relay_lines.h"
#include "velmtunnelclient/velm_crypto.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"

namespace {

// `text` sealed and Base64-encoded as a client sends it; "" when it does
// not fit the request's line.
std::string Sealed(const std::string& text) {
  unsigned char sealed[kVelmLineBufferSize];
  const int n = VELMCryptoEncrypt(sealed, sizeof(sealed),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[kVelmLineBufferSize];
  if (n < 0 || VELMCryptoBase64Encode(b64, sizeof(b64), sealed, static_cast<size_t>(n)) < 0) {
    return "";
  }
  return b64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = RelayLines(data, size);
  VelmTunnelRequest req;
  bool ended = false;
  for (size_t i = 0; i < lines.size() && !ended; ++i) {
    const std::vector<char> line(lines[i].begin(), lines[i].end());
    ended = req.Line(line.data(), line.size());
  }
  if (!ended || !req.Complete()) {
    return 0;  // refused
  }
  std::string token = req.token();
  if (token == "SEAL") {
    token = Sealed(req.host() + ":" + std::to_string(req.port()) + std::string(1, '\0'));
  }
  if (!VELMTunnelTokenMatches(token, req.host(), req.port())) {
    return 0;  // refused
  }
  FuzzCheck(req.port() > 0 && req.port() <= 65535, "an accepted request names a port");
  // The relay connects to the name as a C string and logs it in a line of
  // its own: the name the token was sealed over must be all of it.
  bool plain = !req.host().empty();
  for (unsigned char c : req.host()) {
    plain = plain && c >= 0x20 && c != 0x7F;
  }
  FuzzCheck(plain, "an accepted request names a host without control characters");
  return 0;
}
