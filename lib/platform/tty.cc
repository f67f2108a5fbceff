/*
 * Wraps termios, poll, ioctl and write, reporting failures as the shared result codes rather than
 * errno. TtyRawMode keeps the settings it finds in a heap termios, since the header declares
 * termios only by name. It switches input to raw and restores the saved settings in its destructor
 * only when the switch succeeded.
 */
#include "lib/platform/tty.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "lib/base/errors.h"

bool TtyIsTerminal(int fd) {
  return isatty(fd) == 1;
}

TtyRawMode::TtyRawMode(int fd) : m_fd(fd), m_saved(std::make_unique<termios>()) {
  if (tcgetattr(fd, m_saved.get()) != 0) {
    return;
  }
  termios raw = *m_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  m_ok = tcsetattr(fd, TCSANOW, &raw) == 0;
}

TtyRawMode::~TtyRawMode() {
  if (m_ok) {
    tcsetattr(m_fd, TCSANOW, m_saved.get());
  }
}

int TtyReadKey(int fd, int wait_ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  const int ready = poll(&pfd, 1, wait_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) {
    return ERR_TIMEOUT;
  }
  if (ready < 0) {
    return ERR_IO;
  }
  unsigned char c;
  const ssize_t n = read(fd, &c, 1);
  if (n == 1) {
    return c;
  }
  // A read of 0 bytes is the end of input and falls through to ERR_IO.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return ERR_TIMEOUT;
  }
  return ERR_IO;
}

int TtySize(int fd, int* rows, int* cols) {
  winsize ws;
  // A window reported with 0 rows or columns is treated as no size at all.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    return ERR_SYS;
  }
  *rows = ws.ws_row;
  *cols = ws.ws_col;
  return 0;
}

int TtyWrite(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ERR_IO;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
