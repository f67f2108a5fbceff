// The daemon process: start-up, the standard-input command loop, shutdown.
#ifndef DODORUZAVE_CLIENT_DAEMON_H_
#define DODORUZAVE_CLIENT_DAEMON_H_

#include <csignal>
#include <functional>
#include <string>

class SFSysInfo;

// 1 while the daemon runs; SIGINT and SIGTERM set it to 0.
extern volatile sig_atomic_t g_running;

// Brings up the process-wide services for `info`. Returns 0, or -1 when the
// daemon must not start (its database folder inside the watched folder, a
// filter that does not load); then nothing has to be torn down.
int initialize(SFSysInfo& info);

// Releases what initialize set up, in reverse.
void destroy();

void signal_handler(int signo);

// SIGINT and SIGTERM clear g_running. They are installed without SA_RESTART
// so a blocked read of standard input returns and the loop sees the flag.
// SIGPIPE is ignored: a peer that goes away must not end the daemon.
void InstallSignalHandlers();

// What the command bytes do; the daemon binds them to the task manager.
struct CommandHandlers {
  std::function<void()> resume;       // byte 2
  std::function<void()> pause;        // byte 3
  std::function<void()> reload;       // byte 4: re-read address and port, then resume
  std::function<int()> terminate;     // byte 1: tell the user interface; < 0 on failure
  std::function<void(int)> sleep_ms;  // waits that shutdown can cut short
  // Byte 5: the user confirms the removals a rescan held back; how many
  // were queued. May be empty (nothing is held then).
  std::function<int()> confirm_removals;
  // Called at least once a second while the loop runs, on its thread; may
  // be empty.
  std::function<void()> tick;
};

// Serves one-byte commands read from `fd` until byte 1 or until g_running is
// 0 (byte 5 confirms held removals). White space bytes are skipped. An unknown byte, and end of
// input (read as 0), is logged and followed by a one-second pause. With `native` set nothing is
// read: the daemon then only answers signals.
void RunCommandLoop(int fd, bool native, const CommandHandlers& handlers);

// Sleeps up to `ms` milliseconds, returning early once g_running is 0.
void SleepWhileRunning(int ms);

// The whole process, on the configuration file at `conf_path` (UTF-8).
// 0 after a clean shutdown, -1 when start-up is refused.
int DaemonMain(const std::string& conf_path);

#endif  // DODORUZAVE_CLIENT_DAEMON_H_
