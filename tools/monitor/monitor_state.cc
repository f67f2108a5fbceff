/*
 * Updates the monitor's picture of its daemon, and each real change ends in Changed, which bumps
 * the version a waiter compares against. Apply folds decoded messages in, keeps the newest file
 * and error rows at the front and trims the oldest ones. StatusWord derives the shown word in a
 * fixed order: first from the process exit, then from the terminate notice and the status told on
 * the current link, then from whether a link ever existed.
 */
#include "tools/monitor/monitor_state.h"

#include "lib/base/errors.h"

void MonitorState::SetFolder(const std::string& folder) {
  m_folder = folder;
  Changed();
}

void MonitorState::Connected() {
  m_ever_connected = true;
  m_connected = true;
  // A fresh connection clears the terminate notice and the status, so the word is "idle" until the
  // daemon tells a new status.
  m_stopping = false;
  m_status = 0;
  m_link_error.clear();
  Changed();
}

void MonitorState::Disconnected(const std::string& why) {
  m_connected = false;
  m_status = 0;
  m_link_error = why;
  Changed();
}

void MonitorState::Apply(const UiMessage& msg, const std::string& time) {
  switch (msg.type) {
    case UI_MSG_SESSION_ID_REPORT:
      m_session = msg.session;
      break;
    case UI_MSG_STATUS:
      m_status = msg.value;
      break;
    case UI_MSG_ERR:
      // A repeat on a new connection is the same error still standing.
      if (m_errors.empty() || m_errors.front().code != msg.value || msg.value != m_last_error) {
        // For example, -6 at 10:00:00, -6 at 10:00:05 and then -15 leave two rows, -15 first and
        // then -6 with its first time.
        m_errors.push_front(MonitorErrorRow{msg.value, time});
        if (m_errors.size() > kMaxErrors) {
          m_errors.pop_back();
        }
      }
      m_last_error = msg.value;
      break;
    case UI_MSG_FILE_EVENT:
      m_files.push_front(MonitorFileRow{msg.file_action, msg.path, time});
      if (m_files.size() > kMaxFiles) {
        m_files.pop_back();
      }
      break;
    case UI_MSG_CONNECTION_CONTROL:
      m_stopping = true;
      break;
    default:
      // Other message types change nothing and leave the version as it was.
      return;
  }
  Changed();
}

void MonitorState::SetCounts(int syncing, int unsupported, bool ok) {
  // A failed read, or the same counts again, leaves both the state and the version alone; the
  // first good reading always counts as a change, even when it is all zeros.
  if (!ok || (m_counts_known && syncing == m_syncing && unsupported == m_unsupported)) {
    return;
  }
  m_syncing = syncing;
  m_unsupported = unsupported;
  m_counts_known = true;
  Changed();
}

void MonitorState::Paused() {
  m_status = UI_STATUS_PAUSE;
  Changed();
}

void MonitorState::DaemonExited(int status) {
  m_exited = true;
  m_exit_status = status;
  m_connected = false;
  m_status = 0;
  Changed();
}

void MonitorState::DaemonSaid(const std::string& line) {
  m_daemon_said = line;
  Changed();
}

std::string MonitorState::StatusWord() const {
  // An ended process outranks everything else, including a connection flag left from before.
  if (m_exited) {
    return "stopped";
  }
  if (m_connected) {
    if (m_stopping) {
      return "stopping";
    }
    switch (m_status) {
      case UI_STATUS_SYNCING:
        return "syncing";
      case UI_STATUS_PAUSE:
        return "paused";
      default:
        // A daemon starts idle and tells each change from there on, so one
        // that has told nothing yet is idle.
        return "idle";
    }
  }
  // Before the first Connected the word is "starting"; after any link has existed, it is
  // "disconnected".
  return m_ever_connected ? "disconnected" : "starting";
}

std::string MonitorState::LastErrorText() const {
  if (m_last_error == 0) {
    return "";
  }
  return std::to_string(m_last_error) + " " + GetErrorString(m_last_error);
}

std::string MonitorState::ActionWord(int action) {
  switch (action) {
    case 1:
      return "created";
    case 2:
      return "removed";
    case 3:
      return "modified";
    case 4:
      return "renamed";
    // Any other action, including 0, shows "?".
    default:
      return "?";
  }
}
