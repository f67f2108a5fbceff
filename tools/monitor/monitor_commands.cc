/*
 * Maps a terminal key or a web page's button name to the command byte the daemon reads on its
 * standard input; anything unknown gives MONITOR_CMD_NONE.
 */
#include "tools/monitor/monitor_commands.h"

MonitorCommand CommandForKey(int key) {
  switch (key) {
    case 'p':
    case 'P':
      return MONITOR_CMD_PAUSE;
    case 'r':
    case 'R':
      return MONITOR_CMD_RESUME;
    case 'l':
    case 'L':
      return MONITOR_CMD_RELOAD;
    case 'c':
    case 'C':
      return MONITOR_CMD_CONFIRM;
    case 'q':
    case 'Q':
    case 3:  // Ctrl-C, a key while the view reads the terminal raw
      return MONITOR_CMD_QUIT;
    default:
      return MONITOR_CMD_NONE;
  }
}

// Names match exactly and case-sensitively, so "PAUSE" or "" gives MONITOR_CMD_NONE, unlike keys,
// which take either case.
MonitorCommand CommandForName(const std::string& name) {
  if (name == "pause") {
    return MONITOR_CMD_PAUSE;
  }
  if (name == "resume") {
    return MONITOR_CMD_RESUME;
  }
  if (name == "reload") {
    return MONITOR_CMD_RELOAD;
  }
  if (name == "confirm") {
    return MONITOR_CMD_CONFIRM;
  }
  if (name == "quit") {
    return MONITOR_CMD_QUIT;
  }
  return MONITOR_CMD_NONE;
}
