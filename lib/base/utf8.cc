/*
 * Converts between UTF-8 and wide strings by hand, one code point per wchar_t, validating each
 * sequence rather than consulting the locale. Each direction builds a local string and swaps it
 * into `out` only when the whole input has passed, so a failure leaves `out` as it was.
 */
#include "lib/base/utf8.h"

#include <cerrno>
#include <cstdint>

namespace {

bool IsScalar(uint32_t cp) {
  return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

int UTF8ToNativeStr(const std::string& utf8, std::wstring& out) {
  std::wstring result;
  result.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const uint8_t b0 = static_cast<uint8_t>(utf8[i]);
    uint32_t cp;
    size_t len;
    uint32_t min;
    // The lead byte fixes the sequence length, its payload bits and the smallest code point that
    // length may carry: 0xC3 gives cp 0x03, len 2, min 0x80.
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
      min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
      min = 0x10000;
    } else {
      return -1;
    }
    // Checked before the continuation loop, so that loop never reads past the end.
    if (n - i < len) {
      return -1;
    }
    for (size_t k = 1; k < len; ++k) {
      const uint8_t b = static_cast<uint8_t>(utf8[i + k]);
      if ((b & 0xC0) != 0x80) {
        return -1;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // For "\xc3\xa9" the continuation adds 0x29, so cp is 0x03 << 6 | 0x29 = 0xE9. The overlong
    // "\xc0\xaf" decodes to 0x2F, below its min of 0x80, and is refused.
    if (cp < min || !IsScalar(cp)) {
      return -1;
    }
    result.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  out.swap(result);
  return 0;
}

int NativeStrToUTF8(const std::wstring& wide, std::string& out) {
  std::string result;
  result.reserve(wide.size());
  for (wchar_t wc : wide) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    if (!IsScalar(cp)) {
      return -1;
    }
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // 0xE9 encodes as 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  out.swap(result);
  return 0;
}

std::string ToUTF8(const std::wstring& wide) {
  std::string out;
  if (NativeStrToUTF8(wide, out) != 0) {
    return "?";
  }
  return out;
}

std::wstring FromUTF8(const std::string& utf8) {
  std::wstring out;
  if (UTF8ToNativeStr(utf8, out) != 0) {
    return L"?";
  }
  return out;
}

int WideToNativePath(const std::wstring& path, std::string& out) {
  if (path.find(L'\0') != std::wstring::npos || NativeStrToUTF8(path, out) != 0) {
    errno = EILSEQ;
    return -1;
  }
  return 0;
}
