// The one rule for a path that crosses the wire: what the server accepts
// from a client is exactly what every daemon can store, so that nothing the
// server holds is skipped by the clients that pull it.
#ifndef DODORUZAVE_LIB_WIRE_PATH_H_
#define DODORUZAVE_LIB_WIRE_PATH_H_

#include <cstddef>
#include <string>

// Why a path is refused; 0 when it is accepted. The first failing rule in
// this order is reported.
enum WirePathVerdict {
  WPATH_OK = 0,
  WPATH_NOT_UTF8 = 1,
  WPATH_NOT_ABSOLUTE = 2,   // does not begin with "/"
  WPATH_BAD_COMPONENT = 3,  // an empty, "." or ".." component
  WPATH_CONTROL_CHAR = 4,   // U+0000..U+001F, U+007F..U+009F
  WPATH_WORKING_DIR = 5,    // the daemon's working directory or below it
  WPATH_TOO_LONG = 6,       // more than kWirePathMaxBytes
};

// The longest path, in UTF-8 bytes with its leading "/", that every store
// of the daemon accepts.
constexpr size_t kWirePathMaxBytes = 1023;

// The hidden folder at the top of a watched folder that holds the daemon's
// temporary files and conflict staging; no shared object may live there.
extern const char kWirePathWorkingDir[];

// Judges `utf8`, a path relative to the shared folder. Such a path, appended
// to a directory, always names something inside it. On WPATH_OK the wide
// form is stored in `*wide` when it is given; otherwise `*wide` is left
// alone. Pure; any thread.
int CheckWirePath(const std::string& utf8, std::wstring* wide = nullptr);

// A short English text of a verdict, for logs.
const char* WirePathVerdictText(int verdict);

#endif  // DODORUZAVE_LIB_WIRE_PATH_H_
