// The daemon's rescans against the reference server: changes made while it
// was stopped, a watched folder that goes away while it runs or before it
// starts, and removals too many to take without the user.
//
// The workers' transfers are written in parallel with this test; until
// they exist, every upload, download and removal fails with "not built
// yet". The checks below therefore look at the events the daemon queues
// (its task manager's debug lines) and at the server's tree, where no
// removal may arrive; the convergence of both sides is checked as well
// when the transfers are there, and the test says which it did.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "server/wire_test_client.h"
#include "tests/child_process.h"
#include "tests/server_process.h"

namespace {

const uint32_t kTime = 1700000000;

struct Push {
  std::string side;  // "local" or "server"
  std::string type;  // "EV_ADD", "EV_MODIFY", "EV_REMOVE"
  std::string sync_id;
  std::string path;
  std::string kind;  // "dir" or "file"
  std::string Text() const { return side + " " + type + " " + path + " " + kind; }
};

class RescanE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "log", "db"}) {
      ASSERT_EQ(mkdir(dir_.Sub(d).c_str(), 0700), 0);
    }
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"),
                  "client_debug = 6\nclient_task_mgr_debug = 7\nexpander_debug = 6\n");
    ASSERT_TRUE(server_.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}))
        << ReadTextFile(dir_.Sub("server.out"));
    mkdir(w_.c_str(), 0700);
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + w_ + "\"\ndb_loc = \"" + dir_.Sub("db") +
                            "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_.port()) +
                            "\nsession = sess\nworker_count = 2\n");
    chmod(conf.c_str(), 0600);
  }
  void TearDown() override {
    if (mounted_) {
      umount2(w_.c_str(), MNT_DETACH);
    }
  }

  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }

  uint64_t Upload(const std::string& rel, const std::string& content) {
    const std::string body = dir_.Sub("body");
    WriteTextFile(body, content);
    Channel ch;
    EXPECT_EQ(ch.Open("127.0.0.1", server_.port(), false), 0);
    WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, L"sess", 0, FromUTF8(rel), SFT_FILE, body, false,
                             content.size(), WireMd4(body), kTime);
    EXPECT_EQ(r.res, SPROTO_RES_OK) << rel;
    return r.obj.sync_id;
  }

  // A file as a synchronisation leaves it: on the server, on disk with the
  // server's time, and recorded.
  void Seed(const std::vector<std::string>& rels) {
    ASSERT_EQ(FileEventDB::initialize(FromUTF8(dir_.Sub("db/event-db.sqlite"))), 0);
    uint64_t last = 0;
    for (const std::string& rel : rels) {
      const std::string content = "content of " + rel;
      const uint64_t id = Upload(rel, content);
      ids_[rel] = id;
      last = id > last ? id : last;
      ASSERT_TRUE(WriteTextFile(w_ + rel, content));
      struct timeval tv[2] = {{kTime, 0}, {kTime, 0}};
      ASSERT_EQ(utimes((w_ + rel).c_str(), tv), 0);
      ClientFileEventInfo row;
      row.fileType = SFT_FILE;
      row.isExist = FS_EXIST;
      row.fileModTime = kTime;
      row.syncID = id;
      row.fileSize = content.size();
      row.path = FromUTF8(rel);
      ASSERT_EQ(FileEventDB::setEventInfo(row), 0);
    }
    ASSERT_EQ(FileEventDB::setSyncId(last), 0);
    FileEventDB::destroy();
  }

  void Start() {
    unlink(dir_.Sub("log/dodoruzave_c.log").c_str());
    ASSERT_TRUE(
        daemon_.Start({DZ_DAEMON_PATH, dir_.Sub("client.conf")}, dir_.path(), dir_.Sub("out.txt")));
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("main thread starts receiving events") != std::string::npos; },
        20000))
        << ReadTextFile(dir_.Sub("out.txt"));
  }
  // Finished rescans of the run (each ends with its summary line).
  int Rescans() { return Count(Log(), " entries on disk, "); }
  bool RescanDone(int n = 1) {
    return WaitFor([&] { return Rescans() >= n; }, 30000);
  }
  void Stop() {
    ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
    ASSERT_EQ(daemon_.Wait(20000), 0) << Log();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<Push> Pushes() {
    static const std::regex kLine(
        R"(push (local|server) event: Event<(\w+)>: \[(\d+)\] (.*) \((?:local|server),(dir|file)\))");
    std::vector<Push> out;
    const std::string log = Log();
    for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
      out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5]});
    }
    return out;
  }
  std::vector<std::string> PushTexts() {
    std::vector<std::string> out;
    for (const Push& p : Pushes()) {
      out.push_back(p.Text());
    }
    return out;
  }
  int Removals() {
    int n = 0;
    for (const Push& p : Pushes()) {
      n += p.side == "local" && p.type == "EV_REMOVE";
    }
    return n;
  }
  bool Pushed(const std::string& text) {
    for (const std::string& t : PushTexts()) {
      if (t == text) {
        return true;
      }
    }
    return false;
  }
  // Whether the workers carry events out in this build.
  bool TransfersBuilt() {
    WaitFor([&] { return Log().find("not built yet") != std::string::npos; }, 5000);
    return Log().find("not built yet") == std::string::npos;
  }
  bool OnServer(const std::string& rel) {
    struct stat st;
    return stat((dir_.Sub("root/files") + rel).c_str(), &st) == 0;
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  std::string Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DZ_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    EXPECT_TRUE(cli.Start(argv, "", dir_.Sub("cli.out")));
    EXPECT_EQ(cli.Wait(20000), 0) << ReadTextFile(dir_.Sub("cli.out"));
    return ReadTextFile(dir_.Sub("cli.out"));
  }
  bool Mount() {
    mounted_ = mount(dir_.Sub("vol").c_str(), w_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_;
  }
  void Unmount() {
    ASSERT_EQ(umount2(w_.c_str(), MNT_DETACH), 0);
    mounted_ = false;
  }

  TestDir dir_;
  std::string w_ = dir_.Sub("w");
  ServerProcess server_;
  ChildProcess daemon_;
  std::map<std::string, uint64_t> ids_;
  bool mounted_ = false;
};

