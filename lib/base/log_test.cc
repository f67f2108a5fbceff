#include "lib/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/scoped_fd.h"
#include "lib/base/test_util.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Logger::Destroy();
    // Leave a quiet stderr log for the next test.
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }
  std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  int Open(const std::string& thresholds, int rotate = 20) {
    WriteTextFile(dir_.Sub("t.debug"), thresholds);
    chmod(dir_.Sub("t.debug").c_str(), 0600);
    return Logger::Initialize(Logger::FILE_LOGGER, W(log_path_), W(dir_.Sub("t.debug")), rotate);
  }
  bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }

  TestDir dir_;
  std::string log_path_ = dir_.Sub("x.log");
  // A reader a test opened on a pipe; it goes with the fixture, after
  // TearDown has taken the log off the pipe.
  ScopedFd m_fifo_reader;
};

TEST_F(LoggerTest, ThresholdsFilterByComponent) {
  ASSERT_EQ(Open("worker_debug = 7\nquiet_debug = 3\r\n"), 0);
  struct Case {
    const char* label;
    Logger::Level level;
    const char* component;
    const char* text;
    bool written;
  } cases[] = {
      {"debug enabled at 7", Logger::L_DEBUG, "worker_debug", "w-debug", true},
      {"other component falls back to 4", Logger::L_DEBUG, "syncer_debug", "s-debug", false},
      {"warning passes fallback", Logger::L_WARNING, "syncer_debug", "s-warn", true},
      {"warning dropped at 3", Logger::L_WARNING, "quiet_debug", "q-warn", false},
      {"error passes 3", Logger::L_ERR, "quiet_debug", "q-err", true},
      {"info above fallback", Logger::L_INFO, "unnamed_debug", "u-info", false},
  };
  for (const auto& c : cases) {
    Logger::LogMsg(c.level, c.component, "[X] %s\n", c.text);
  }
  const std::string log = ReadTextFile(log_path_);
  for (const auto& c : cases) {
    EXPECT_EQ(log.find(std::string("[X] ") + c.text + "\n") != std::string::npos, c.written)
        << c.label;
  }
  EXPECT_EQ(Logger::ThresholdOf("default_component"), 4);
}

TEST_F(LoggerTest, DefaultComponentCanBeOverriddenButIsNotAFallback) {
  ASSERT_EQ(Open("default_component = 7\n"), 0);
  EXPECT_EQ(Logger::ThresholdOf("default_component"), 7);
  Logger::LogMsg(Logger::L_DEBUG, "other_debug", "hidden\n");
  EXPECT_EQ(ReadTextFile(log_path_).find("hidden"), std::string::npos);
}

TEST_F(LoggerTest, LinesCarryTimeStamp) {
  ASSERT_EQ(Open(""), 0);
  Logger::LogMsg(Logger::L_ERR, "a_debug", "[ERROR] a(%d): boom\n", 12);
  const std::string log = ReadTextFile(log_path_);
  // "Dec 06 13:55:01 [ERROR] a(12): boom\n"
  ASSERT_GE(log.size(), 16u);
  EXPECT_EQ(log[3], ' ');
  EXPECT_EQ(log[6], ' ');
  EXPECT_EQ(log[9], ':');
  EXPECT_EQ(log[12], ':');
  EXPECT_EQ(log.substr(15), " [ERROR] a(12): boom\n");
}

TEST_F(LoggerTest, RotatesAfterTheLineThatCrossesTheLimit) {
  ASSERT_EQ(Open("", 3), 0);
  const std::string chunk(1000, 'x');
  // Each line is 16 characters of stamp, the chunk and a newline.
  const long per_line = 16 + 1000 + 1;
  const long lines_to_cross = Logger::kRotateChars / per_line + 1;
  for (long i = 0; i < lines_to_cross - 1; ++i) {
    Logger::LogMsg(Logger::L_ERR, "r_debug", "%s\n", chunk.c_str());
  }
  EXPECT_FALSE(Exists(log_path_ + "_0"));
  Logger::LogMsg(Logger::L_ERR, "r_debug", "%s\n", chunk.c_str());
  // The crossing line went to the old file, which became x.log_0.
  ASSERT_TRUE(Exists(log_path_ + "_0"));
  EXPECT_GT(static_cast<long>(ReadTextFile(log_path_ + "_0").size()), Logger::kRotateChars);
  EXPECT_EQ(ReadTextFile(log_path_), "");

  // Two more rotations with a count of 3 keep the file, _0 and _1 only.
  for (int r = 0; r < 2; ++r) {
    for (long i = 0; i < lines_to_cross; ++i) {
      Logger::LogMsg(Logger::L_ERR, "r_debug", "%s\n", chunk.c_str());
    }
  }
  EXPECT_TRUE(Exists(log_path_));
  EXPECT_TRUE(Exists(log_path_ + "_0"));
  EXPECT_TRUE(Exists(log_path_ + "_1"));
  EXPECT_FALSE(Exists(log_path_ + "_2"));
}

// A daemon restarted often (at every login, say) writes a little each run;
// the file must still rotate once it is past the limit, counting what
// earlier runs left in it.
TEST_F(LoggerTest, CountsWhatTheFileAlreadyHoldsWhenReopened) {
  ASSERT_TRUE(WriteTextFile(log_path_, std::string(Logger::kRotateChars - 100, 'o') + "\n"));
  ASSERT_EQ(Open("", 3), 0);
  Logger::LogMsg(Logger::L_ERR, "r_debug", "%s\n", std::string(200, 'n').c_str());
  EXPECT_TRUE(Exists(log_path_ + "_0"));
  EXPECT_EQ(ReadTextFile(log_path_), "");
}

