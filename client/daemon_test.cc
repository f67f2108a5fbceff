#include "client/daemon.h"

#include <unistd.h>

#include <string>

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

TEST(CommandLoopTest, SleepEndsEarlyWhenStopped) {
  g_running = 0;
  const time_t before = time(nullptr);
  SleepWhileRunning(5000);
  EXPECT_LT(time(nullptr) - before, 2);
  g_running = 1;
}

}  // namespace
