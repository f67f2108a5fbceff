// Starting and stopping the programs under test.
#ifndef DODORUZAVE_TESTS_CHILD_PROCESS_H_
#define DODORUZAVE_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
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
  // Standard output and error go to `out_path` when it is not empty.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd = "",
             const std::string& out_path = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    m_pid = fork();
    if (m_pid < 0) {
      return false;
    }
    if (m_pid == 0) {
      dup2(fds[0], STDIN_FILENO);
      if (!out_path.empty()) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
          dup2(out, STDOUT_FILENO);
          dup2(out, STDERR_FILENO);
        }
      }
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        _exit(126);
      }
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[0]);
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
  // 128 + signal when killed by a signal, or -1 when still running.
  int Wait(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int status;
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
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
