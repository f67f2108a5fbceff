// Downloads as the user sees them: the daemon, the reference server and the
// command line tool as separate processes. Files are put on the server the
// way another client would (the command line tool has no upload).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/test_daemon.h"
#include "tests/test_server.h"

namespace {

// Each test runs the server and the daemon as child processes under one TestDir. A test that stops
// before StartDaemon leaves daemon_started_ false, so TearDown has no child to write to or wait
// on.
class DownloadE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon_started_) {
      // Sends a one-byte message on the daemon's standard input, then waits up to 10000 ms on the
      // child.
      daemon_.WriteStdin(std::string("\x01", 1));
      daemon_.Wait(10000);
    }
  }

  // Lays out the daemon's files with debug levels 6 and starts the server. Tests call it before
  // putting anything on the server and before StartDaemon, which reads server_.ClientConf().
  void Start(const std::vector<std::string>& server_args = {}) {
    ASSERT_TRUE(LayOutDaemonFiles(dir_.path(), "client_debug = 6\nworker_debug = 6\n"));
    ASSERT_TRUE(server_.Start(server_args)) << server_.Output();
  }
  void StartDaemon() {
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") + "\"\n" +
                            server_.ClientConf() + "client = tester\n");
    chmod(conf.c_str(), 0600);
    ASSERT_TRUE(daemon_.Start({DZ_DAEMON_PATH, conf}, dir_.path(), dir_.Sub("out.txt")));
    daemon_started_ = true;
    // Returning only once this line is in the log keeps a test from changing the server before the
    // daemon is taking events.
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("main thread starts receiving events") != std::string::npos; },
        20000))
        << Log();
  }
  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }
  std::string W(const std::string& rel) const { return dir_.Sub("w") + rel; }

  // The size check turns away a file still being written before the full read is paid for. A
  // directory at the path fails S_ISREG.
  bool Holds(const std::string& rel, const std::string& content) {
    struct stat st;
    return stat(W(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<size_t>(st.st_size) == content.size() && ReadTextFile(W(rel)) == content;
  }
  std::vector<std::string> Names(const std::string& rel) { return DirNames(W(rel)); }

  TestDir dir_;
  // Declared after dir_, so dir_ is constructed first; its path is passed here.
  TestServer server_{dir_.path()};
  ChildProcess daemon_;
  bool daemon_started_ = false;
};

TEST_F(DownloadE2ETest, ServerFilesArriveByteExactAndAnEditComesAsADelta) {
  Start();
  server_.Mkdir("/d");
  // 3 << 20 is 3145728, which is why the edit below addresses /d/s3145728. RandomBytes gets size +
  // 1 as its second argument, a different value for each size.
  const std::vector<size_t> sizes = {0, 1, 8193, size_t{3} << 20};
  std::vector<std::string> contents;
  std::vector<uint64_t> ids;
  for (size_t size : sizes) {
    contents.push_back(RandomBytes(size, static_cast<unsigned>(size) + 1));
    ids.push_back(server_.Put("/d/s" + std::to_string(size), contents.back()));
  }
  StartDaemon();
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string rel = "/d/s" + std::to_string(sizes[i]);
    EXPECT_TRUE(WaitFor([&] { return Holds(rel, contents[i]); }, 60000)) << rel << Log();
  }

  std::string edited = contents.back();
  // 100 bytes are replaced at offset 1 MiB. The byte count read from the log must stay under 64
  // KiB for the edit to count as sent as a delta.
  edited.replace(size_t{1} << 20, 100, std::string(100, 'x'));
  server_.Put("/d/s3145728", edited, ids.back());
  ASSERT_TRUE(WaitFor([&] { return Holds("/d/s3145728", edited); }, 60000)) << Log();
  const std::string log = Log();
  const std::string mark = "'/d/s3145728': received a delta of ";
  const size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  // stoull reads the digits right after the mark and stops at the first non-digit.
  EXPECT_LT(std::stoull(log.substr(at + mark.size())), 64u * 1024) << "100 bytes of 3 MiB changed";
}

TEST_F(DownloadE2ETest, DeltasThatKeepFailingGiveWayToTheWholeContent) {
  // The server spoils every delta, so the edit can only arrive once the daemon gives up on deltas.
  // The two log lines checked below show that this path was taken.
  Start({"--fault-corrupt-delta-every", "1"});
  const std::string v1 = RandomBytes(200000, 11);
  const uint64_t id = server_.Put("/f", v1);
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Holds("/f", v1); }, 60000)) << Log();
  std::string v2 = v1;
  v2.replace(1000, 5, "edit!");
  server_.Put("/f", v2, id);
  ASSERT_TRUE(WaitFor([&] { return Holds("/f", v2); }, 60000)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("asking for the whole content instead"), std::string::npos) << log;
  EXPECT_NE(log.find("'/f': received the whole content"), std::string::npos) << log;
}

TEST_F(DownloadE2ETest, ALocalEditDuringTheDownloadIsKeptUnderAConflictName) {
  Start();
  // A 40 MiB body, so the transfer into the working directory can be caught part way.
  const std::string v1 = RandomBytes(size_t{40} << 20, 21);
  const uint64_t id = server_.Put("/big", v1);
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Holds("/big", v1); }, 60000)) << Log();
  const std::string v2 = RandomBytes(size_t{40} << 20, 22);
  server_.Put("/big", v2, id);
  // The new content is on its way into the working directory: edit now.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Any non-empty entry in the working directory means the transfer of v2 is under way.
        for (const std::string& n : Names("/.VelmoraWorkingDirectory")) {
          struct stat st;
          if (stat(W("/.VelmoraWorkingDirectory/" + n).c_str(), &st) == 0 && st.st_size > 0) {
            return true;
          }
        }
        return false;
      },
      60000));
  // The local edit lands while the download is in flight. The test then expects v2 at /big and the
  // edit kept under exactly one name starting with big_.
  ASSERT_TRUE(WriteTextFile(W("/big"), "my edit"));
  ASSERT_TRUE(WaitFor([&] { return Holds("/big", v2); }, 60000)) << Log();
  std::vector<std::string> kept;
  for (const std::string& n : Names("")) {
    if (n.rfind("big_", 0) == 0) {
      kept.push_back(n);
    }
  }
  ASSERT_EQ(kept.size(), 1u) << Log();
  EXPECT_EQ(ReadTextFile(W("/" + kept[0])), "my edit");
}

}  // namespace