// Someone deletes the log to free space: the writes go to the unlinked file
// until the rotation, which then finds nothing to rename. The log must come
// back at its path rather than fall silent until the next start.
TEST_F(LoggerTest, LogComesBackAfterTheFileWasDeleted) {
  ASSERT_EQ(Open("", 3), 0);
  ASSERT_EQ(unlink(log_path_.c_str()), 0);
  const std::string chunk(1000, 'd');
  for (long i = 0; i <= Logger::kRotateChars / 1000; ++i) {
    Logger::LogMsg(Logger::L_ERR, "r_debug", "%s\n", chunk.c_str());
  }
  Logger::LogMsg(Logger::L_ERR, "r_debug", "still here\n");
  EXPECT_NE(ReadTextFile(log_path_).find("still here"), std::string::npos);
}

// Threads log at once while the file rotates under them: every line lands
// whole, with its own stamp, in one of the files, and none is lost.
TEST_F(LoggerTest, ConcurrentLinesStayWholeAcrossRotations) {
  ASSERT_EQ(Open("", 4), 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 800;  // 4 x 800 lines of ~1 KiB: about 3 rotations
  const std::string body(1000, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Logger::LogMsg(Logger::L_ERR, "c_debug", "[ERROR] t%d n%d %s\n", t, i, body.c_str());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  ASSERT_TRUE(Exists(log_path_ + "_2"));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int whole = 0;
  for (const std::string& path :
       {log_path_ + "_2", log_path_ + "_1", log_path_ + "_0", log_path_}) {
    std::istringstream in(ReadTextFile(path));
    std::string line;
    while (std::getline(in, line)) {
      int t = -1;
      int n = -1;
      char rest[1100] = {};
      const bool ok = line.size() > 16 &&
                      sscanf(line.c_str() + 16, "[ERROR] t%d n%d %1099s", &t, &n, rest) == 3 &&
                      t >= 0 && t < kThreads && n >= 0 && n < kLines && rest == body;
      EXPECT_TRUE(ok) << "torn line in " << path << ": " << line.substr(0, 80);
      if (ok && !seen[t][n]) {
        seen[t][n] = true;
        ++whole;
      }
    }
  }
  EXPECT_EQ(whole, kThreads * kLines);
}

TEST_F(LoggerTest, UnopenableFileKeepsPreviousOutput) {
  EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, W(dir_.Sub("missing/dir/x.log")), L"", 20), -1);
  ASSERT_EQ(Open(""), 0);
  Logger::LogMsg(Logger::L_ERR, "a_debug", "after\n");
  EXPECT_NE(ReadTextFile(log_path_).find("after"), std::string::npos);
}

// Only a regular file becomes the log: a named pipe would block start-up
// (and later every thread that logs) until some reader came, and a zero
// character would cut the path short and name another file.
TEST_F(LoggerTest, OnlyARegularFileBecomesTheLog) {
  const std::string fifo = dir_.Sub("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(Open(""), 0);
  const struct {
    const char* label;
    std::wstring path;
  } cases[] = {
      {"named pipe", W(fifo)},
      {"zero character", W(dir_.Sub("other.log")) + L'\0' + L"x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto init = std::async(std::launch::async, [&] {
      return Logger::Initialize(Logger::FILE_LOGGER, c.path, W(dir_.Sub("t.debug")), 20);
    });
    const bool prompt = init.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!prompt) {
      // Lets an open blocked on the pipe go; the reader stays so that
      // nothing written to the pipe can raise a broken pipe.
      m_fifo_reader.reset(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(init.get(), -1);
  }
  EXPECT_FALSE(Exists(dir_.Sub("other.log")));
  Logger::LogMsg(Logger::L_ERR, "a_debug", "still the old file\n");
  EXPECT_NE(ReadTextFile(log_path_).find("still the old file"), std::string::npos);
}

// A program that speaks to its user in its own words keeps its log out of
// sight: nothing reaches the earlier file, standard output or standard error.
TEST_F(LoggerTest, DiscardWritesNowhere) {
  ASSERT_EQ(Open(""), 0);
  const std::string captured = dir_.Sub("streams");
  // Standard output and error both lead into `captured` while `log` runs.
  auto with_streams_captured = [&](const std::function<void()>& log) {
    fflush(stdout);
    fflush(stderr);
    ScopedFd file(open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ScopedFd saved_out(dup(STDOUT_FILENO));
    ScopedFd saved_err(dup(STDERR_FILENO));
    ASSERT_TRUE(file.get() >= 0 && saved_out.get() >= 0 && saved_err.get() >= 0);
    dup2(file.get(), STDOUT_FILENO);
    dup2(file.get(), STDERR_FILENO);
    log();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), STDOUT_FILENO);
    dup2(saved_err.get(), STDERR_FILENO);
  };
  with_streams_captured([] {
    ASSERT_EQ(Logger::Initialize(Logger::DISCARD_LOGGER, L"", L"", 0), 0);
    Logger::LogMsg(Logger::L_ERR, "a_debug", "discarded\n");
  });
  EXPECT_EQ(ReadTextFile(captured), "");
  EXPECT_EQ(ReadTextFile(log_path_).find("discarded"), std::string::npos);

  // The same line with the log on standard error is caught: the capture works.
  with_streams_captured([] {
    ASSERT_EQ(Logger::Initialize(Logger::STDERR_LOGGER, L"", L"", 0), 0);
    Logger::LogMsg(Logger::L_ERR, "a_debug", "shown\n");
  });
  EXPECT_NE(ReadTextFile(captured).find("shown"), std::string::npos);
}

}  // namespace
