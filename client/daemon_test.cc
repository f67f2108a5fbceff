#include "client/daemon.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Runs the loop over `input` (then end of input) and returns what it did,
// one letter per action: R resume, P pause, L reload, T terminate, S a
// one-second sleep. The third sleep stops the loop, as a signal would.
std::string Drive(const std::string& input, bool native = false, int terminate_rc = 0) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);

  std::string trace;
  int sleeps = 0;
  CommandHandlers h;
  h.resume = [&] { trace += 'R'; };
  h.pause = [&] { trace += 'P'; };
  h.reload = [&] { trace += 'L'; };
  h.terminate = [&] {
    trace += 'T';
    return terminate_rc;
  };
  h.confirm_removals = [&] {
    trace += 'C';
    return 0;
  };
  h.sleep_ms = [&](int ms) {
    EXPECT_EQ(ms, 1000);
    trace += 'S';
    if (++sleeps == 3) {
      g_running = 0;
    }
  };
  g_running = 1;
  RunCommandLoop(fds[0], native, h);
  close(fds[0]);
  g_running = 1;
  return trace;
}

TEST(CommandLoopTest, Bytes) {
  struct Case {
    const char* label;
    std::string input;
    const char* want;
  } cases[] = {
      {"terminate", std::string("\x01", 1), "T"},
      {"pause then resume without sleeping", std::string("\x03\x02\x01", 3), "PRT"},
      {"reload", std::string("\x04\x01", 2), "LT"},
      {"confirm held removals", std::string("\x05\x03\x01", 3), "CPT"},
      {"white space is skipped", std::string(" \n\t\x03\r\n\x01", 7), "PT"},
      {"digits are unknown commands", std::string("1\x01", 2), "ST"},
      {"nothing after terminate is read", std::string("\x01\x03", 2), "T"},
      {"failed terminate still ends the loop", std::string("\x01", 1), "T"},
      {"end of input sleeps once a second until stopped", std::string("\x03", 1), "PSSS"},
      {"empty input", std::string(), "SSS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Drive(c.input), c.want) << c.label;
  }
  EXPECT_EQ(Drive(std::string("\x01", 1), false, -3), "T");
}

TEST(CommandLoopTest, NativeClientReadsNothing) {
  EXPECT_EQ(Drive(std::string("\x01", 1), true), "SSS");
}

// A signal that lands between the loop's look at the flag and its read of
// standard input must still end the loop while the user interface stays
// silent; clearing the flag from another thread stands for it.
TEST(CommandLoopTest, StopsWhileStandardInputStaysSilent) {
#if defined(__SANITIZE_THREAD__)
  // The flag is a sig_atomic_t that a signal handler writes; the test clears
  // it from a plain thread instead, which ThreadSanitizer rightly calls a
  // race. The other builds run it.
  GTEST_SKIP() << "imitates a signal handler with a thread";
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CommandHandlers h;
  h.resume = [] {};
  h.pause = [] {};
  h.reload = [] {};
  h.terminate = [] { return 0; };
  h.sleep_ms = SleepWhileRunning;
  g_running = 1;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    RunCommandLoop(fds[0], false, h);
    done = true;
  });
  struct timespec settle = {0, 200 * 1000000L};
  nanosleep(&settle, nullptr);  // let the loop reach its read
  g_running = 0;
  for (int i = 0; i < 100 && !done; ++i) {
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  EXPECT_TRUE(done) << "the loop kept waiting for a command after the flag was cleared";
  if (!done) {
    EXPECT_EQ(write(fds[1], "\x01", 1), 1);  // release the blocked read
  }
  loop.join();
  close(fds[0]);
  close(fds[1]);
  g_running = 1;
}

TEST(CommandLoopTest, SleepEndsEarlyWhenStopped) {
  g_running = 0;
  const time_t before = time(nullptr);
  SleepWhileRunning(5000);
  EXPECT_LT(time(nullptr) - before, 2);
  g_running = 1;
}

}  // namespace
