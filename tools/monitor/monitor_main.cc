// dodoruzave-monitor: starts the daemon and shows what it does, in the
// terminal and on a local web page.
#include <cstdio>
#include <string>

#include "tools/monitor/monitor_app.h"
#include "tools/monitor/monitor_options.h"

int main(int argc, char** argv) {
  MonitorOptions options;
  std::string error;
  if (ParseMonitorArgs(argc, argv, &options, &error) != 0) {
    fprintf(stderr, "dodoruzave-monitor: %s\n%s", error.c_str(), MonitorUsage());
    return 2;
  }
  if (options.help) {
    fputs(MonitorUsage(), stdout);
    return 0;
  }
  MonitorApp app(options, stdout);
  return app.Run();
}
