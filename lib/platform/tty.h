// The terminal as a screen that a program draws on and reads single keys
// from.
#ifndef DODORUZAVE_LIB_PLATFORM_TTY_H_
#define DODORUZAVE_LIB_PLATFORM_TTY_H_

#include <memory>
#include <string>

struct termios;

// Whether `fd` is a terminal.
bool TtyIsTerminal(int fd);

// Puts the terminal on `fd` into raw input for its lifetime: keys arrive
// one at a time, unechoed, and Ctrl-C is a key rather than a signal;
// output is not touched. The constructor's caller owns it; the destructor
// restores the settings found. ok() is false when `fd` is no terminal.
class TtyRawMode {
 public:
  explicit TtyRawMode(int fd);
  ~TtyRawMode();
  TtyRawMode(const TtyRawMode&) = delete;
  TtyRawMode& operator=(const TtyRawMode&) = delete;
  bool ok() const { return m_ok; }

 private:
  int m_fd;
  bool m_ok = false;
  std::unique_ptr<termios> m_saved;  // the settings found
};

// One byte from `fd`, waiting up to `wait_ms`: the byte (0..255),
// ERR_TIMEOUT when none came (or a signal cut the wait short), ERR_IO at the
// end of input or on a failure.
int TtyReadKey(int fd, int wait_ms);

// The window's size in character cells. 0, or ERR_SYS (no terminal).
int TtySize(int fd, int* rows, int* cols);

// Writes all of `text`. 0, or ERR_IO.
int TtyWrite(int fd, const std::string& text);

#endif  // DODORUZAVE_LIB_PLATFORM_TTY_H_
