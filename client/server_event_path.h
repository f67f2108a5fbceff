// Which paths of server events the daemon accepts.
#ifndef DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_
#define DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_

#include <cstddef>
#include <string>

#include "lib/wire_path.h"

// Why a path is refused; 0 when it is accepted. The rule is the one the
// server applies to what it accepts (lib/wire_path.h).
enum ServerPathVerdict {
  SPATH_OK = WPATH_OK,
  SPATH_NOT_UTF8 = WPATH_NOT_UTF8,
  SPATH_NOT_ABSOLUTE = WPATH_NOT_ABSOLUTE,
  SPATH_BAD_COMPONENT = WPATH_BAD_COMPONENT,
  SPATH_CONTROL_CHAR = WPATH_CONTROL_CHAR,
  SPATH_WORKING_DIR = WPATH_WORKING_DIR,
  SPATH_TOO_LONG = WPATH_TOO_LONG,
};

// The longest path, in UTF-8 bytes with its leading "/", that every store
// of the daemon accepts.
constexpr size_t kServerPathMaxBytes = kWirePathMaxBytes;

// Judges a path as received from the server (UTF-8 bytes, relative to the
// shared folder). A server path names a place inside the watched folder,
// so anything that could leave it, hide in the daemon's own working
// directory, or be stored differently from how it was received is refused.
// On SPATH_OK the wide form is stored in `*path`.
int CheckServerEventPath(const std::string& utf8, std::wstring* path);

// A short English text of a verdict, for logs.
const char* ServerPathVerdictText(int verdict);

#endif  // DODORUZAVE_CLIENT_SERVER_EVENT_PATH_H_
