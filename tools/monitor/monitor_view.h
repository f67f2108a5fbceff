// The terminal view: the monitor's state as lines of text, and those lines
// as the bytes that paint a terminal. Pure.
#ifndef DODORUZAVE_TOOLS_MONITOR_MONITOR_VIEW_H_
#define DODORUZAVE_TOOLS_MONITOR_MONITOR_VIEW_H_

#include <string>
#include <vector>

#include "tools/monitor/monitor_state.h"

// At most `rows` lines of at most `cols` characters: the status line (status,
// folder), the last error with its text, the status database's counts, the
// web page's address (none when `web_url` is empty), what the daemon
// process said or how it ended, the newest file events (time, action, path)
// as many as fit, and the keys on the last line.
std::vector<std::string> RenderView(const MonitorState& state, const std::string& web_url, int rows,
                                    int cols);

// The bytes that draw `lines` over the whole screen from its top left
// corner, clearing what an earlier frame left.
std::string ScreenBytes(const std::vector<std::string>& lines);

// `text` cut to at most `cols` characters (UTF-8 sequences are kept whole;
// control characters, C1 included, and each byte that is not part of valid
// UTF-8 become "?", so a file name cannot drive the terminal).
std::string FitToWidth(const std::string& text, int cols);

#endif  // DODORUZAVE_TOOLS_MONITOR_MONITOR_VIEW_H_
