/*
 * Runs a program as a forked child with execvp, and keeps in ChildProc its PID, the write end of
 * its stdin pipe and the read end of an optional output pipe. Start sets these up. WriteStdin,
 * ReadOutput and Signal act on them until Wait reaps the child. After that the status stays in
 * m_status, and m_reaped keeps Signal and the destructor away from a PID that may have been
 * reused. The destructor kills and reaps a child that Wait never reaped, then closes any
 * descriptors still open. ProcSelfPath reads the executable's path from /proc.
 */
#include "lib/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/errors.h"

namespace {

// Resets the descriptor to -1, so Wait and the destructor can both call it and the second call
// does nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

ChildProc::~ChildProc() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    int status;
    // Retries only on EINTR, so the child is reaped and does not linger as a zombie.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(&m_stdin);
  CloseFd(&m_output);
}

int ChildProc::Start(const std::vector<std::string>& argv, const std::string& cwd,
                     bool capture_output) {
  if (argv.empty() || m_pid > 0) {
    return ERR_INVAL;
  }
  // Everything that allocates happens before the fork: the parent may run
  // threads, and the child may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    return ERR_SYS;
  }
  int out[2] = {-1, -1};
  if (capture_output && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return ERR_SYS;
  }
  // Taken before the fork so the child can tell whether this process died before PR_SET_PDEATHSIG
  // was in place.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // If the parent exited between fork and prctl, the child is already reparented and getppid
    // differs, so the child exits 125 instead of outliving it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
      _exit(125);
    }
    // A child starts with the dispositions a shell would give it.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    dup2(in[0], STDIN_FILENO);
    if (out[1] >= 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
    }
    if (dir != nullptr && chdir(dir) != 0) {
      _exit(126);
    }
    // execvp returns only on failure, so 127 marks a program that could not be run, as 126 marks
    // an unusable cwd.
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends: otherwise its own write end of the output pipe would keep
  // ReadOutput from ever seeing end of file.
  close(in[0]);
  if (out[1] >= 0) {
    close(out[1]);
  }
  if (pid < 0) {
    close(in[1]);
    if (out[0] >= 0) {
      close(out[0]);
    }
    return ERR_SYS;
  }
  // Both sides set the group, so it is in place whichever runs first.
  setpgid(pid, pid);
  m_pid = pid;
  m_stdin = in[1];
  m_output = out[0];
  if (m_output >= 0) {
    // Non-blocking, so an empty pipe reads as EAGAIN, which ReadOutput returns as ERR_TIMEOUT.
    fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

int ChildProc::WriteStdin(const void* data, size_t len) {
  if (m_stdin < 0) {
    return ERR_IO;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // The caller ignores SIGPIPE or not; MSG_NOSIGNAL exists for sockets
    // only, so a closed pipe is detected before the write where possible.
    struct pollfd pfd = {m_stdin, POLLOUT, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
      return ERR_IO;
    }
    const ssize_t n = write(m_stdin, p, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ERR_IO;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

long ChildProc::ReadOutput(char* buf, size_t len) {
  if (m_output < 0) {
    return 0;
  }
  ssize_t n;
  do {
    n = read(m_output, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Any read error other than EAGAIN is reported as 0, the same as the end of the output.
    return errno == EAGAIN ? ERR_TIMEOUT : 0;
  }
  return static_cast<long>(n);
}

int ChildProc::Signal(int signo) {
  if (m_pid <= 0 || m_reaped) {
    return ERR_SYS;
  }
  return kill(m_pid, signo) == 0 ? 0 : ERR_SYS;
}

int ChildProc::Wait(int wait_ms, int* status) {
  if (m_pid <= 0) {
    return ERR_INVAL;
  }
  // Checks every 10 ms. With wait_ms 25 it checks at 0, 10, 20 and 30 ms of sleep, and gives up
  // after about 30 ms.
  for (int waited = 0;; waited += 10) {
    if (m_reaped) {
      *status = m_status;
      return 1;
    }
    int st = 0;
    const pid_t r = waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid) {
      m_reaped = true;
      // An exit code is kept as is; a death by SIGTERM (15) becomes 143.
      m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Closing stdin here makes later WriteStdin calls return ERR_IO. The continue then returns
      // through the m_reaped branch.
      CloseFd(&m_stdin);
      continue;
    }
    if (waited >= wait_ms) {
      return 0;
    }
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

int ProcSelfPath(std::string* path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink does not terminate the string, and a count that fills the buffer may be truncated, so
  // only a shorter count is accepted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
    return ERR_SYS;
  }
  path->assign(buf, static_cast<size_t>(n));
  return 0;
}
