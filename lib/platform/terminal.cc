#include "lib/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "lib/base/errors.h"

namespace {

// Reads up to the line end; false at end of input with nothing read.
bool ReadLine(FILE* in, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') {
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return any;
}

}  // namespace

int TermReadSecret(FILE* in, FILE* prompt_out, const char* prompt, std::string& secret) {
  const int fd = fileno(in);
  termios saved;
  const bool tty = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (tty) {
    if (prompt_out != nullptr && prompt != nullptr) {
      fputs(prompt, prompt_out);
      fflush(prompt_out);
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(in, secret);
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &saved);
  }
  return ok ? 0 : ERR_IO;
}
