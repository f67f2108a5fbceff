/*
 * Drives the tty functions through a pseudo-terminal, whose slave side acts as a user's terminal,
 * and through a pipe as a descriptor that is no terminal.
 */
#include "lib/platform/tty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// A pseudo-terminal: the test types on the master side, the code under test
// reads the slave side as it would a user's terminal.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
      // The master is non-blocking, so the read that checks for echo returns at once instead of
      // hanging.
      fcntl(master_, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pty() {
    if (slave_ >= 0) {
      close(slave_);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST(TtyTest, RawModeDeliversEachKeyAtOnceAndIsUndone) {
  Pty pty;
  ASSERT_GE(pty.slave_, 0);
  EXPECT_TRUE(TtyIsTerminal(pty.slave_));
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave_, &before), 0);
  {
    TtyRawMode raw(pty.slave_);
    ASSERT_TRUE(raw.ok());
    // A wait of 0 polls once, so with nothing typed the call returns ERR_TIMEOUT at once.
    EXPECT_EQ(TtyReadKey(pty.slave_, 0), ERR_TIMEOUT);
    // No line end: a cooked terminal would hold these back. Ctrl-C (3) is a
    // key, not a signal.
    ASSERT_EQ(write(pty.master_, "p\x03", 2), 2);
    EXPECT_EQ(TtyReadKey(pty.slave_, 5000), 'p');
    EXPECT_EQ(TtyReadKey(pty.slave_, 5000), 3);
    EXPECT_EQ(TtyReadKey(pty.slave_, 20), ERR_TIMEOUT);
    char echoed[8];
    // With ECHO off the master holds nothing, so read returns -1 (EAGAIN) or 0.
    EXPECT_LT(read(pty.master_, echoed, sizeof(echoed)), 1) << "nothing echoed";
  }
  termios after;
  ASSERT_EQ(tcgetattr(pty.slave_, &after), 0);
  // Leaving the block ran the destructor, which must have put back the flags found.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TtyTest, SizeAndWhatIsNoTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave_, 0);
  winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = 100;
  // The size is set on the master and read back through the slave.
  ASSERT_EQ(ioctl(pty.master_, TIOCSWINSZ, &ws), 0);
  int rows = 0;
  int cols = 0;
  ASSERT_EQ(TtySize(pty.slave_, &rows, &cols), 0);
  EXPECT_EQ(rows, 24);
  EXPECT_EQ(cols, 100);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(TtyIsTerminal(fds[0]));
  EXPECT_FALSE(TtyRawMode(fds[0]).ok());
  EXPECT_EQ(TtySize(fds[0], &rows, &cols), ERR_SYS);
  ASSERT_EQ(TtyWrite(fds[1], "ab"), 0);
  EXPECT_EQ(TtyReadKey(fds[0], 1000), 'a');
  EXPECT_EQ(TtyReadKey(fds[0], 1000), 'b');
  close(fds[1]);
  // With the write end closed, read returns 0, which TtyReadKey reports as ERR_IO.
  EXPECT_EQ(TtyReadKey(fds[0], 1000), ERR_IO) << "end of input";
  close(fds[0]);
}

}  // namespace
