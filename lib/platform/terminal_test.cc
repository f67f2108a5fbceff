#include "lib/platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// A pseudo-terminal pair; the test plays the user on the master side.
class Pty {
 public:
  Pty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
      const char* name = ptsname(m_master);
      if (name != nullptr) {
        m_slave_name = name;
      }
    }
  }
  ~Pty() {
    if (m_master >= 0) {
      close(m_master);
    }
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return !m_slave_name.empty(); }
  int master() const { return m_master; }
  const std::string& slave_name() const { return m_slave_name; }

  bool SlaveEchoes() const {
    const int fd = open(m_slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios t = {};
    const bool got = fd >= 0 && tcgetattr(fd, &t) == 0;
    if (fd >= 0) {
      close(fd);
    }
    return got && (t.c_lflag & ECHO) != 0;
  }

 private:
  int m_master = -1;
  std::string m_slave_name;
};

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Runs TermReadSecret on the pty's slave in a child process; the child
// exits 0 when it read "s3cret".
pid_t StartPrompt(const Pty& pty) {
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* in = fopen(pty.slave_name().c_str(), "r");
    if (in == nullptr) {
      _exit(3);
    }
    std::string secret;
    const int rc = TermReadSecret(in, nullptr, nullptr, secret);
    _exit(rc == 0 && secret == "s3cret" ? 0 : 1);
  }
  return pid;
}

// Waits (bounded) until the child has turned the echo off.
bool WaitEchoOff(const Pty& pty) {
  for (int i = 0; i < 500; ++i) {
    if (!pty.SlaveEchoes()) {
      return true;
    }
    SleepMs(10);
  }
  return false;
}

int WaitChild(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    SleepMs(10);
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  return -1;
}

TEST(TermReadSecretTest, ReadsWithoutEchoAndRestoresIt) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.SlaveEchoes());
  const pid_t pid = StartPrompt(pty);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitEchoOff(pty));
  ASSERT_EQ(write(pty.master(), "s3cret\n", 7), 7);
  const int status = WaitChild(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pty.SlaveEchoes());
}

TEST(TermReadSecretTest, GivingUpAtThePromptGivesTheEchoBack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers signals to its own safe points, so the signal
  // raised again by the handler does not end the child as it does in the
  // other builds, which run this test.
  GTEST_SKIP() << "signal delivery differs under ThreadSanitizer";
#endif
  for (int signo : {SIGINT, SIGTERM}) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const pid_t pid = StartPrompt(pty);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitEchoOff(pty)) << signo;
    ASSERT_EQ(kill(pid, signo), 0);
    const int status = WaitChild(pid);
    // The signal still ends the program as it would have.
    ASSERT_TRUE(WIFSIGNALED(status)) << signo << " " << status;
    EXPECT_EQ(WTERMSIG(status), signo);
    EXPECT_TRUE(pty.SlaveEchoes()) << signo;
  }
}

}  // namespace
