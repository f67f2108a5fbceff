// The relay token as the relay opens it: Base64 text, then the envelope
// (format check, 3DES, fill), each into buffers of several sizes, exactly
// as large as they say, so that a write past one is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "velmtunnelclient/velm_crypto.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"

namespace {

const size_t kCaps[] = {0, 1, 7, 64, kVelmLineBufferSize};

// Decodes `text` into a buffer of `cap` bytes: the bytes, or false.
bool Decoded(const std::string& text, size_t cap, std::string* out) {
  std::vector<unsigned char> buf(cap);
  const int n = VELMCryptoBase64Decode(buf.data(), cap, text.data(), text.size());
  if (n < 0) {
    return false;
  }
  FuzzCheck(static_cast<size_t>(n) <= cap, "Base64 decodes within its buffer");
  out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  return true;
}

bool Opened(const std::string& envelope, size_t cap, std::string* out) {
  std::vector<unsigned char> buf(cap);
  const int n = VELMCryptoDecrypt(
      buf.data(), cap, reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size());
  if (n < 0) {
    return false;
  }
  FuzzCheck(static_cast<size_t>(n) <= cap, "an envelope opens within its buffer");
  out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  return true;
}

// Opens `envelope` into buffers of every size: a larger one takes what a
// smaller one took; the plaintext from the largest, or false.
bool OpenedAnySize(const std::string& envelope, std::string* plain) {
  const bool format_ok =
      VELMCryptoValidateFormat(reinterpret_cast<const unsigned char*>(envelope.data()),
                               envelope.size()) == 0;
  bool before = false;
  std::string first;
  for (size_t cap : kCaps) {
    std::string got;
    const bool ok = Opened(envelope, cap, &got);
    FuzzCheck(!ok || format_ok, "only an envelope of the format opens");
    FuzzCheck(!before || (ok && got == first), "a larger buffer opens what a smaller one did");
    if (ok && !before) {
      first = got;
    }
    before = before || ok;
    if (cap == kVelmLineBufferSize) {
      *plain = got;
      return ok;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The input as a token's text.
  bool before = false;
  std::string first;
  std::string sealed;
  for (size_t cap : kCaps) {
    std::string got;
    const bool ok = Decoded(text, cap, &got);
    FuzzCheck(!before || (ok && got == first), "a larger buffer decodes what a smaller one did");
    if (ok && !before) {
      first = got;
    }
    before = before || ok;
    sealed = got;
  }
  if (before) {
    // Encoded again, the bytes decode the same.
    char again[4 * kVelmLineBufferSize];
    const int n = VELMCryptoBase64Encode(
        again, sizeof(again), reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size());
    FuzzCheck(n >= 0 && static_cast<size_t>(n) == text.size(), "the encoding is as long");
    std::string back;
    FuzzCheck(Decoded(std::string(again, static_cast<size_t>(n)), kVelmLineBufferSize, &back) &&
                  back == sealed,
              "what was decoded encodes and decodes the same");
    std::string plain;
    if (OpenedAnySize(sealed, &plain)) {
      // A plaintext "host:port" with its zero is the target the token
      // names, and the relay's check agrees.
      const size_t colon = plain.rfind(':');
      if (!plain.empty() && plain.back() == '\0' && colon != std::string::npos) {
        const std::string host = plain.substr(0, colon);
        const std::string digits = plain.substr(colon + 1, plain.size() - colon - 2);
        if (!digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos &&
            std::to_string(std::stoi(digits)) == digits) {
          FuzzCheck(VELMTunnelTokenMatches(text, host, std::stoi(digits)),
                    "a token opens to the target it names");
        }
      }
    }
  }

  // The input as an envelope, Base64 aside: the format and the cipher.
  std::string plain;
  OpenedAnySize(text, &plain);
  return 0;
}
