// A daemon whose disk is full (its writes fail with ENOSPC through the
// fault gate, armed from outside by DZ_FAULT) while the server's changes
// arrive: every file it had stays whole and as it was, no path ever holds
// part of a download, the user hears of the full disk once, and once space
// is back the folder catches up by itself.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/ui_message.h"
#include "lib/ui_test_listener.h"
#include "tests/convergence_rig.h"

namespace {

std::string Body(char fill, size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += fill + std::to_string(i) + " some words to make a line of it\n";
  }
  return s.substr(0, n);
}

std::vector<int32_t> Errors(UiTestListener& ui) {
  std::vector<int32_t> out;
  for (const UiTestListener::Conn& c : ui.Conns()) {
    for (const UiMessage& m : c.msgs) {
      if (m.type == UI_MSG_ERR) {
        out.push_back(m.value);
      }
    }
  }
  return out;
}

TEST(DiskFullE2ETest, DownloadsWaitForSpaceAndLeaveEveryFileWhole) {
  TestDir top;
  const std::string filter = ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default");
  RigServer server(top.path(), DZ_SERVER_PATH);
  RigDaemon a(top.path(), "a", DZ_DAEMON_PATH, filter);
  RigDaemon b(top.path(), "b", DZ_DAEMON_PATH, filter);
  UiTestListener ui;
  ASSERT_TRUE(ui.listening());
  b.SetExtraConf("ui_port = " + std::to_string(ui.port()) + "\n");
  const std::string full = top.Sub("full");
  std::string why;
  ASSERT_TRUE(server.Start({}, &why)) << why;
  ASSERT_TRUE(a.Start(server.port(), "", &why)) << why;
  ASSERT_TRUE(b.Start(server.port(), "write:1+:ENOSPC:" + full, &why)) << why;
  EXPECT_NE(ReadTextFile(b.dir() + "/daemon.out.1").find("DZ_FAULT: armed write:1+:ENOSPC:" + full),
            std::string::npos);

  // What both hold before the disk fills: files for a delta and for whole
  // transfers, one in a directory.
  ASSERT_EQ(mkdir((a.folder() + "/d").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> before = {
      {"/small.txt", Body('s', 300)},
      {"/medium.dat", Body('m', 40000)},
      {"/large.dat", Body('l', 300000)},
      {"/d/inner.txt", Body('i', 2000)}};
  for (const auto& [path, content] : before) {
    ASSERT_TRUE(WriteTextFile(a.folder() + path, content));
  }
  Tree old_tree;
  ASSERT_TRUE(Converge({a.folder(), b.folder()}, server.root() + "/files", 60000, 1000, &old_tree));

  ASSERT_TRUE(WriteTextFile(full, ""));
  std::string large = Body('l', 300000);
  large.replace(150000, 20, "an edit in the middle");
  const std::vector<std::pair<std::string, std::string>> after = {
      {"/small.txt", Body('s', 300) + "appended\n"},
      {"/medium.dat", Body('M', 40000)},
      {"/large.dat", large},
      {"/new.dat", Body('n', 100000)},
      {"/d/new.txt", Body('t', 500)}};
  for (const auto& [path, content] : after) {
    ASSERT_TRUE(WriteTextFile(a.folder() + path, content));
  }
  const Tree new_tree = ReadTree(a.folder());
  ASSERT_TRUE(WaitFor([&] { return ReadTree(server.root() + "/files") == new_tree; }, 60000));

  // Meanwhile b tries, and its disk refuses: every path holds what it held.
  const long until = NowMs() + 10000;
  int looks = 0;
  while (NowMs() < until) {
    const Tree now = ReadTree(b.folder());
    ASSERT_EQ(now, old_tree) << "look " << looks;
    ++looks;
    usleep(100 * 1000);
  }
  const std::string log = b.Log();
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  EXPECT_TRUE(ui.WaitFor(
      [&](const std::vector<UiTestListener::Conn>&) { return !Errors(ui).empty(); }, 5000));
  EXPECT_EQ(Errors(ui), std::vector<int32_t>{ERR_DISKFULL});

  // Space is back: b catches up by itself, and the user hears that the
  // error is over (code 0), not the full disk again.
  ASSERT_EQ(unlink(full.c_str()), 0);
  Tree last;
  EXPECT_TRUE(Converge({a.folder(), b.folder()}, server.root() + "/files", 180000, 2000, &last));
  EXPECT_EQ(last, new_tree);
  EXPECT_TRUE(ui.WaitFor(
      [&](const std::vector<UiTestListener::Conn>&) { return Errors(ui).size() > 1; }, 5000));
  EXPECT_EQ(Errors(ui), (std::vector<int32_t>{ERR_DISKFULL, ERR_OK}));
  EXPECT_TRUE(a.StopCleanly());
  EXPECT_TRUE(b.StopCleanly());
}

}  // namespace
