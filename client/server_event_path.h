// Which paths of server events the daemon accepts.
#ifndef DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_
#define DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_

#include <cstddef>
#include <string>

// Why a path is refused; 0 when it is accepted.
enum ServerPathVerdict {
  SPATH_OK = 0,
  SPATH_NOT_UTF8 = 1,
  SPATH_NOT_ABSOLUTE = 2,   // does not begin with "/"
  SPATH_BAD_COMPONENT = 3,  // an empty, "." or ".." component
  SPATH_CONTROL_CHAR = 4,   // U+0000..U+001F, U+007F..U+009F
  SPATH_WORKING_DIR = 5,    // the working directory or below it
  SPATH_TOO_LONG = 6,       // more than kServerPathMaxBytes
};

// The longest path, in UTF-8 bytes with its leading "/", that every store
// of the daemon accepts.
constexpr size_t kServerPathMaxBytes = 1023;

// Judges a path as received from the server (UTF-8 bytes, relative to the
// shared folder). A server path names a place inside the watched folder,
// so anything that could leave it, hide in the daemon's own working
// directory, or be stored differently from how it was received is refused.
// On SPATH_OK the wide form is stored in `*path`.
int CheckServerEventPath(const std::string& utf8, std::wstring* path);

// A short English text of a verdict, for logs.
const char* ServerPathVerdictText(int verdict);

#endif  // DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_
