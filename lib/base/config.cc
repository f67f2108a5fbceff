#include "lib/base/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"

namespace {

// Lines are read in pieces of at most this many bytes; a longer line is read
// as several lines.
constexpr int kLineBytes = 8192;
// Keys and values longer than this many characters are refused rather than cut.
constexpr size_t kMaxChars = 1023;

// Locale-independent classes: bytes >= 0x80 are ordinary value characters
// whatever LC_CTYPE says.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool IsLineEnd(char c) {
  return c == '\0' || c == '\n' || c == '\r';
}

const char* SkipSpace(const char* p) {
  while (*p != '\0' && IsSpace(*p)) {
    ++p;
  }
  return p;
}

}  // namespace

int Config::read(const std::wstring& path) {
  m_map.clear();
  m_error.clear();
  std::string narrow;
  if (path.empty() || NativeStrToUTF8(path, narrow) != 0) {
    m_error = "invalid path";
    return -1;
  }
  ScopedFd fd;
  int err = 0;
  if (OpenRegularFile(narrow, 0, &fd, &err) != 0) {
    m_error = err == EINVAL || err == EISDIR ? "not a regular file" : strerror(err);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    m_error = strerror(errno);
    return -1;
  }
  if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) {
    m_error = "owned by another user or writable by others";
    return -1;
  }
  ScopedFile file(fdopen(fd.get(), "r"));
  if (file == nullptr) {
    m_error = strerror(errno);
    return -1;
  }
  fd.release();
  FILE* fp = file.get();

  char line[kLineBytes];
  int line_no = 0;
  int rc = 0;
  while (fgets(line, sizeof(line), fp) != nullptr) {
    // A piece that did not reach the newline continues on the same line
    // number: report the line a person sees in an editor.
    const size_t len = strlen(line);
    const bool whole = len > 0 && line[len - 1] == '\n';
    ++line_no;
    if (parse_line(line, line_no) != 0) {
      rc = -1;
      break;
    }
    if (!whole && !feof(fp)) {
      --line_no;
    }
  }
  if (rc == 0 && ferror(fp)) {
    m_error = "read error";
    rc = -1;
  }
  if (rc != 0) {
    m_map.clear();
  }
  return rc;
}

int Config::parse_line(const char* line, int line_no) {
  auto fail = [&](const char* why) {
    m_error = "line " + std::to_string(line_no) + ": " + why;
    return -1;
  };

  const char* p = SkipSpace(line);
  const char* key_begin = p;
  while (IsKeyChar(*p)) {
    ++p;
  }
  const std::string key(key_begin, p);
  if (*p == '#' || IsLineEnd(*p)) {
    return 0;
  }
  p = SkipSpace(p);
  if (*p != '=') {
    return fail("expected '=' after the key");
  }
  p = SkipSpace(p + 1);
  if (IsLineEnd(*p)) {
    return fail("missing value");
  }

  std::string value;
  if (*p == '"' || *p == '\'') {
    const char quote = *p++;
    const char* begin = p;
    while (*p != quote) {
      if (IsControl(*p)) {
        return fail("unterminated quoted value");
      }
      ++p;
    }
    value.assign(begin, p);
    ++p;
  } else {
    const char* begin = p;
    while (*p != ' ' && !IsControl(*p)) {
      ++p;
    }
    value.assign(begin, p);
  }
  p = SkipSpace(p);
  if (*p != '\0' && *p != '#') {
    return fail("unexpected text after the value");
  }

  std::wstring wkey;
  std::wstring wvalue;
  if (UTF8ToNativeStr(key, wkey) != 0 || UTF8ToNativeStr(value, wvalue) != 0) {
    return fail("not valid UTF-8");
  }
  if (wkey.size() > kMaxChars || wvalue.size() > kMaxChars) {
    return fail("key or value longer than 1023 characters");
  }
  m_map[wkey] = wvalue;
  return 0;
}

int Config::get_int(const std::wstring& key) const {
  auto it = m_map.find(key);
  if (it == m_map.end() || it->second.empty()) {
    return 0;
  }
  // Stream extraction semantics: leading white space, optional sign, digits;
  // anything else gives 0. Out-of-range values clamp like strtol does.
  const wchar_t* s = it->second.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  const long v = wcstol(s, &end, 10);
  if (end == s) {
    return 0;
  }
  if (errno == ERANGE || v > 0x7fffffffL || v < -0x7fffffffL - 1) {
    return v < 0 ? -0x7fffffff - 1 : 0x7fffffff;
  }
  return static_cast<int>(v);
}
