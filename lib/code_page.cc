#include "lib/code_page.h"

#include <climits>
#include <cstring>
#include <cwchar>

int CodePageToNativeStr(const std::string& text, std::wstring& out) {
  std::wstring result;
  result.reserve(text.size());
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc;
    const size_t r = mbrtowc(&wc, p, left, &state);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      return -1;  // invalid, or a sequence cut off at the end
    }
    const size_t used = r == 0 ? 1 : r;  // r == 0: a zero character, one byte
    result.push_back(wc);
    p += used;
    left -= used;
  }
  out.swap(result);
  return 0;
}

int NativeStrToCodePage(const std::wstring& text, std::string& out) {
  std::string result;
  result.reserve(text.size());
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  char buf[MB_LEN_MAX];
  for (wchar_t wc : text) {
    const size_t r = wcrtomb(buf, wc, &state);
    if (r == static_cast<size_t>(-1)) {
      return -1;
    }
    result.append(buf, r);
  }
  out.swap(result);
  return 0;
}

int mbs2wcsIfNeed(wchar_t* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) {
    return -1;
  }
  wmemset(dst, L'\0', n);
  if (src == nullptr) {
    return -1;
  }
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  const char* p = src;
  const size_t r = mbsrtowcs(dst, &p, n - 1, &state);
  if (r == static_cast<size_t>(-1)) {
    wmemset(dst, L'\0', n);
    return -1;
  }
  // p is null once the terminating zero was converted, and rests on it when
  // the text filled the n - 1 units exactly; anywhere else, it did not fit.
  return p == nullptr || *p == '\0' ? 0 : -1;
}

int wcs2mbsIfNeed(char* dst, const std::wstring& src, size_t n) {
  if (dst == nullptr || n == 0) {
    return -1;
  }
  memset(dst, 0, n);
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  const wchar_t* p = src.c_str();
  const size_t r = wcsrtombs(dst, &p, n - 1, &state);
  if (r == static_cast<size_t>(-1)) {
    memset(dst, 0, n);
    return -1;
  }
  return p == nullptr || *p == L'\0' ? 0 : -1;
}
