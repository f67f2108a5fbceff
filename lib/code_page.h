// Conversions between wide strings and the multibyte encoding of the C
// library's current locale (LC_CTYPE), for text that comes from or goes to
// the local system rather than the stores or the wire (those are UTF-8; see
// lib/base/utf8.h).
#ifndef DODORUZAVE_LIB_CODE_PAGE_H_
#define DODORUZAVE_LIB_CODE_PAGE_H_

#include <cstddef>
#include <string>

// Both return 0, or -1 when the text cannot be represented (out is then
// untouched). An empty input gives an empty output. Embedded zero
// characters are converted like any other; there is no length limit.
// Thread-safe as long as no thread changes the locale meanwhile.
int CodePageToNativeStr(const std::string& text, std::wstring& out);
int NativeStrToCodePage(const std::wstring& text, std::string& out);

// Fixed-buffer forms: zero the n units of dst, then convert the
// zero-terminated src into at most n - 1 units, so dst always ends with a
// zero. 0, or -1 for a null or empty buffer, a character that cannot be
// converted, or a text that did not fit (dst then holds the converted start,
// never a partial character).
int mbs2wcsIfNeed(wchar_t* dst, const char* src, size_t n);
int wcs2mbsIfNeed(char* dst, const std::wstring& src, size_t n);

#endif  // DODORUZAVE_LIB_CODE_PAGE_H_
