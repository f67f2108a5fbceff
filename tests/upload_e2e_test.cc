// Uploads as a user sees them: files put into the watched folder of a
// running daemon reach the reference server byte for byte; an edit of a
// large file travels as a small delta; a file being written is sent once it
// settles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "server/wire_test_client.h"
#include "tests/child_process.h"
#include "tests/test_daemon.h"
#include "tests/test_server.h"

namespace {

class UploadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LayOutDaemonFiles(dir_.path(), "client_debug = 6\nworker_debug = 7\n"));
    ASSERT_TRUE(server_.Start()) << server_.Output();
    WriteTextFile(conf_, "watch = \"" + watch_ + "\"\ndb_loc = \"" + dir_.Sub("db") + "\"\n" +
                             server_.ClientConf());
    chmod(conf_.c_str(), 0600);
  }
  void TearDown() override {
    if (started_) {
      daemon_.WriteStdin(std::string("\x01", 1));
      EXPECT_EQ(daemon_.Wait(20000), 0);
    }
    // The daemon's start-up entered the watched folder, as did ours.
    if (chdir("/") != 0) {
      perror("chdir");
    }
  }

  void StartDaemon() {
    ASSERT_TRUE(daemon_.Start({DZ_DAEMON_PATH, conf_}, dir_.path(), dir_.Sub("out.txt")));
    started_ = true;
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("main thread starts receiving events") != std::string::npos; },
        20000))
        << Log() << ReadTextFile(dir_.Sub("out.txt"));
  }
  // The whole log, rotated parts included, oldest first.
  std::string Log() {
    std::string out;
    const std::string base = dir_.Sub("log/dodoruzave_c.log");
    for (int k = 19; k >= 0; --k) {
      out += ReadTextFile(base + "_" + std::to_string(k));
    }
    return out + ReadTextFile(base);
  }
  static int Count(const std::string& text, const std::string& a, const std::string& b) {
    int n = 0;
    size_t line = 0;
    while (line < text.size()) {
      size_t end = text.find('\n', line);
      if (end == std::string::npos) {
        end = text.size();
      }
      const std::string l = text.substr(line, end - line);
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) {
        ++n;
      }
      line = end + 1;
    }
    return n;
  }

  std::string ServerFile(const std::string& rel) { return server_.File(rel); }
  // The server's row of `rel`: "size hash", or "" when there is none.
  std::string ServerRow(const std::string& rel) {
    return server_.MetaRow("SELECT size, hash FROM objects WHERE path = ? AND exist = 1", rel);
  }
  // What the server should record for the local file `rel`.
  std::string WantRow(const std::string& rel) {
    const std::string local = watch_ + rel;
    return std::to_string(WireFileSize(local)) + " " + ToUTF8(WireMd4(local));
  }
  // Until the server holds exactly the local content of `rel`.
  bool ServerHas(const std::string& rel, int timeout_ms) {
    return WaitFor(
        [&] {
          return ServerRow(rel) == WantRow(rel) && ServerFile(rel) == ReadTextFile(watch_ + rel);
        },
        timeout_ms);
  }
  std::string CliPull() {
    std::string out;
    EXPECT_EQ(server_.Cli("pull", {}, &out), 0) << out;
    return out;
  }

  TestDir dir_;
  const std::string watch_ = dir_.Sub("w");
  const std::string conf_ = dir_.Sub("client.conf");
  TestServer server_{dir_.path()};
  ChildProcess daemon_;
  bool started_ = false;
};

