// A program run as a child of this process, with a pipe to its standard
// input and, if asked, one from its standard output and error.
#ifndef DODORUZAVE_LIB_PLATFORM_PROCESS_H_
#define DODORUZAVE_LIB_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Owns the child's pipes and, until it is reaped, the child: the destructor
// kills (SIGKILL, by its PID only) and reaps a child still running. The
// child runs in a process group of its own, so a key that interrupts the
// terminal's foreground group reaches only this process, which decides how
// the child ends; it gets SIGTERM when this process dies. Used by one
// thread at a time.
class ChildProc {
 public:
  ChildProc() = default;
  ~ChildProc();
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  // Starts argv[0] (a path, or a name looked up in PATH) with the
  // arguments, in `cwd` unless it is empty. With `capture_output` its
  // standard output and error go to a pipe read by ReadOutput; otherwise
  // they are this process's. 0, ERR_INVAL (empty argv, already started) or
  // ERR_SYS (no pipe, no fork). A program that cannot be executed exits 127.
  int Start(const std::vector<std::string>& argv, const std::string& cwd, bool capture_output);

  // Writes all of `data` to the child's standard input. 0, or ERR_IO (the
  // child closed it or has ended).
  int WriteStdin(const void* data, size_t len);

  // Up to `len` bytes of the child's output, without waiting: the count
  // (> 0), ERR_TIMEOUT when nothing is there yet, 0 at its end (or when not
  // captured).
  long ReadOutput(char* buf, size_t len);

  // Sends `signo` to the child. 0, or ERR_SYS when it has been reaped.
  int Signal(int signo);

  // Waits up to `wait_ms` for the child to end. 1 with its status in
  // `*status` (the exit code 0..255, or 128 + the signal that killed it), 0
  // while it runs, ERR_INVAL when never started. Once reaped, the status is
  // kept and returned again.
  int Wait(int wait_ms, int* status);

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_output = -1;
  bool m_reaped = false;
  int m_status = -1;
};

// The absolute path of this process's executable. 0, or ERR_SYS.
int ProcSelfPath(std::string* path);

#endif  // DODORUZAVE_LIB_PLATFORM_PROCESS_H_
