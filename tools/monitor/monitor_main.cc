// dodoruzave-monitor: starts the daemon and shows what it does, in the
// terminal and on a local web page.
#include <cstdio>
#include <string>

#include "dz_version.h"
#include "lib/base/command_line.h"
#include "tools/monitor/monitor_app.h"
#include "tools/monitor/monitor_options.h"

int main(int argc, char** argv) {
  MonitorOptions options;
  std::string error;
  const int parsed = ParseMonitorArgs(argc, argv, &options, &error);
  const int answered =
      AnswerCommandLine({"dodoruzave-monitor", DZ_VERSION, MonitorUsage()},
                        AskOf(parsed, options.help, options.version), error, stdout, stderr);
  if (answered >= 0) {
    return answered;
  }
  MonitorApp app(options, stdout);
  return app.Run();
}
