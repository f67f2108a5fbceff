// Exact conversions between UTF-8 and wide strings. They never consult the
// process locale: the daemon runs under whatever locale the user has, which
// may be "C", while its stores and the wire always carry UTF-8.
#ifndef DODORUZAVE_LIB_BASE_UTF8_H_
#define DODORUZAVE_LIB_BASE_UTF8_H_

#include <string>

// Both return 0, or -1 when the input is not valid (overlong forms,
// surrogates, code points above U+10FFFF, truncated sequences); invalid
// input is refused, never guessed at. `out` is only written on success.
int UTF8ToNativeStr(const std::string& utf8, std::wstring& out);
int NativeStrToUTF8(const std::wstring& wide, std::string& out);

// The one conversion of a path for the system: exact UTF-8, and a path
// holding a zero character is refused as well, since the system call would
// act on the shorter path before it, another file. 0, or -1 with errno
// EILSEQ; `out` is only written on success.
int WideToNativePath(const std::wstring& path, std::string& out);

// Conveniences for log arguments and other places where a failure has no
// consequence: invalid input yields the replacement text "?".
std::string ToUTF8(const std::wstring& wide);
std::wstring FromUTF8(const std::string& utf8);

#endif  // DODORUZAVE_LIB_BASE_UTF8_H_
