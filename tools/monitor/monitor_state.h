// What the monitor knows of its daemon: the link to it, its status, its
// errors, the files it has synchronised, the counts of the status database
// and how the process ended. Pure: times come in as text from the caller.
#ifndef DODORUZAVE_TOOLS_MONITOR_MONITOR_STATE_H_
#define DODORUZAVE_TOOLS_MONITOR_MONITOR_STATE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "lib/ui_message.h"

struct MonitorFileRow {
  int action = 0;  // 1 created, 2 removed, 3 modified, 4 renamed
  std::string path;
  std::string time;
};

struct MonitorErrorRow {
  int code = 0;
  std::string time;
};

// Not thread-safe: its owner serialises the calls. Every change bumps
// version(), so a waiter can tell whether there is anything new to show.
class MonitorState {
 public:
  // How many file events and errors are kept, newest first.
  static constexpr size_t kMaxFiles = 200;
  static constexpr size_t kMaxErrors = 20;

  void SetFolder(const std::string& folder);
  // The daemon connected; a new connection tells its status again.
  void Connected();
  // The connection ended, `why` says how ("" when the daemon said goodbye).
  void Disconnected(const std::string& why);
  // One decoded message, received at `time`.
  void Apply(const UiMessage& msg, const std::string& time);
  // The daemon was sent the pause command and took it: it does not announce
  // a pause (only a user interface that connects during one hears it), and
  // it announces its status again on the resume.
  void Paused();
  // The counts read from the status database; `ok` false when it could not
  // be read (the last counts stand).
  void SetCounts(int syncing, int unsupported, bool ok);
  // The daemon process ended with `status` (its exit code, or 128 + signal).
  void DaemonExited(int status);
  // A line the daemon wrote on its standard error.
  void DaemonSaid(const std::string& line);

  // "syncing", "idle" or "paused" while connected ("idle" until the daemon
  // tells a status: it starts idle), "stopping" after its terminate notice;
  // otherwise "starting" (never connected), "disconnected" or "stopped"
  // (the daemon process has ended).
  std::string StatusWord() const;
  // "-6 Authentication failure", or "" when there was no error.
  std::string LastErrorText() const;
  static std::string ActionWord(int action);

  uint64_t version() const { return m_version; }
  const std::string& folder() const { return m_folder; }
  const std::string& session() const { return m_session; }
  bool connected() const { return m_connected; }
  const std::string& link_error() const { return m_link_error; }
  int last_error() const { return m_last_error; }
  const std::deque<MonitorFileRow>& files() const { return m_files; }
  const std::deque<MonitorErrorRow>& errors() const { return m_errors; }
  int syncing_count() const { return m_syncing; }
  int unsupported_count() const { return m_unsupported; }
  bool counts_known() const { return m_counts_known; }
  bool daemon_exited() const { return m_exited; }
  int daemon_status() const { return m_exit_status; }
  const std::string& daemon_said() const { return m_daemon_said; }

 private:
  void Changed() { ++m_version; }

  uint64_t m_version = 0;
  std::string m_folder;
  std::string m_session;
  bool m_ever_connected = false;
  bool m_connected = false;
  bool m_stopping = false;  // the daemon sent its terminate notice
  std::string m_link_error;
  int m_status = 0;  // 10, 11, 12; 0 until told on this connection
  int m_last_error = 0;
  std::deque<MonitorFileRow> m_files;
  std::deque<MonitorErrorRow> m_errors;
  int m_syncing = 0;
  int m_unsupported = 0;
  bool m_counts_known = false;
  bool m_exited = false;
  int m_exit_status = 0;
  std::string m_daemon_said;
};

#endif  // DODORUZAVE_TOOLS_MONITOR_MONITOR_STATE_H_
