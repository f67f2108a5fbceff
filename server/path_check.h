// The rules a path from a client must pass before the server looks it up or
// names a file after it.
#ifndef DODORUZAVE_SERVER_PATH_CHECK_H_
#define DODORUZAVE_SERVER_PATH_CHECK_H_

#include <string>

// The longest path the wire can carry, in UTF-8 bytes.
constexpr size_t kMaxPathBytes = 8191;

// True when `path` (UTF-8) begins with "/", is valid UTF-8 of at most
// kMaxPathBytes, has no empty, "." or ".." component and no control
// character (below 0x20, or 0x7f). Such a path, appended to a directory,
// always names something inside that directory.
bool ServerPathValid(const std::string& path);

// The parent of a valid path ("/a/b" -> "/a"); "" for a top-level path.
std::string ServerPathParent(const std::string& path);

#endif  // DODORUZAVE_SERVER_PATH_CHECK_H_
