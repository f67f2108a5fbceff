// dodoruzave-monitor tried as a person would: in a terminal (tmux, keys
// typed with send-keys, the screen read with capture-pane) and through its
// web page in a real browser (headless Chromium driven by Selenium), with
// the daemon it starts synchronising against the reference server.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/platform/socket.h"
#include "tests/child_process.h"
#include "tests/server_process.h"

namespace {

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// A loopback port nothing listens on: taken, then given back.
int FreePort() {
  int fd = kSockInvalid;
  int port = 0;
  // Port 0 lets the system choose. The chosen port comes back in port, and the listener is closed
  // at once. 0 means failure, which SetUp rejects.
  if (SockListen("127.0.0.1", 0, 1, &fd, &port) != 0) {
    return 0;
  }
  SockClose(fd);
  return port;
}

class MonitorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("conf").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    // A debug file beside the daemon's log. The tests later search that log for task-manager and
    // shutdown lines.
    ASSERT_TRUE(WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"),
                              "client_debug = 6\nclient_task_mgr_debug = 6\n"));
    // The server's session matches the session in the client configuration written below.
    ASSERT_TRUE(server_.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}))
        << ReadTextFile(dir_.Sub("server.out"));
    // A free loopback port for the configuration's ui_port key.
    ui_port_ = FreePort();
    ASSERT_GT(ui_port_, 0);
    conf_ = dir_.Sub("client.conf");
    ASSERT_TRUE(WriteTextFile(
        conf_, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
                   "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_.port()) +
                   "\nsession = sess\nui_port = " + std::to_string(ui_port_) + "\n"));
    chmod(conf_.c_str(), 0600);
  }
  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }

  TestDir dir_;
  ServerProcess server_;
  int ui_port_ = 0;
  std::string conf_;
};

// tmux on a server socket of the test's own, so nothing of the user's is
// touched; the destructor ends that server.
class Tmux {
 public:
  explicit Tmux(const std::string& socket) : m_socket(socket) {}
  ~Tmux() { Run({"kill-server"}); }
  bool Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    // Every call names the test's socket with -S, so all commands reach the same private tmux
    // server.
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", m_socket};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p;
    const std::string out_path = m_socket + ".out";
    // The output goes to one file beside the socket, and each call overwrites it. The call fails
    // if tmux cannot start or does not exit with 0 within 10 s.
    if (!p.Start(argv, "", out_path) || p.Wait(10000) != 0) {
      return false;
    }
    if (out != nullptr) {
      *out = ReadTextFile(out_path);
    }
    return true;
  }
  std::string Screen() {
    std::string out;
    // An empty string on failure lets WaitShows keep polling instead of failing at once.
    return Run({"capture-pane", "-p", "-t", "mon"}, &out) ? out : "";
  }
  // Waits up to `ms` for the screen to show `text`.
  bool WaitShows(const std::string& text, int ms) {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; }, ms);
  }

 private:
  const std::string m_socket;
};

TEST_F(MonitorE2ETest, TheTerminalViewAsAPersonUsesIt) {
  if (!Executable("/usr/bin/tmux")) {
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  }
  Tmux tmux(dir_.Sub("tmux.sock"));
  // After the monitor ends, its exit status is written to a file. The shell then sleeps, so the
  // pane stays open and its last screen can still be captured.
  const std::string command = std::string(DZ_MONITOR_PATH) + " --daemon " + DZ_DAEMON_PATH +
                              " --web off " + conf_ + "; echo monitor-exit=$? > " +
                              dir_.Sub("exit") + "; sleep 60";
  // A detached session named mon, 120 columns by 40 lines, started in the test folder.
  ASSERT_TRUE(tmux.Run(
      {"new-session", "-d", "-s", "mon", "-x", "120", "-y", "40", "-c", dir_.path(), command}));
  // The status line names the watched folder once the monitor is up.
  ASSERT_TRUE(tmux.WaitShows("dodoruzave: idle   folder: " + dir_.Sub("w"), 30000))
      << tmux.Screen() << Log();

  ASSERT_TRUE(WriteTextFile(dir_.Sub("w/dropped in.txt"), "a file dropped into the folder"));
  // The new file's path, relative to the watched folder, appears on screen once the change is
  // picked up.
  EXPECT_TRUE(tmux.WaitShows(" /dropped in.txt", 30000)) << tmux.Screen();

  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "mon", "p"}));
  EXPECT_TRUE(tmux.WaitShows("dodoruzave: paused", 10000)) << tmux.Screen();
  EXPECT_NE(Log().find("TaskManager: now 12"), std::string::npos) << "the daemon itself paused";
  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "mon", "r"}));
  EXPECT_TRUE(tmux.WaitShows("dodoruzave: idle", 10000)) << tmux.Screen();

  ASSERT_TRUE(tmux.Run({"send-keys", "-t", "mon", "q"}));
  // The quit key must end the monitor with status 0, which the shell writes into the exit file.
  EXPECT_TRUE(WaitFor([&] { return ReadTextFile(dir_.Sub("exit")) == "monitor-exit=0\n"; }, 60000))
      << ReadTextFile(dir_.Sub("exit")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("the daemon exited with status 0"), std::string::npos)
      << tmux.Screen();
  EXPECT_NE(Log().find("main thread down"), std::string::npos) << "a clean shutdown";
}

TEST_F(MonitorE2ETest, TheWebPageInARealBrowser) {
  // Each missing tool skips the test instead of failing it. The Python check tries to import
  // selenium and hides its error output.
  if (!Executable("/usr/bin/chromium") || !Executable("/usr/bin/chromedriver") ||
      system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
    GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is not installed "
                    "(scripts/setup installs them)";
  }
  ChildProcess monitor;
  const std::string out = dir_.Sub("monitor.out");
  // The page's address is not fixed here; it is read from the monitor's output below.
  ASSERT_TRUE(monitor.Start(
      {DZ_MONITOR_PATH, "--headless", "--web", "0", "--daemon", DZ_DAEMON_PATH, conf_}, dir_.path(),
      out));
  std::string url;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadTextFile(out);
        const size_t at = text.find("web page at ");
        // If "web page at " is absent, at is npos and find from npos returns npos too. The lambda
        // then returns false and is polled again until a full line has appeared.
        const size_t end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) {
          return false;
        }
        // 12 is the length of "web page at ", so the address runs from just after it to the end of
        // its line.
        url = text.substr(at + 12, end - at - 12);
        return true;
      },
      20000))
      << ReadTextFile(out);

  ChildProcess browser;
  const std::string browser_out = dir_.Sub("browser.out");
  // The script gets the page address, the watched folder and a folder for the browser's own files.
  // Its exit status decides the test.
  ASSERT_TRUE(browser.Start({"/usr/bin/python3", DZ_SOURCE_DIR "/tests/web_page_browser.py", url,
                             dir_.Sub("w"), dir_.Sub("chromium")},
                            dir_.path(), browser_out));
  EXPECT_EQ(browser.Wait(240000), 0) << ReadTextFile(browser_out) << ReadTextFile(out);
  // The page's quit button stops the daemon, and with it the monitor.
  EXPECT_EQ(monitor.Wait(60000), 0) << ReadTextFile(out);
  EXPECT_NE(ReadTextFile(out).find("the daemon exited with status 0"), std::string::npos)
      << ReadTextFile(out);
  EXPECT_NE(Log().find("TaskManager: now 12"), std::string::npos) << "the daemon itself paused";
}

}  // namespace
