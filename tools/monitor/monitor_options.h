// The monitor's command line and what it takes from the daemon's
// configuration file.
#ifndef DODORUZAVE_TOOLS_MONITOR_MONITOR_OPTIONS_H_
#define DODORUZAVE_TOOLS_MONITOR_MONITOR_OPTIONS_H_

#include <map>
#include <string>

constexpr int kMonitorDefaultUiPort = 6695;
constexpr int kMonitorDefaultWebPort = 8386;

// dodoruzave-monitor [--ui-port N] [--web PORT|off] [--headless]
//                    [--daemon PATH] CONFIG
struct MonitorOptions {
  std::string config;  // the daemon's configuration file
  int ui_port = 0;     // 0: the configuration's ui_port
  bool web = true;
  int web_port = kMonitorDefaultWebPort;  // 0 picks a free port
  bool headless = false;
  std::string daemon;  // empty: dodoruzave-daemon beside the monitor, else from PATH
  bool help = false;
  bool version = false;
};

// 0 with `opts` filled, or ERR_INVAL with the reason in `error`. --help and
// --version end the parse with 0 and their flag set; after "--" every
// argument is the configuration file, even one that begins with "-".
int ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions* opts, std::string* error);

const char* MonitorUsage();

// What the monitor needs of the daemon's configuration, resolved as the
// daemon resolves it.
struct DaemonSettings {
  std::string watch;   // absolute
  std::string db_loc;  // absolute
  int ui_port = kMonitorDefaultUiPort;
};

// From the configuration's entries (UTF-8 keys and values): `watch` and
// `db_loc` taken relative to `start_dir` (the daemon's start directory, an
// absolute path), "." and ".." worked out; `ui_port` 6695 when absent or
// not a port.
DaemonSettings SettingsFromConfig(const std::map<std::string, std::string>& entries,
                                  const std::string& start_dir);

#endif  // DODORUZAVE_TOOLS_MONITOR_MONITOR_OPTIONS_H_