// Stopped in order, then changed on both sides: at the start what was
// added or edited locally is uploaded, what was deleted locally is removed
// on the server (the start after a clean stop does not merge), the server's
// changes are pulled, and no local edit is overwritten.
TEST_F(RescanE2ETest, ChangesMadeWhileStoppedMeetAfterTheStart) {
  Seed({"/keep.txt", "/edit.txt", "/gone.txt", "/srv-gone.txt"});
  Start();
  ASSERT_TRUE(RescanDone()) << Log();
  EXPECT_EQ(PushTexts(), std::vector<std::string>{}) << "the seeded state is synchronised";
  Stop();

  ASSERT_TRUE(WriteTextFile(w_ + "/new.txt", "made offline"));
  ASSERT_TRUE(WriteTextFile(w_ + "/edit.txt", "edited offline"));
  ASSERT_EQ(unlink((w_ + "/gone.txt").c_str()), 0);
  const std::string port = std::to_string(server_.port());
  Cli({"mkdir", "127.0.0.1", port, "sess", "0", "/srv-dir"});
  Cli({"rm-file", "127.0.0.1", port, "sess", std::to_string(ids_["/srv-gone.txt"]),
       "/srv-gone.txt"});
  Upload("/srv-new.txt", "made on the server");

  Start();
  ASSERT_TRUE(RescanDone()) << Log();
  ASSERT_TRUE(WaitFor([&] { return Pushed("server EV_REMOVE /srv-gone.txt file"); }, 30000))
      << Log();
  for (const char* want :
       {"local EV_MODIFY /new.txt file", "local EV_MODIFY /edit.txt file",
        "local EV_REMOVE /gone.txt file", "server EV_ADD /srv-dir dir",
        "server EV_ADD /srv-new.txt file", "server EV_REMOVE /srv-gone.txt file"}) {
    EXPECT_TRUE(Pushed(want)) << want << "\n" << Log();
  }
  for (const std::string& t : PushTexts()) {
    EXPECT_EQ(t.find("/keep.txt"), std::string::npos) << t;
    EXPECT_FALSE(
        t.find("EV_REMOVE") != std::string::npos &&
        (t.find("/edit.txt") != std::string::npos || t.find("/new.txt") != std::string::npos))
        << t;
  }
  EXPECT_EQ(ReadTextFile(w_ + "/edit.txt"), "edited offline");

  if (TransfersBuilt()) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return OnServer("/new.txt") && !OnServer("/gone.txt") && Exists(w_ + "/srv-new.txt") &&
                 Exists(w_ + "/srv-dir") && !Exists(w_ + "/srv-gone.txt") &&
                 ReadTextFile(dir_.Sub("root/files/edit.txt")) == "edited offline";
        },
        60000))
        << Log();
    printf("[ convergence ] checked: both sides hold the same tree\n");
  } else {
    // Nothing can have reached the server yet.
    EXPECT_TRUE(OnServer("/gone.txt"));
    printf("[ convergence ] not checked: the workers' transfers are not built\n");
  }
  EXPECT_EQ(ReadTextFile(w_ + "/edit.txt"), "edited offline");
  Stop();
}

