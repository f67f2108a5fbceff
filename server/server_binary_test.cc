/*
 * Runs the built server program as a child process and talks to it over loopback, checking it end
 * to end. The tests cover serving and stopping on SIGTERM and SIGINT with state kept across
 * restarts, refusing bad arguments, roots and ports with set exit codes, and refusing a second
 * server on a locked root. They also check that the store is consistent after the process is
 * killed at each fault point. ServerProcess forks and execs the binary with its output on pipes,
 * reads the listening port from the first line of standard output, and kills any child whose exit
 * it did not see.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/platform/socket.h"
#include "lib/sfapi.h"
#include "server/store_tree_test_util.h"
#include "server/wire_test_client.h"

namespace {

// The program sits beside this test executable in the build tree.
std::string ServerBinary() {
  // readlink adds no terminator, so one byte is kept spare and the returned length is used.
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  // If readlink fails, dir is empty and rfind gives npos, so substr yields "" and the result is
  // just "/dodoruzave-server", which SetUp then rejects.
  return dir.substr(0, dir.rfind('/')) + "/dodoruzave-server";
}

// One run of the program, its standard output and error on pipes. The test
// ends it by PID only.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
      // On a pipe failure m_pid stays -1, so the destructor sends no signal.
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      // In the child, the pipes' write ends become standard output and error.
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      std::string bin = ServerBinary();
      argv.push_back(bin.data());
      // args is const, so a copy supplies the writable char pointers execv needs; it lives until
      // execv.
      std::vector<std::string> copy = args;
      for (std::string& a : copy) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // _exit skips atexit handlers and stdio flushing in the forked copy of the test process when
      // execv fails.
      _exit(127);
    }
    // The parent closes its write ends, so a read sees end-of-file once the child closes its own.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~ServerProcess() {
    // m_status < 0 means Wait never saw the exit, so the child is killed and reaped to leave no
    // stray server or zombie.
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) {
      close(m_out);
    }
    if (m_err >= 0) {
      close(m_err);
    }
  }

  // Reads standard output until it holds `text` or `seconds` pass.
  bool WaitForOutput(const std::string& text, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m_stdout.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {m_out, POLLIN, 0};
      // Polls in 200 ms steps so the deadline is checked even when nothing arrives; end-of-file or
      // a read error ends the wait with false.
      if (poll(&p, 1, 200) > 0) {
        char buf[512];
        ssize_t n = read(m_out, buf, sizeof(buf));
        if (n <= 0) {
          return false;
        }
        m_stdout.append(buf, static_cast<size_t>(n));
      }
    }
    return m_stdout.find(text) != std::string::npos;
  }

  // The port from "listening on 127.0.0.1:PORT".
  int Port() {
    // Waits for the first newline, then reads the number after the last colon, and atoi stops at
    // the newline. Output with no colon gives -1; a colon followed by no digits gives 0, which the
    // tests reject with ASSERT_GT.
    if (!WaitForOutput("\n", 30)) {
      return -1;
    }
    size_t colon = m_stdout.rfind(':');
    return colon == std::string::npos ? -1 : atoi(m_stdout.c_str() + colon + 1);
  }

  // The exit status once the process ended within `seconds`, else -1.
  int Wait(int seconds) {
    // Ten checks a second, so `seconds` * 10 tries. A death by signal maps to 128 plus its number,
    // as shells report it; SIGKILL gives 137.
    for (int i = 0; i < seconds * 10 && m_status < 0; ++i) {
      int st = 0;
      if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return m_status;
  }

  std::string Stderr() {
    std::string all;
    // Non-blocking, so the loop stops at what is buffered now instead of waiting for a running
    // child to close standard error.
    fcntl(m_err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(m_err, buf, sizeof(buf))) > 0) {
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  const std::string& Stdout() const { return m_stdout; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  int m_status = -1;
  std::string m_stdout;
};

class ServerBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early with a hint when the binary has not been built beside the test executable.
    ASSERT_EQ(0, access(ServerBinary().c_str(), X_OK))
        << "build the dodoruzave-server target first: " << ServerBinary();
  }
  TestDir root;
};

TEST_F(ServerBinaryTest, ServesStopsOnSignalsAndKeepsState) {
  // Port 0 lets the server pick one; "--session s1" gives the fixed session the wire calls use.
  const std::vector<std::string> args = {"--root",      root.path(), "--listen",
                                         "127.0.0.1:0", "--session", "s1"};
  uint64_t stored_id = 0;
  {
    ServerProcess p(args);
    const int port = p.Port();
    ASSERT_GT(port, 0) << p.Stdout();
    int version = 0;
    std::wstring serial, id;
    ASSERT_EQ(0, SFAPITestConnection("127.0.0.1", port, version, serial, id));
    Channel ch;
    ASSERT_EQ(0, ch.Open("127.0.0.1", port, false));
    TestDir work;
    const std::string body = work.Sub("body");
    ASSERT_TRUE(WriteTextFile(body, "over the real wire"));
    // 18 is the byte size of "over the real wire".
    WireReply up = WireUpload(ch, SCMD_EVT_RECV_2, L"s1", 0, L"/real", SFT_FILE, body, false, 18,
                              WireMd4(body), 42);
    ASSERT_EQ(SPROTO_RES_OK, up.res);
    // Kept to check that the restarted server reports the same sync id.
    stored_id = up.obj.sync_id;
    // A connection still open does not hold the stop up.
    ASSERT_EQ(SPROTO_RES_OK, WireConnect(ch, L"s1").res);
    ASSERT_EQ(0, kill(p.pid(), SIGTERM));
    // Exit status 0 within 30 seconds shows the signal led to an orderly stop, even with ch still
    // connected.
    EXPECT_EQ(0, p.Wait(30)) << p.Stderr();
    ch.Close();
  }
  // The uploaded content lands under <root>/files at the same path and outlives the process.
  EXPECT_EQ("over the real wire", ReadTextFile(root.path() + "/files/real"));
  {
    ServerProcess p(args);
    const int port = p.Port();
    ASSERT_GT(port, 0);
    AuthInfo auth;
    snprintf(auth.ip, sizeof(auth.ip), "127.0.0.1");
    auth.port = port;
    auth.session = L"s1";
    uint64_t sync_id = 0;
    std::vector<Event> events;
    // A pull from 0 on a new process must report the stored object, so the rows were kept on disk.
    ASSERT_EQ(0, SFAPIPullEvent(auth, 0, sync_id, events));
    EXPECT_EQ(stored_id, sync_id);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(L"/real", events[0].m_path);
    // SIGINT must stop the server as cleanly as SIGTERM.
    ASSERT_EQ(0, kill(p.pid(), SIGINT));
    EXPECT_EQ(0, p.Wait(30)) << p.Stderr();
  }
}

TEST_F(ServerBinaryTest, RefusesWhatItCannotUse) {
  int busy_fd = -1, busy_port = 0;
  // This listening socket stays open through the cases, so the "port in use" case cannot bind.
  ASSERT_EQ(0, SockListen("127.0.0.1", 0, 1, &busy_fd, &busy_port));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // Exit status 1 marks a root or port the server cannot use, 2 a bad or missing argument;
    // standard error must name the cause.
    int status;
    const char* text;  // in standard error
  } cases[] = {
      {"missing root", {"--root", root.Sub("none"), "--listen", "127.0.0.1:0"}, 1, "root"},
      {"root is a file", {"--root", "/dev/null", "--listen", "127.0.0.1:0"}, 1, "root"},
      {"port in use",
       {"--root", root.path(), "--listen", "127.0.0.1:" + std::to_string(busy_port)},
       1,
       "cannot listen"},
      {"alive 0", {"--root", root.path(), "--alive", "0"}, 2, "--alive"},
      {"no root", {"--listen", "127.0.0.1:0"}, 2, "--root"},
  };
  for (const Case& c : cases) {
    ServerProcess p(c.args);
    EXPECT_EQ(c.status, p.Wait(30)) << c.label;
    EXPECT_NE(std::string::npos, p.Stderr().find(c.text)) << c.label;
  }
  SockClose(busy_fd);
  ServerProcess help({"--help"});
  EXPECT_EQ(0, help.Wait(30));
  // The help text is read after the exit; it stays in the pipe until read.
  EXPECT_TRUE(help.WaitForOutput("--fault-error-every", 5));
}

TEST_F(ServerBinaryTest, ASecondServerOnOneRootIsRefused) {
  const std::vector<std::string> args = {"--root",      root.path(), "--listen",
                                         "127.0.0.1:0", "--session", "s1"};
  ServerProcess first(args);
  const int port = first.Port();
  ASSERT_GT(port, 0);
  TestDir work;
  const std::string body = work.Sub("body");
  ASSERT_TRUE(WriteTextFile(body, "one"));
  Channel ch;
  ASSERT_EQ(0, ch.Open("127.0.0.1", port, false));
  auto upload = [&](const std::wstring& path) {
    return WireUpload(ch, SCMD_EVT_RECV_2, L"s1", 0, path, SFT_FILE, body, false, 3, WireMd4(body),
                      1);
  };
  // Sync ids start at 1 on a new root and grow by one per change.
  ASSERT_EQ(1u, upload(L"/a").obj.sync_id);
  {
    ServerProcess second(args);
    // The second process exits with 1 while the first holds the lock; its scope ends before the
    // next upload, so it is reaped first.
    EXPECT_EQ(1, second.Wait(30));
    EXPECT_NE(std::string::npos, second.Stderr().find("another server is using")) << root.path();
  }
  // The first goes on counting from where it was.
  EXPECT_EQ(2u, upload(L"/b").obj.sync_id);
  ch.Close();
  ASSERT_EQ(0, kill(first.pid(), SIGTERM));
  ASSERT_EQ(0, first.Wait(30));
  // Once the first has stopped, its lock is gone and a third server can start on the same root.
  ServerProcess third(args);
  EXPECT_GT(third.Port(), 0) << third.Stderr();
}

// A change killed at each point where its content and its rows could part
// company: after a restart files/ agrees with the rows, and a client reads
// back every file with the size and digest it is told.
TEST_F(ServerBinaryTest, AKillAtAnyPointOfAChangeLeavesAConsistentStore) {
  enum Action { UPLOAD, MKDIR, REMOVE };
  // Each case names a fault point and what the restart must show: a kill before the commit keeps
  // "old" for /f, a kill after it keeps the new state.
  struct Case {
    const char* point;
    Action action;
    std::string f_after;  // the content of /f after the restart
    std::vector<std::wstring> live_after;
  } cases[] = {
      {"upload-staged", UPLOAD, "old", {L"/d", L"/d/x", L"/f"}},
      {"upload-committed", UPLOAD, "new content", {L"/d", L"/d/x", L"/f"}},
      {"upload-mirrored", UPLOAD, "new content", {L"/d", L"/d/x", L"/f"}},
      {"mkdir-committed", MKDIR, "old", {L"/d", L"/d/x", L"/e", L"/e/g", L"/f"}},
      {"remove-committed", REMOVE, "old", {L"/f"}},
  };
  for (const Case& c : cases) {
    TestDir dir, work;
    const std::vector<std::string> args = {"--root",      dir.path(),  "--listen",
                                           "127.0.0.1:0", "--session", "s1"};
    auto put = [&](Channel& ch, const std::wstring& path, uint64_t base, const std::string& text) {
      const std::string body = work.Sub("body");
      WriteTextFile(body, text);
      return WireUpload(ch, SCMD_EVT_RECV_2, L"s1", base, path, SFT_FILE, body, false, text.size(),
                        WireMd4(body), 7);
    };
    uint64_t f_id = 0, x_id = 0;
    {
      ServerProcess before(args);
      const int port = before.Port();
      ASSERT_GT(port, 0) << c.point;
      Channel ch;
      ASSERT_EQ(0, ch.Open("127.0.0.1", port, false)) << c.point;
      // The sync ids serve as bases for the later upload over /f and removal of /d.
      f_id = put(ch, L"/f", 0, "old").obj.sync_id;
      x_id = put(ch, L"/d/x", 0, "x").obj.sync_id;
      ASSERT_GT(x_id, f_id) << c.point;
      ch.Close();
      ASSERT_EQ(0, kill(before.pid(), SIGTERM));
      ASSERT_EQ(0, before.Wait(30)) << c.point;
    }
    {
      std::vector<std::string> crash_args = args;
      crash_args.insert(crash_args.end(), {"--fault-crash-at", c.point});
      ServerProcess crashing(crash_args);
      const int port = crashing.Port();
      ASSERT_GT(port, 0) << c.point;
      Channel ch;
      ASSERT_EQ(0, ch.Open("127.0.0.1", port, false)) << c.point;
      // A timeout on the channel keeps the call from hanging on a reply that never comes.
      ch.SetTimeout(30);
      WireReply r;
      switch (c.action) {
        case UPLOAD:
          r = put(ch, L"/f", f_id, "new content");
          break;
        case MKDIR:
          // Creating /e/g while /e is absent makes both, as live_after shows.
          r = WireNodeOp(ch, L"s1", 0, SFT_DIR, FOP_CREATE, L"/e/g");
          break;
        case REMOVE:
          // Removing /d with x_id as base removes /d and /d/x together, leaving only /f live.
          r = WireRemove(ch, L"s1", x_id, L"/d");
          break;
      }
      // The server dies at the fault point before replying, so the call must fail.
      EXPECT_NE(0, r.rc) << c.point << ": the server answered";
      // Death by SIGKILL, as mapped by Wait, shows the fault point was reached.
      EXPECT_EQ(128 + SIGKILL, crashing.Wait(30)) << c.point;
    }
    ServerProcess after(args);
    const int port = after.Port();
    ASSERT_GT(port, 0) << c.point << ": " << after.Stderr();
    Channel ch;
    ASSERT_EQ(0, ch.Open("127.0.0.1", port, false)) << c.point;
    // A pull from 0 lists every row, removed ones as EV_REMOVE. Each becomes a ServerObject for
    // StoreTreeMismatch.
    WireReply pull = WirePull(ch, L"s1", 0);
    ASSERT_EQ(SPROTO_RES_OK, pull.res) << c.point;
    std::vector<ServerObject> rows;
    std::vector<std::wstring> live;
    for (const Event& e : pull.events) {
      ServerObject row;
      row.path = ToUTF8(e.m_path);
      row.type = e.isDir() ? 1 : 0;
      row.exists = e.m_type != Event::EV_REMOVE;
      // Each live file is downloaded, and its digest and size must match what the server reports
      // for it.
      if (row.exists && row.type == 0) {
        const std::string got = work.Sub("down");
        WireReply down = WireDownload(ch, L"s1", 0, e.m_path, got);
        ASSERT_EQ(SPROTO_RES_OK, down.res) << c.point << " " << row.path;
        EXPECT_EQ(WireMd4(got), down.hash) << c.point << " " << row.path;
        EXPECT_EQ(WireFileSize(got), down.size) << c.point << " " << row.path;
        row.size = down.size;
        row.hash = ToUTF8(down.hash);
        if (row.path == "/f") {
          EXPECT_EQ(c.f_after, ReadTextFile(got)) << c.point;
        }
      }
      if (row.exists) {
        live.push_back(e.m_path);
      }
      rows.push_back(row);
    }
    // Sorted, so the order of the events does not matter.
    std::sort(live.begin(), live.end());
    EXPECT_EQ(c.live_after, live) << c.point;
    // An empty string means files/ agrees with the rows; the lambda supplies the digest of a file
    // on disk.
    EXPECT_EQ("", StoreTreeMismatch(dir.path(), rows,
                                    [](const std::string& f) { return ToUTF8(WireMd4(f)); }))
        << c.point;
    if (c.action == REMOVE) {
      // What was a directory takes a file: nothing was left in the way.
      EXPECT_EQ(SPROTO_RES_OK, put(ch, L"/d", 0, "a file now").res) << c.point;
    }
    ch.Close();
    ASSERT_EQ(0, kill(after.pid(), SIGTERM));
    EXPECT_EQ(0, after.Wait(30)) << c.point;
  }
}

}  // namespace
