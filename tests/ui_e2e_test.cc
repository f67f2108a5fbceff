// The daemon as its user interface and a file manager see it: the messages
// on the notification socket, decoded strictly by an independent listener,
// and the status databases read with sqlite3 while it runs.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/sqlite_util.h"
#include "lib/ui_test_listener.h"
#include "tests/child_process.h"
#include "tests/test_daemon.h"
#include "tests/test_server.h"

namespace {

using Conns = std::vector<UiTestListener::Conn>;

bool Has(const std::vector<std::string>& texts, const std::string& t) {
  for (const auto& x : texts) {
    if (x == t) {
      return true;
    }
  }
  return false;
}

class UiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
    ASSERT_TRUE(LayOutDaemonFiles(dir_.path(), "client_debug = 6\nclient_task_mgr_debug = 7\n"));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void StartDaemon(const std::string& session, int ui_port) {
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
                            "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_.port()) +
                            "\nsession = " + session + "\nui_port = " + std::to_string(ui_port) +
                            "\n");
    chmod(conf.c_str(), 0600);
    ASSERT_TRUE(daemon_.Start({DZ_DAEMON_PATH, conf}, dir_.path(), dir_.Sub("out.txt")));
    ASSERT_TRUE(WaitFor([&] { return Log().find("main thread starts receiving") != npos; }, 20000))
        << Log();
  }
  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }
  // What the sqlite3 program prints for `sql` on the database `name`.
  std::string Sqlite3(const std::string& name, const std::string& sql) {
    ChildProcess p;
    const std::string out = dir_.Sub("sqlite3.out");
    if (!p.Start({"/usr/bin/sqlite3", "-readonly", dir_.Sub("db/" + name), sql}, "", out) ||
        p.Wait(20000) != 0) {
      return "sqlite3 failed: " + ReadTextFile(out);
    }
    return ReadTextFile(out);
  }
  // Whether the log shows a local event for "/name" entering the queue.
  bool Pushed(const std::string& name) {
    const std::string log = Log();
    for (size_t at = log.find("push local event: "); at != npos;
         at = log.find("push local event: ", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find("] /" + name + " (local") != npos) {
        return true;
      }
    }
    return false;
  }
  std::string Rows() {
    return Sqlite3("file-status.sqlite",
                   "SELECT path, fileType, syncStatus FROM fstatinfo ORDER BY path;");
  }
  std::string WatchRow() { return Sqlite3("watch-info.sqlite", "SELECT * FROM watchinfo;"); }

  static constexpr size_t npos = std::string::npos;
  TestDir dir_;
  TestServer server_{dir_.path()};
  ChildProcess daemon_;
};

// A run from start to the terminate byte: the session, the status, the
// error the puller met, the records of the files waiting, and the end of the
// stream right after the terminate notice.
TEST_F(UiE2ETest, DaemonTellsItsUserInterfaceAndPublishesStatus) {
  UiTestListener ui;
  ASSERT_TRUE(ui.listening());
  // A session the server does not know: the puller's error is shown.
  StartDaemon("not-the-session", ui.port());
  const std::string w = dir_.Sub("w");
  ASSERT_TRUE(ui.WaitFor([](const Conns& c) { return !c.empty() && !c[0].msgs.empty(); }, 10000));
  EXPECT_EQ(ui.Texts(0)[0], "SESSION not-the-session");
  EXPECT_EQ(WatchRow(), w + "|1\n");

  ASSERT_TRUE(WriteTextFile(w + "/notes.txt", "some notes"));
  ASSERT_TRUE(WriteTextFile(w + "/it's [1].txt", "quote and brackets"));
  EXPECT_TRUE(ui.WaitFor(
      [](const Conns& c) { return Has(c[0].Texts(), "STATUS 10") && Has(c[0].Texts(), "ERR -6"); },
      20000))
      << testing::PrintToString(ui.Texts(0));
  // The workers cannot carry these out yet: the records stay syncing.
  const std::string syncing = w + "/it's [1].txt|0|2\n" + w + "/notes.txt|0|2\n";
  EXPECT_TRUE(WaitFor([&] { return Rows() == syncing; }, 10000)) << Rows();

  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(20000), 0);
  ASSERT_TRUE(ui.WaitFor([](const Conns& c) { return c[0].ended; }, 5000));
  const UiTestListener::Conn conn = ui.Conns()[0];
  EXPECT_EQ(conn.error, "");
  EXPECT_EQ(conn.tail_bytes, 0u);
  EXPECT_EQ(conn.Texts().back(), "CONNECTION_CONTROL 10");
  EXPECT_EQ(ui.Conns().size(), 1u);
  // Stopped: nothing says syncing, and the daemon is no longer running.
  EXPECT_EQ(Rows(), w + "/it's [1].txt|0|1\n" + w + "/notes.txt|0|1\n");
  EXPECT_EQ(WatchRow(), w + "|0\n");
}

