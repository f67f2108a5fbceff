// Uploads as a user sees them: files put into the watched folder of a
// running daemon reach the reference server byte for byte; an edit of a
// large file travels as a small delta; a file being written is sent once it
// settles.
#include <fcntl.h>
#include <sqlite3.h>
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
#include "tests/server_process.h"

namespace {

// Content that rsync cannot shorten by itself: every block differs.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

class UploadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("conf").c_str(), 0700), 0);
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"), "client_debug = 6\nworker_debug = 7\n");
    ASSERT_TRUE(server_.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}))
        << ReadTextFile(dir_.Sub("server.out"));
    WriteTextFile(conf_, "watch = \"" + watch_ + "\"\ndb_loc = \"" + dir_.Sub("db") +
                             "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_.port()) +
                             "\nsession = sess\n");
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

  std::string ServerFile(const std::string& rel) {
    return ReadTextFile(dir_.Sub("root/files") + rel);
  }
  // The server's row of `rel`: "size hash", or "" when there is none.
  std::string ServerRow(const std::string& rel) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(dir_.Sub("root/meta.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT size, hash FROM objects WHERE path = ? AND exist = 1", -1,
                             &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
          out = std::to_string(sqlite3_column_int64(st, 0)) + " " +
                reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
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
    ChildProcess cli;
    const std::string out = dir_.Sub("cli.out");
    EXPECT_TRUE(cli.Start(
        {DZ_CLI_PATH, "pull", "127.0.0.1", std::to_string(server_.port()), "sess"}, "", out));
    EXPECT_EQ(cli.Wait(20000), 0) << ReadTextFile(out);
    return ReadTextFile(out);
  }

  TestDir dir_;
  const std::string watch_ = dir_.Sub("w");
  const std::string conf_ = dir_.Sub("client.conf");
  ServerProcess server_;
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
    ASSERT_TRUE(WriteTextFile(watch_ + f.rel, Noise(f.size, seed++)));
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
  ASSERT_TRUE(WriteTextFile(watch_ + rel, Noise(size, 7)));
  ASSERT_TRUE(ServerHas(rel, 180000)) << ServerRow(rel);
  ASSERT_TRUE(
      WaitFor([&] { return Count(Log(), "content sent: whole", "'" + rel + "'") == 1; }, 10000));

  const int fd = open((watch_ + rel).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string patch = Noise(4096, 99);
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
  const std::string chunk = Noise(256, 5);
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