// Files of every size class reach the server whole and exact; the start-up
// check has removed a signature that no row names.
TEST_F(UploadE2ETest, CreatedFilesReachTheServerByteForByte) {
  ASSERT_EQ(mkdir(dir_.Sub("db").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.Sub("db/sign").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(dir_.Sub("db/sign/left-by-a-crash"), "sig"));
  StartDaemon();
  struct stat st;
  EXPECT_NE(stat(dir_.Sub("db/sign/left-by-a-crash").c_str(), &st), 0);

  const struct {
    std::string rel;
    size_t size;
  } files[] = {{"/empty", 0}, {"/one", 1}, {"/blocks", 8193}, {"/sub/three-mib", 3u << 20}};
  ASSERT_EQ(mkdir((watch_ + "/sub").c_str(), 0755), 0);
  uint32_t seed = 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    ASSERT_TRUE(WriteTextFile(watch_ + f.rel, RandomBytes(f.size, seed++)));
  }
  for (const auto& f : files) {
    EXPECT_TRUE(ServerHas(f.rel, 60000))
        << f.rel << ": server row '" << ServerRow(f.rel) << "', want '" << WantRow(f.rel) << "'";
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string pulled = CliPull();
  for (const auto& f : files) {
    EXPECT_NE(pulled.find(" " + f.rel + " (server,file"), std::string::npos) << pulled;
  }
  EXPECT_NE(pulled.find(" /sub (server,dir"), std::string::npos) << pulled;
  RecordProperty(
      "seconds_to_server",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 1000.0));
}

// An edit of 4 KiB in the middle of a 64 MiB file travels as a delta of
// far less than the file.
TEST_F(UploadE2ETest, EditInTheMiddleOfALargeFileTravelsAsASmallDelta) {
  StartDaemon();
  const std::string rel = "/large.bin";
  const size_t size = 64u << 20;
  ASSERT_TRUE(WriteTextFile(watch_ + rel, RandomBytes(size, 7)));
  ASSERT_TRUE(ServerHas(rel, 180000)) << ServerRow(rel);
  ASSERT_TRUE(
      WaitFor([&] { return Count(Log(), "content sent: whole", "'" + rel + "'") == 1; }, 10000));

  const int fd = open((watch_ + rel).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string patch = RandomBytes(4096, 99);
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), size / 2), static_cast<ssize_t>(patch.size()));
  close(fd);
  ASSERT_TRUE(ServerHas(rel, 180000)) << ServerRow(rel);

  const std::string log = Log();
  const std::string sent = "content sent: delta, ";
  const size_t at = log.rfind(sent);
  ASSERT_NE(at, std::string::npos) << "the edit went whole";
  ASSERT_NE(log.substr(log.rfind('\n', at), at - log.rfind('\n', at)).find("'" + rel + "'"),
            std::string::npos);
  const unsigned long long bytes = std::stoull(log.substr(at + sent.size()));
  EXPECT_LT(bytes, 1u << 20);
  RecordProperty("delta_bytes", std::to_string(bytes));
}

// A file written without a pause for 5 s is not prepared again and again:
// the attempts in between are few, and its final content is sent soon
// after it has settled.
TEST_F(UploadE2ETest, FileWrittenForFiveSecondsIsSentOnceItSettles) {
  StartDaemon();
  const std::string rel = "/stream.log";
  const int fd = open((watch_ + rel).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk = RandomBytes(256, 5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(fd);
  const auto settled = std::chrono::steady_clock::now();
  ASSERT_TRUE(ServerHas(rel, 60000)) << ServerRow(rel);
  const auto reached = std::chrono::steady_clock::now();

  const std::string log = Log();
  const int attempts = Count(log, "processEvent Event<", " " + rel + " (local");
  // A version is sent whenever an attempt finds the file still, which a
  // writer that the scheduler holds back for a moment allows; each such
  // version starts the pauses over. Without the pauses some twenty attempts
  // hash the growing file.
  const int sent = Count(log, "content sent:", "'" + rel + "'");
  EXPECT_LE(attempts, 10) << "attempts while the file was written";
  EXPECT_GE(sent, 1);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(reached - settled).count(), 10);
  RecordProperty("attempts", attempts);
  RecordProperty("versions_sent", sent);
}

}  // namespace
