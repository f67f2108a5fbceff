/*
 * Tests for the terminal view: RenderView's layout on tall, short and narrow screens, which daemon
 * line wins when several apply, FitToWidth's handling of control and invalid bytes, and the exact
 * escape bytes ScreenBytes wraps lines in.
 */
#include "tools/monitor/monitor_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a UiMessage with only the fields these tests read; the action and path matter only for
// file events.
UiMessage Msg(uint8_t type, int value, int action = 0, const std::string& path = "") {
  UiMessage m;
  m.type = type;
  m.value = value;
  m.file_action = action;
  m.path = path;
  return m;
}

TEST(MonitorViewTest, ShowsStatusErrorCountsAndTheNewestFiles) {
  MonitorState s;
  s.SetFolder("/home/u/Sync");
  s.Connected();
  s.Apply(Msg(UI_MSG_STATUS, 10), "t");
  s.Apply(Msg(UI_MSG_ERR, -6), "t");
  s.SetCounts(2, 1, true);
  s.Apply(Msg(UI_MSG_FILE_EVENT, 0, 1, "/old.txt"), "09:59:00");
  s.Apply(Msg(UI_MSG_FILE_EVENT, 0, 3, "/new.txt"), "10:00:01");
  // With 10 rows the six header lines leave room = 10 - 6 - 1 = 3 for files, so both events fit,
  // newest first, and one blank line pads down to the keys on the last row.
  const std::vector<std::string> want = {
      "dodoruzave: syncing   folder: /home/u/Sync",
      "last error: -6 Authentication failure",
      "status database: 2 syncing, 1 unsupported",
      "web page: http://127.0.0.1:8386/?token=t",
      "",
      "recent files:",
      "  10:00:01 modified  /new.txt",
      "  09:59:00 created   /old.txt",
      "",
      "p pause  r resume  l reload server  c confirm removals  q quit",
  };
  EXPECT_EQ(RenderView(s, "http://127.0.0.1:8386/?token=t", 10, 80), want);

  // A short window shows the newest file only; a narrow one cuts lines.
  const std::vector<std::string> short_view = RenderView(s, "", 7, 80);
  // Without a web address the header is five lines, so room = 7 - 5 - 1 = 1 and only the newest
  // file is listed, at index 5, right above the keys.
  ASSERT_EQ(short_view.size(), 7u);
  EXPECT_EQ(short_view[5], "  10:00:01 modified  /new.txt");
  EXPECT_EQ(short_view[6], want.back());
  const std::vector<std::string> tiny = RenderView(s, "", 3, 12);
  // Three rows keep the first two lines and the keys; each is then cut to 12 characters, which
  // ends "dodoruzave: " right after its space.
  EXPECT_EQ(tiny, (std::vector<std::string>{"dodoruzave: ", "last error: ", "p pause  r r"}));
}

TEST(MonitorViewTest, TellsWhyTheDaemonIsNotThere) {
  MonitorState s;
  s.Connected();
  s.Disconnected("malformed stream: status 13");
  // With no web address, index 3 holds the daemon or link line; the link error shows only while
  // disconnected and while the daemon has said nothing.
  EXPECT_EQ(RenderView(s, "", 10, 80)[0], "dodoruzave: disconnected   folder: ?");
  EXPECT_EQ(RenderView(s, "", 10, 80)[3], "link: malformed stream: status 13");
  s.DaemonSaid("filter file missing");
  // What the daemon said takes the place of the link error.
  EXPECT_EQ(RenderView(s, "", 10, 80)[3], "daemon: filter file missing");
  s.DaemonExited(255);
  // An exit outranks both and turns the status word to "stopped".
  EXPECT_EQ(RenderView(s, "", 10, 80)[0], "dodoruzave: stopped   folder: ?");
  EXPECT_EQ(RenderView(s, "", 10, 80)[3], "daemon: exited with status 255; q quits");
}

TEST(MonitorViewTest, FileNamesCannotDriveTheTerminal) {
  const struct {
    const char* label;
    std::string text;
    int cols;
    std::string want;
  } cases[] = {
      {"escape sequence", "/a\x1b[2Jb", 80, "/a?[2Jb"},
      {"UTF-8 kept whole", "/\xC3\xA4\xC3\xB6", 3, "/\xC3\xA4\xC3\xB6"},
      {"cut by characters", "/\xC3\xA4\xC3\xB6", 2, "/\xC3\xA4"},
      {"a stray continuation byte", "/\x80x", 80, "/?x"},
      {"a sequence cut at the end", "/\xE2\x82", 80, "/??"},
      {"a lead byte before an escape", "/\xE0\x1b[2J", 80, "/??[2J"},
      {"a C1 control (CSI)", "/a\xC2\x9B[2J", 80, "/a?[2J"},
      {"an overlong '/'", "/\xC0\xAF", 80, "/??"},
      {"a surrogate", "/\xED\xA0\x80", 80, "/???"},
      {"past U+10FFFF", "/\xF4\x90\x80\x80", 80, "/????"},
      {"four bytes, one character", "/\xF0\x9F\x98\x80x", 2, "/\xF0\x9F\x98\x80"},
  };
  // An invalid byte costs one "?" and one column, while a whole valid sequence of up to four bytes
  // costs one column, which is why the emoji case fits in 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FitToWidth(c.text, c.cols), c.want);
  }
  // The cursor goes home, each line's remainder is cleared, CRLF goes only between lines, and
  // everything below the last line is cleared.
  EXPECT_EQ(ScreenBytes({"a", "b"}), "\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J");
}

}  // namespace
