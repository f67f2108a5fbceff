// The daemon's command bytes (its standard input), as keys of the terminal
// view and as buttons of the web page call them.
#ifndef DODORUZAVE_TOOLS_MONITOR_MONITOR_COMMANDS_H_
#define DODORUZAVE_TOOLS_MONITOR_MONITOR_COMMANDS_H_

#include <string>

enum MonitorCommand {
  MONITOR_CMD_NONE = 0,
  MONITOR_CMD_QUIT = 1,  // the daemon shuts down
  MONITOR_CMD_RESUME = 2,
  MONITOR_CMD_PAUSE = 3,
  MONITOR_CMD_RELOAD = 4,   // re-read the server address and port
  MONITOR_CMD_CONFIRM = 5,  // confirm the removals the daemon holds back
};

// p pause, r resume, l reload, c confirm, q (or Ctrl-C) quit, either case;
// anything else MONITOR_CMD_NONE.
MonitorCommand CommandForKey(int key);
// "pause", "resume", "reload", "confirm", "quit"; anything else
// MONITOR_CMD_NONE.
MonitorCommand CommandForName(const std::string& name);

#endif  // DODORUZAVE_TOOLS_MONITOR_MONITOR_COMMANDS_H_
