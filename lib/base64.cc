/*
 * Encodes bytes as standard Base64 and decodes it into a caller's buffer. The two fixed-buffer
 * entry points check their arguments and the input cap, then share EncodeToBuffer, which copies
 * Base64Encode's text into a zeroed array. Decoding takes four characters at a time and validates
 * each one and the placement of "=".
 */
#include "lib/base64.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for anything else ("="
// included).
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// At most 3068 characters reach the 3072-byte buffer, so the zeroed remainder always terminates
// the text.
char* EncodeToBuffer(const unsigned char* data, size_t len) {
  const std::string text = Base64Encode(data, len);
  char* buf = new char[kBase64BufferBytes]();
  memcpy(buf, text.data(), text.size());
  return buf;
}

}  // namespace

std::string Base64Encode(const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  // Each full three-byte group becomes four characters: "Man" packs to 0x4D616E and splits into
  // sextets 19, 22, 5, 46, giving "TWFu".
  for (; i + 3 <= len; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (len - i == 1) {
    const unsigned v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (len - i == 2) {
    // Two leftover bytes give three characters and one "=": "Ma" is 0x4D6100, sextets 19, 22, 4,
    // so "TWE=".
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

char* SzBase64EncBuffer(const unsigned char* data, int len) {
  if (data == nullptr || len < 0 || len > kBase64MaxInput) {
    return nullptr;
  }
  return EncodeToBuffer(data, static_cast<size_t>(len));
}

char* SzBase64EncOneLine(const unsigned char* data, int len) {
  if (data == nullptr || len < 0) {
    return nullptr;
  }
  // Only the bytes before the first zero count, so the cap applies to that prefix, and a longer
  // input with an early zero is still encoded.
  const void* zero = memchr(data, 0, static_cast<size_t>(len));
  const size_t n =
      zero != nullptr ? static_cast<const unsigned char*>(zero) - data : static_cast<size_t>(len);
  if (n > static_cast<size_t>(kBase64MaxInput)) {
    return nullptr;
  }
  return EncodeToBuffer(data, n);
}

bool EncBase64Dec(const char* text, size_t len, char* out, size_t* outLen) {
  if (text == nullptr || out == nullptr || outLen == nullptr || len % 4 != 0) {
    return false;
  }
  const size_t capacity = *outLen;
  size_t n = 0;
  for (size_t i = 0; i < len; i += 4) {
    const bool last = i + 4 == len;
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Fill only at the end of the last group, at most two, and nothing
        // but fill after the first.
        if (!last || k < 2) {
          return false;
        }
        ++fill;
        v[k] = 0;
        continue;
      }
      if (fill > 0) {
        return false;
      }
      v[k] = Sextet(c);
      if (v[k] < 0) {
        return false;
      }
    }
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Each "=" removes one output byte: "TWE=" yields 0x4D6100 with fill 1 and so writes two
    // bytes, "Ma". Capacity is checked before any byte of the group is written.
    const int bytes = 3 - fill;
    if (n + bytes > capacity) {
      return false;
    }
    out[n++] = static_cast<char>((bits >> 16) & 0xff);
    if (bytes > 1) {
      out[n++] = static_cast<char>((bits >> 8) & 0xff);
    }
    if (bytes > 2) {
      out[n++] = static_cast<char>(bits & 0xff);
    }
  }
  *outLen = n;
  return true;
}
