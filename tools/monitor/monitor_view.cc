#include "tools/monitor/monitor_view.h"

#include <cstdint>

namespace {

const char kKeys[] = "p pause  r resume  l reload server  c confirm removals  q quit";

// The character whose UTF-8 sequence starts at `at`, with its length in
// `*len`; `*len` 0 when no valid sequence starts there (a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF).
uint32_t DecodeUtf8(const std::string& s, size_t at, size_t* len) {
  const unsigned char b0 = static_cast<unsigned char>(s[at]);
  *len = 0;
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  // The lead byte's pattern (mask, value), the sequence's length and the
  // smallest character it may carry.
  static const struct {
    unsigned char mask, lead;
    size_t n;
    uint32_t min;
  } kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  size_t n = 0;
  uint32_t c = 0;
  uint32_t min = 0;
  for (const auto& f : kForms) {
    if ((b0 & f.mask) == f.lead) {
      n = f.n;
      c = b0 & ~f.mask & 0xFFu;
      min = f.min;
    }
  }
  if (n == 0 || s.size() - at < n) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    c = c << 6 | (b & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  *len = n;
  return c;
}

std::string PadRight(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

}  // namespace

std::string FitToWidth(const std::string& text, int cols) {
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < text.size() && used < cols) {
    // Only a whole, shortest UTF-8 sequence is kept: a control character
    // (C1 included) becomes one "?", and so does each byte that starts no
    // valid sequence, so that no byte of a name can start an escape
    // sequence.
    size_t len = 0;
    const uint32_t c = DecodeUtf8(text, i, &len);
    if (len == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += '?';
      i += len == 0 ? 1 : len;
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
