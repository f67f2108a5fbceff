#include "server/path_check.h"

#include "lib/base/utf8.h"

bool ServerPathValid(const std::string& path) {
  if (path.size() < 2 || path.size() > kMaxPathBytes || path[0] != '/') {
    return false;
  }
  std::wstring wide;
  if (UTF8ToNativeStr(path, wide) != 0) {
    return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string comp = path.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") {
      return false;
    }
    for (unsigned char c : comp) {
      if (c < 0x20 || c == 0x7f) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

std::string ServerPathParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return std::string();
  }
  return path.substr(0, slash);
}
