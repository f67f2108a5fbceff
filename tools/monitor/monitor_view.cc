#include "tools/monitor/monitor_view.h"

namespace {

const char kKeys[] = "p pause  r resume  l reload server  c confirm removals  q quit";

std::string PadRight(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

}  // namespace

std::string FitToWidth(const std::string& text, int cols) {
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < text.size() && used < cols) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xC0) || i + len > text.size()) {
      out += '?';
      i += 1;
    } else {
      out.append(text, i, len);
      i += len;
    }
    ++used;
  }
  return out;
}

std::vector<std::string> RenderView(const MonitorState& state, const std::string& web_url, int rows,
                                    int cols) {
  std::vector<std::string> lines;
  lines.push_back("dodoruzave: " + state.StatusWord() +
                  "   folder: " + (state.folder().empty() ? "?" : state.folder()));
  const std::string error = state.LastErrorText();
  lines.push_back("last error: " + (error.empty() ? std::string("none") : error));
  if (state.counts_known()) {
    lines.push_back("status database: " + std::to_string(state.syncing_count()) + " syncing, " +
                    std::to_string(state.unsupported_count()) + " unsupported");
  } else {
    lines.push_back("status database: not read yet");
  }
  if (!web_url.empty()) {
    lines.push_back("web page: " + web_url);
  }
  if (state.daemon_exited()) {
    lines.push_back("daemon: exited with status " + std::to_string(state.daemon_status()) +
                    "; q quits");
  } else if (!state.daemon_said().empty()) {
    lines.push_back("daemon: " + state.daemon_said());
  } else if (!state.connected() && !state.link_error().empty()) {
    lines.push_back("link: " + state.link_error());
  }
  lines.push_back("");
  lines.push_back("recent files:");
  const int room = rows - static_cast<int>(lines.size()) - 1;
  int shown = 0;
  for (const MonitorFileRow& f : state.files()) {
    if (shown >= room) {
      break;
    }
    lines.push_back("  " + PadRight(f.time, 9) + PadRight(MonitorState::ActionWord(f.action), 10) +
                    f.path);
    ++shown;
  }
  if (state.files().empty() && room > 0) {
    lines.push_back("  (none yet)");
  }
  while (static_cast<int>(lines.size()) < rows - 1) {
    lines.push_back("");
  }
  lines.push_back(kKeys);
  if (static_cast<int>(lines.size()) > rows) {
    // A screen too short for everything keeps the status and the keys.
    std::vector<std::string> cut(lines.begin(), lines.begin() + std::max(rows - 1, 0));
    if (rows > 0) {
      cut.push_back(kKeys);
    }
    lines.swap(cut);
  }
  for (std::string& l : lines) {
    l = FitToWidth(l, cols);
  }
  return lines;
}

std::string ScreenBytes(const std::vector<std::string>& lines) {
  std::string out = "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += "\x1b[K";
    if (i + 1 < lines.size()) {
      out += "\r\n";
    }
  }
  out += "\x1b[J";
  return out;
}
