// The monitor's side of what it reads: the daemon's notification stream as
// the listener receives it, in pieces of any size (any local process may
// connect to that port), the lines of the daemon's standard error and the
// folder named by the configuration; and what it makes of them, the
// terminal view and the web page's state.
//
// Input: rows, columns, a seed for the piece sizes, a 2-byte length and
// that much of the daemon's output, a 1-byte length and that much of the
// folder; the rest is the stream.
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "lib/base/errors.h"
#include "lib/base/utf8.h"
#include "lib/ui_message.h"
#include "tools/monitor/monitor_state.h"
#include "tools/monitor/monitor_view.h"
#include "tools/monitor/ui_stream.h"
#include "tools/monitor/web_page.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, m_size - m_at);
    std::string out(reinterpret_cast<const char*>(m_data + m_at), n);
    m_at += n;
    return out;
  }
  std::string Rest() { return Bytes(m_size - m_at); }

 private:
  const uint8_t* const m_data;
  const size_t m_size;
  size_t m_at = 0;
};

bool SameMessage(const UiMessage& a, const UiMessage& b) {
  return a.type == b.type && a.value == b.value && a.file_action == b.file_action &&
         a.file_type == b.file_type && a.path == b.path && a.session == b.session;
}

bool IsUtf8(const std::string& s) {
  std::wstring unused;
  return UTF8ToNativeStr(s, unused) == 0;
}

// What a terminal shows of a line: UTF-8 without control characters (C0,
// DEL, C1), at most `cols` characters.
bool Paintable(const std::string& line, int cols) {
  std::wstring wide;
  if (UTF8ToNativeStr(line, wide) != 0 || static_cast<int>(wide.size()) > std::max(cols, 0)) {
    return false;
  }
  for (wchar_t c : wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return true;
}

// The web page's JSON reads back, strictly, with every text that was
// UTF-8 as it was.
void CheckJson(const MonitorState& state) {
  const std::string json = StateJson(state);
  FuzzCheck(json.find('\n') == std::string::npos, "the state is one line");
  Json::CharReaderBuilder b;
  Json::CharReaderBuilder::strictMode(&b.settings_);
  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errors;
  FuzzCheck(reader->parse(json.data(), json.data() + json.size(), &v, &errors),
            "the state is JSON");
  const auto same = [](const Json::Value& got, const std::string& want) {
    return !IsUtf8(want) || (got.isString() && got.asString() == want);
  };
  FuzzCheck(same(v["folder"], state.folder()) && same(v["session"], state.session()) &&
                same(v["link_error"], state.link_error()) &&
                same(v["daemon"]["said"], state.daemon_said()),
            "the state's texts read back");
  FuzzCheck(v["files"].size() == state.files().size(), "every file row is in the state");
  for (Json::ArrayIndex i = 0; i < v["files"].size(); ++i) {
    FuzzCheck(same(v["files"][i]["path"], state.files()[i].path), "a file's path reads back");
  }
}

void CheckView(const MonitorState& state, int rows, int cols) {
  const std::vector<std::string> lines =
      RenderView(state, "http://127.0.0.1:8386/?token=00", rows, cols);
  FuzzCheck(static_cast<int>(lines.size()) <= std::max(rows, 0), "the view fits the rows");
  size_t escapes = 0;
  for (const std::string& l : lines) {
    FuzzCheck(Paintable(l, cols), "a line of the view is UTF-8 text that fits the columns");
  }
  const std::string screen = ScreenBytes(lines);
  for (char c : screen) {
    escapes += c == '\x1b' ? 1 : 0;
  }
  FuzzCheck(escapes == lines.size() + 2, "only the view's own escape sequences reach the screen");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int rows = in.Byte() % 64 - 2;
  const int cols = static_cast<int>(in.Byte()) - 2;
  uint32_t pieces = in.Byte();
  const size_t said_len = static_cast<size_t>(in.Byte()) << 8 | in.Byte();
  const std::string said = in.Bytes(said_len);
  const std::string folder = in.Bytes(in.Byte());
  const std::string stream = in.Rest();

  // The stream decoded in one piece is what the listener must make of it
  // in any pieces.
  std::vector<UiMessage> whole;
  bool whole_failed = false;
  for (size_t at = 0; at < stream.size();) {
    UiMessage m;
    std::string why;
    const long n = UiDecode(stream.data() + at, stream.size() - at, &m, &why);
    if (n <= 0) {
      whole_failed = n < 0;
      break;
    }
    whole.push_back(m);
    at += static_cast<size_t>(n);
  }

  MonitorState state;
  state.SetFolder(folder);
  state.Connected();
  UiStream ui;
  std::vector<UiMessage> got;
  std::string why;
  int rc = 0;
  size_t at = 0;
  while (at < stream.size() && rc == 0) {
    // Piece sizes from 1 byte to a few socket reads, by a small generator.
    pieces = pieces * 1103515245u + 12345u;
    const size_t len = std::min(stream.size() - at, size_t{1} + (pieces >> 16) % 20000);
    const size_t before = got.size();
    rc = ui.Feed(stream.data() + at, len, &got, &why);
    for (size_t i = before; i < got.size(); ++i) {
      state.Apply(got[i], "10:00:00");
    }
    FuzzCheck(ui.pending() <= 3 + kUiMaxSessionBytes, "no more than one message is held back");
    at += len;
  }
  FuzzCheck((rc == ERR_PROTO && !why.empty()) || rc == 0, "a malformed stream says why");
  FuzzCheck((rc != 0) == whole_failed, "pieces fail where the whole fails");
  FuzzCheck(got.size() == whole.size(), "pieces give the messages the whole gives");
  for (size_t i = 0; i < got.size(); ++i) {
    FuzzCheck(SameMessage(got[i], whole[i]), "pieces give the messages the whole gives");
  }
  if (rc != 0) {
    state.Disconnected("malformed message from the daemon: " + why);
  }
  FuzzCheck(state.files().size() <= MonitorState::kMaxFiles &&
                state.errors().size() <= MonitorState::kMaxErrors,
            "the state keeps its bounds");

  // The daemon's standard error, line by line, as the monitor takes it.
  for (size_t from = 0; from < said.size();) {
    size_t nl = said.find('\n', from);
    nl = nl == std::string::npos ? said.size() : nl;
    if (nl > from) {
      state.DaemonSaid(said.substr(from, nl - from));
    }
    from = nl + 1;
  }

  CheckView(state, rows, cols);
  CheckJson(state);
  return 0;
}
