/*
 * Exercises MonitorState the way the view uses it: the status word through a daemon's connect,
 * status, pause, disconnect, goodbye and exit; the folding of a repeated error; the trimming of
 * file rows to kMaxFiles; and SetCounts leaving the version alone when nothing new was read.
 */
#include "tools/monitor/monitor_state.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builders for the decoded messages that Apply takes; each one sets the type and only the fields
// that type uses.
UiMessage Status(int v) {
  UiMessage m;
  m.type = UI_MSG_STATUS;
  m.value = v;
  return m;
}
UiMessage Err(int code) {
  UiMessage m;
  m.type = UI_MSG_ERR;
  m.value = code;
  return m;
}
UiMessage File(int action, const std::string& path) {
  UiMessage m;
  m.type = UI_MSG_FILE_EVENT;
  m.file_action = action;
  m.path = path;
  return m;
}
UiMessage Terminate() {
  UiMessage m;
  m.type = UI_MSG_CONNECTION_CONTROL;
  m.value = UI_CONNECTION_TERMINATE;
  return m;
}

// The status word through a daemon's life, as the view shows it.
TEST(MonitorStateTest, TheStatusWordFollowsTheLinkAndTheDaemon) {
  MonitorState s;
  // The steps run in order on one state, so each expected word depends on all the steps above it.
  const struct {
    const char* label;
    std::function<void(MonitorState&)> step;
    const char* want;
  } steps[] = {
      {"before any connection", [](MonitorState&) {}, "starting"},
      {"connected: a daemon starts idle", [](MonitorState& m) { m.Connected(); }, "idle"},
      {"syncing", [](MonitorState& m) { m.Apply(Status(10), "t"); }, "syncing"},
      {"paused by us: the daemon does not announce it", [](MonitorState& m) { m.Paused(); },
       "paused"},
      {"resumed: the daemon tells its status", [](MonitorState& m) { m.Apply(Status(10), "t"); },
       "syncing"},
      {"idle", [](MonitorState& m) { m.Apply(Status(11), "t"); }, "idle"},
      {"the link breaks", [](MonitorState& m) { m.Disconnected("reset"); }, "disconnected"},
      {"a new link forgets the old status", [](MonitorState& m) { m.Connected(); }, "idle"},
      {"told again", [](MonitorState& m) { m.Apply(Status(12), "t"); }, "paused"},
      {"the daemon says goodbye", [](MonitorState& m) { m.Apply(Terminate(), "t"); }, "stopping"},
      {"its stream ends", [](MonitorState& m) { m.Disconnected(""); }, "disconnected"},
      {"the process ends", [](MonitorState& m) { m.DaemonExited(0); }, "stopped"},
  };
  // Every step after the first must raise the version, since each of them makes a change a waiter
  // has to see.
  uint64_t version = s.version();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.label);
    st.step(s);
    EXPECT_EQ(s.StatusWord(), st.want);
    // The first step does nothing, so it is the only one allowed to keep the version.
    if (std::string(st.label) != "before any connection") {
      EXPECT_GT(s.version(), version) << "a change is a new version";
    }
    version = s.version();
  }
  EXPECT_TRUE(s.daemon_exited());
  EXPECT_EQ(s.daemon_status(), 0);
}

TEST(MonitorStateTest, KeepsTheNewestFilesAndErrorsWithTheirTexts) {
  MonitorState s;
  s.Connected();
  EXPECT_EQ(s.LastErrorText(), "");
  s.Apply(Err(-6), "10:00:00");
  s.Apply(Err(-6), "10:00:05");  // told again on a new connection: one row
  s.Apply(Err(-15), "10:00:06");
  EXPECT_EQ(s.LastErrorText(), "-15 User quota not enough");
  // Three errors give two rows, and the repeated -6 keeps its first time, 10:00:00.
  ASSERT_EQ(s.errors().size(), 2u);
  EXPECT_EQ(s.errors()[0].code, -15);
  EXPECT_EQ(s.errors()[1].code, -6);
  EXPECT_EQ(s.errors()[1].time, "10:00:00");

  // Adds 205 events to a deque of 200 rows, so /f0 to /f4 fall off the back; the action cycles
  // through 1 to 4.
  for (size_t i = 0; i < MonitorState::kMaxFiles + 5; ++i) {
    s.Apply(File(1 + static_cast<int>(i % 4), "/f" + std::to_string(i)), "t" + std::to_string(i));
  }
  ASSERT_EQ(s.files().size(), MonitorState::kMaxFiles);
  // The newest index is kMaxFiles + 4, that is 204, and it must be the front row.
  const size_t last = MonitorState::kMaxFiles + 4;
  EXPECT_EQ(s.files().front().path, "/f" + std::to_string(last));
  EXPECT_EQ(s.files().front().time, "t" + std::to_string(last));
  EXPECT_EQ(s.files().back().path, "/f5");
  EXPECT_EQ(MonitorState::ActionWord(s.files().front().action), "created");
  // ActionWord(9) is outside 1 to 4, so it gives "?".
  const std::vector<std::string> words = {MonitorState::ActionWord(1), MonitorState::ActionWord(2),
                                          MonitorState::ActionWord(3), MonitorState::ActionWord(4),
                                          MonitorState::ActionWord(9)};
  EXPECT_EQ(words, (std::vector<std::string>{"created", "removed", "modified", "renamed", "?"}));
}

TEST(MonitorStateTest, CountsChangeOnlyWithANewReading) {
  MonitorState s;
  EXPECT_FALSE(s.counts_known());
  const uint64_t v0 = s.version();
  // A failed reading before any success leaves counts_known false and the version unchanged.
  s.SetCounts(0, 0, false);
  EXPECT_EQ(s.version(), v0) << "nothing read, nothing known";
  s.SetCounts(3, 1, true);
  EXPECT_TRUE(s.counts_known());
  const uint64_t v1 = s.version();
  EXPECT_GT(v1, v0);
  // The same counts again, and then a failed read, both leave the version and the counts as they
  // were.
  s.SetCounts(3, 1, true);
  s.SetCounts(0, 0, false);  // a locked database: the last counts stand
  EXPECT_EQ(s.version(), v1);
  EXPECT_EQ(s.syncing_count(), 3);
  EXPECT_EQ(s.unsupported_count(), 1);
}

}  // namespace