TEST_F(UiE2ETest, ASignalEndsTheStreamWithTheTerminateNoticeToo) {
  const struct {
    const char* label;
    int signo;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UiTestListener ui;
    StartDaemon("sess", ui.port());
    ASSERT_TRUE(
        ui.WaitFor([](const Conns& cs) { return !cs.empty() && !cs[0].msgs.empty(); }, 10000));
    ASSERT_TRUE(daemon_.Signal(c.signo));
    EXPECT_EQ(daemon_.Wait(20000), 0);
    ASSERT_TRUE(ui.WaitFor([](const Conns& cs) { return cs[0].ended; }, 5000));
    const UiTestListener::Conn conn = ui.Conns()[0];
    EXPECT_EQ(conn.error, "");
    EXPECT_EQ(conn.Texts().back(), "CONNECTION_CONTROL 10");
    EXPECT_EQ(WatchRow(), dir_.Sub("w") + "|0\n");
  }
}

// The pause command is not announced to the user interface that gave it,
// but one that starts again while the daemon is paused hears so first; the
// resume is told.
TEST_F(UiE2ETest, APauseIsToldOnlyToARestartedUserInterface) {
  int port = 0;
  {
    UiTestListener first;
    ASSERT_TRUE(first.listening());
    port = first.port();
    StartDaemon("sess", port);
    ASSERT_TRUE(
        first.WaitFor([](const Conns& c) { return !c.empty() && !c[0].msgs.empty(); }, 10000));
    ASSERT_TRUE(daemon_.WriteStdin(std::string("\x03", 1)));
    ASSERT_TRUE(
        WaitFor([&] { return Log().find("TaskManager: now 12") != std::string::npos; }, 10000));
    EXPECT_FALSE(
        first.WaitFor([](const Conns& c) { return c[0].Texts().back() == "STATUS 12"; }, 1500))
        << testing::PrintToString(first.Texts(0));
    EXPECT_EQ(first.Conns()[0].error, "");
    first.Close();
  }
  UiTestListener second(port);
  ASSERT_TRUE(second.listening());
  // The daemon tries again every few seconds.
  ASSERT_TRUE(
      second.WaitFor([](const Conns& c) { return !c.empty() && c[0].msgs.size() >= 2; }, 15000));
  EXPECT_EQ(second.Texts(0), (std::vector<std::string>{"SESSION sess", "STATUS 12"}));
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x02", 1)));
  EXPECT_TRUE(second.WaitFor(
      [](const Conns& c) {
        const std::string last = c[0].Texts().back();
        return last == "STATUS 10" || last == "STATUS 11";
      },
      10000))
      << testing::PrintToString(second.Texts(0));
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(20000), 0);
  ASSERT_TRUE(second.WaitFor([](const Conns& c) { return c[0].ended; }, 5000));
  EXPECT_EQ(second.Conns()[0].error, "");
}

// A reader holds the status database's write lock for 10 s (a file
// manager extension, sqlite3 in a terminal) while files are dropped into
// the folder: each reaches the task manager at once, and their records are
// written once the lock is gone.
TEST_F(UiE2ETest, AReaderHoldingTheStatusDatabaseDoesNotHoldTheDaemonUp) {
  UiTestListener ui;
  StartDaemon("sess", ui.port());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Sub("db/file-status.sqlite").c_str(), &raw), SQLITE_OK);
  SQLiteHandle holder(raw);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const long locked_at = NowMs();

  long slowest = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i);
    const long t0 = NowMs();
    ASSERT_TRUE(WriteTextFile(dir_.Sub("w/" + name), "content"));
    ASSERT_TRUE(WaitFor([&] { return Pushed(name); }, 15000)) << Log();
    slowest = std::max(slowest, NowMs() - t0);
    while (NowMs() < locked_at + 2000 * (i + 1)) {
      WaitFor([] { return false; }, 50);
    }
  }
  std::cout << "slowest way from a file dropped to the task manager's queue while the status "
               "database was locked: "
            << slowest << " ms\n";
  EXPECT_LT(slowest, 1000);
  EXPECT_EQ(Rows(), "") << "the lock keeps every write out";

  while (NowMs() < locked_at + 10000) {
    WaitFor([] { return false; }, 50);
  }
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  holder.reset();
  const std::string w = dir_.Sub("w");
  // Synchronised meanwhile: the records end as SYNCED.
  const std::string want = w + "/f0|0|1\n" + w + "/f1|0|1\n" + w + "/f2|0|1\n" + w + "/f3|0|1\n";
  EXPECT_TRUE(WaitFor([&] { return Rows() == want; }, 10000)) << Rows();
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(20000), 0);
}

}  // namespace
