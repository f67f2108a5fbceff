// The daemon's command line:
//   dodoruzave-daemon [--help | --version] [--] [CONFIG]
// The one operand is the configuration file, as the user interface that
// starts the daemon gives it; any later operand is ignored, as it always
// was. Only an argument that begins with "--" is an option, so a file name
// that begins with a single "-" is still a file name; "--" makes the next
// argument the file even when it begins with "--".
#ifndef DODORUZAVE_CLIENT_DAEMON_COMMAND_LINE_H_
#define DODORUZAVE_CLIENT_DAEMON_COMMAND_LINE_H_

#include <string>

struct DaemonArgs {
  std::string config = "/tmp/client.conf";  // UTF-8, as given
  bool help = false;
  bool version = false;
};

// 0 with `out` filled, or ERR_INVAL with the reason in `*error` for an
// option the daemon does not know. --help and --version end the parse with
// their flag set. Pure.
int ParseDaemonArgs(int argc, const char* const* argv, DaemonArgs* out, std::string* error);

// The text of --help.
const char* DaemonUsage();

#endif  // DODORUZAVE_CLIENT_DAEMON_COMMAND_LINE_H_
