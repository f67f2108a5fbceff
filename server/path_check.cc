/*
 * Checks client paths against the shared wire rule, and cuts a path back to its parent component.
 */
#include "server/path_check.h"

bool ServerPathValid(const std::string& path) {
  return CheckWirePath(path) == WPATH_OK;
}

std::string ServerPathParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return std::string();
  }
  return path.substr(0, slash);
}
