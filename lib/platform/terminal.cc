#include "lib/platform/terminal.h"

#include <signal.h>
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

// The terminal whose echo is off, for the signal handler. Only one prompt
// runs at a time (the command-line client asks once).
int g_quiet_fd = -1;
termios g_saved;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kRestoreCount = sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]);

// A user who gives up at the prompt (Ctrl-C) must get the echo back: the
// terminal would otherwise stay silent after the program ends.
void RestoreAndReraise(int signo) {
  if (g_quiet_fd >= 0) {
    tcsetattr(g_quiet_fd, TCSANOW, &g_saved);
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

int TermReadSecret(FILE* in, FILE* prompt_out, const char* prompt, std::string& secret) {
  const int fd = fileno(in);
  termios saved;
  struct sigaction old_actions[kRestoreCount];
  const bool tty = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (tty) {
    if (prompt_out != nullptr && prompt != nullptr) {
      fputs(prompt, prompt_out);
      fflush(prompt_out);
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_saved = saved;
    g_quiet_fd = fd;
    struct sigaction sa = {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kRestoreCount; ++i) {
      sigaction(kRestoreSignals[i], &sa, &old_actions[i]);
    }
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(in, secret);
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    for (size_t i = 0; i < kRestoreCount; ++i) {
      sigaction(kRestoreSignals[i], &old_actions[i], nullptr);
    }
    g_quiet_fd = -1;
  }
  return ok ? 0 : ERR_IO;
}
