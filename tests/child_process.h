// Starting and stopping the programs under test.
#ifndef DODORUZAVE_TESTS_CHILD_PROCESS_H_
#define DODORUZAVE_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// A program started by a test, with a pipe to its standard input. The
// destructor kills it (by its own PID only) if it is still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      int status;
      waitpid(m_pid, &status, 0);
    }
    if (m_stdin >= 0) {
      close(m_stdin);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the arguments, in `cwd` when it is not empty.
  // Standard output and error go to `out_path` when it is not empty;
  // standard error goes to `err_path` instead when that is not empty. The
  // program is killed when the test process dies, so a crashed or timed-out
  // test leaves nothing running.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd = "",
             const std::string& out_path = "", const std::string& err_path = "") {
    // Everything that allocates happens before the fork: the test may run
    // threads, and the child may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    int out = -1;
    if (!out_path.empty()) {
      out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) {
        return false;
      }
    }
    int err = out;
    if (!err_path.empty()) {
      err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0) {
        if (out >= 0) {
          close(out);
        }
        return false;
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      if (out >= 0) {
        close(out);
      }
      if (err >= 0 && err != out) {
        close(err);
      }
      return false;
    }
    // A program that has ended makes a write to its standard input fail with
    // EPIPE; the default SIGPIPE would kill the whole test binary instead.
    signal(SIGPIPE, SIG_IGN);
    const pid_t parent = getpid();
    m_exit_status = -1;
    m_pid = fork();
    if (m_pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(125);
      }
      signal(SIGPIPE, SIG_DFL);  // the program starts as it would anywhere else
      dup2(fds[0], STDIN_FILENO);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
      }
      if (err >= 0) {
        dup2(err, STDERR_FILENO);
      }
      if (dir != nullptr && chdir(dir) != 0) {
        _exit(126);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[0]);
    if (out >= 0) {
      close(out);
    }
    if (err >= 0 && err != out) {
      close(err);
    }
    if (m_pid < 0) {
      close(fds[1]);
      return false;
    }
    m_stdin = fds[1];
    return true;
  }

  bool WriteStdin(const std::string& bytes) {
    return write(m_stdin, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void CloseStdin() {
    close(m_stdin);
    m_stdin = -1;
  }
  bool Signal(int signo) { return m_pid > 0 && kill(m_pid, signo) == 0; }
  pid_t pid() const { return m_pid; }

  // Waits up to `timeout_ms` for the exit. Returns the exit status (0-255),
  // 128 + signal when killed by a signal, or -1 when still running (or never
  // started). Once reaped, the status is remembered, so a second call never
  // reaps some other child of the test.
  int Wait(int timeout_ms) {
    if (m_pid <= 0) {
      return m_exit_status;
    }
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int status;
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        m_exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_exit_status;
      }
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_exit_status = -1;  // set once the program has been reaped
};

// Polls `pred` every 20 ms for up to `timeout_ms`.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (pred()) {
      return true;
    }
    struct timespec ts = {0, 20 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// Milliseconds on the monotonic clock.
inline long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

#endif  // DODORUZAVE_TESTS_CHILD_PROCESS_H_