// After a run that did not end in order the database may be ahead of the
// disk: a file missing at the start is downloaded again, never removed.
TEST_F(RescanE2ETest, TheStartAfterACrashDownloadsWhatIsMissing) {
  Seed({"/a.txt", "/b.txt"});
  Start();
  ASSERT_TRUE(RescanDone()) << Log();
  ASSERT_TRUE(daemon_.Signal(SIGKILL));
  daemon_.Wait(20000);
  ASSERT_EQ(unlink((w_ + "/a.txt").c_str()), 0);
  Start();
  ASSERT_TRUE(RescanDone()) << Log();
  EXPECT_NE(Log().find("push server event: Event<EV_MODIFY>: [18446744073709551615] /a.txt "
                       "(server,file)"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Removals(), 0) << Log();
  Stop();
}

// Renamed away while the daemon runs, and before it starts: nothing is
// removed, the error is reported, and synchronisation goes on once the
// folder is back (watched again: an edit then reaches the task manager).
TEST_F(RescanE2ETest, AFolderRenamedAwayIsWaitedFor) {
  Seed({"/a.txt", "/b.txt", "/c.txt"});
  const std::string away = dir_.Sub("away");
  for (const char* when : {"while running", "at start"}) {
    SCOPED_TRACE(when);
    const bool at_start = std::string(when) == "at start";
    if (at_start) {
      ASSERT_EQ(rename(w_.c_str(), away.c_str()), 0);
    }
    Start();
    if (!at_start) {
      ASSERT_TRUE(RescanDone()) << Log();
      ASSERT_EQ(rename(w_.c_str(), away.c_str()), 0);
    }
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("' is missing: synchronisation waits") != std::string::npos; },
        10000))
        << Log();
    // Not made anew, nothing removed.
    WaitFor([] { return false; }, 1500);
    EXPECT_FALSE(Exists(w_));
    EXPECT_EQ(Removals(), 0) << Log();
    ASSERT_EQ(rename(away.c_str(), w_.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("is back") != std::string::npos; }, 10000))
        << Log();
    const int before = Rescans();
    ASSERT_TRUE(WaitFor([&] { return Rescans() > before; }, 20000)) << Log();
    EXPECT_EQ(Removals(), 0) << Log();
    ASSERT_TRUE(WriteTextFile(w_ + "/a.txt", "edited after the return"));
    EXPECT_TRUE(WaitFor([&] { return Pushed("local EV_MODIFY /a.txt file"); }, 10000)) << Log();
    Stop();
    for (const char* f : {"/a.txt", "/b.txt", "/c.txt"}) {
      EXPECT_TRUE(OnServer(f)) << f;
    }
  }
}

// A volume unmounted under the daemon leaves its mount point, another and
// empty directory: not the folder emptied. Also when it is unmounted
// before the start.
TEST_F(RescanE2ETest, AnUnmountedFolderIsWaitedFor) {
  ASSERT_EQ(mkdir(dir_.Sub("vol").c_str(), 0700), 0);
  if (!Mount()) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  Seed({"/a.txt", "/b.txt", "/c.txt"});
  for (const char* when : {"while running", "at start"}) {
    SCOPED_TRACE(when);
    const bool at_start = std::string(when) == "at start";
    if (at_start) {
      Unmount();
    }
    Start();
    if (!at_start) {
      ASSERT_TRUE(RescanDone()) << Log();
      Unmount();
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log().find("is no longer the folder that was synchronised") != std::string::npos;
        },
        10000))
        << Log();
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(Removals(), 0) << Log();
    ASSERT_TRUE(Mount());
    ASSERT_TRUE(WaitFor([&] { return Log().find("is back") != std::string::npos; }, 10000))
        << Log();
    const int before = Rescans();
    ASSERT_TRUE(WaitFor([&] { return Rescans() > before; }, 20000)) << Log();
    EXPECT_EQ(Removals(), 0) << Log();
    Stop();
    for (const char* f : {"/a.txt", "/b.txt", "/c.txt"}) {
      EXPECT_TRUE(OnServer(f)) << f;
    }
  }
}

// 80 of 100 files deleted while the daemon was stopped: nothing is removed
// until the user sends byte 5; other commands and a restart keep asking.
TEST_F(RescanE2ETest, MassRemovalsWaitForByteFive) {
  std::vector<std::string> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back("/f" + std::to_string(i) + ".txt");
  }
  Seed(files);
  Start();
  ASSERT_TRUE(RescanDone()) << Log();
  Stop();
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(unlink((w_ + files[i]).c_str()), 0);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    Start();
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("would remove 80 of 100 recorded entries") != std::string::npos; },
        30000))
        << Log();
    // Pause and resume leave them held.
    ASSERT_TRUE(daemon_.WriteStdin(std::string("\x03\x02", 2)));
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(Removals(), 0) << Log();
    for (const std::string& f : files) {
      EXPECT_TRUE(OnServer(f)) << f;
    }
    if (run == 0) {
      Stop();
    }
  }
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x05", 1)));
  ASSERT_TRUE(WaitFor([&] { return Removals() == 80; }, 10000)) << Log();
  for (const Push& p : Pushes()) {
    if (p.type == "EV_REMOVE") {
      EXPECT_LT(std::stoi(p.path.substr(2)), 80) << p.path;
    }
  }
  if (TransfersBuilt()) {
    EXPECT_TRUE(WaitFor([&] { return !OnServer(files[0]) && !OnServer(files[79]); }, 60000));
    EXPECT_TRUE(OnServer(files[80]));
    printf("[ convergence ] checked: the confirmed removals reached the server\n");
  } else {
    printf("[ convergence ] not checked: the workers' transfers are not built\n");
  }
  Stop();
}

}  // namespace
