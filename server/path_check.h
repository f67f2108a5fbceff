// The rules a path from a client must pass before the server looks it up or
// names a file after it.
#ifndef DODORUZAVE_SERVER_PATH_CHECK_H_
#define DODORUZAVE_SERVER_PATH_CHECK_H_

#include <string>

#include "lib/wire_path.h"

// The longest path the server accepts, in UTF-8 bytes: what every daemon
// can store, far below what the wire could carry.
constexpr size_t kMaxPathBytes = kWirePathMaxBytes;

// True when `path` (UTF-8) passes the rule every client applies to what it
// pulls (CheckWirePath): begins with "/", valid UTF-8 of at most
// kMaxPathBytes, no empty, "." or ".." component, no control character
// (C0, DEL or C1), not in the daemons' working directory. Such a path,
// appended to a directory, always names something inside that directory.
bool ServerPathValid(const std::string& path);

// The parent of a valid path ("/a/b" -> "/a"); "" for a top-level path.
std::string ServerPathParent(const std::string& path);

#endif  // DODORUZAVE_SERVER_PATH_CHECK_H_
