// dodoruzave-monitor as a whole: the daemon started as a child, its
// notification channel listened to, the terminal view or headless lines,
// the web page, and the way out.
#ifndef DODORUZAVE_TOOLS_MONITOR_MONITOR_APP_H_
#define DODORUZAVE_TOOLS_MONITOR_MONITOR_APP_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/platform/process.h"
#include "tools/monitor/monitor_options.h"
#include "tools/monitor/monitor_state.h"
#include "tools/monitor/web_server.h"

// One per process, run by the main thread. The listener's thread and the
// web server's threads reach the state and the daemon's command pipe
// through the feed, under the app's own locks.
class MonitorApp : public MonitorFeed {
 public:
  // Messages for the user (and, headless, every event as a line) go to
  // `out`; the terminal view draws on standard output.
  MonitorApp(const MonitorOptions& options, FILE* out);
  ~MonitorApp() override;
  MonitorApp(const MonitorApp&) = delete;
  MonitorApp& operator=(const MonitorApp&) = delete;

  // Runs until q (or the web page's quit, or SIGINT, SIGTERM, SIGHUP) has
  // stopped the daemon, or, headless, until the daemon has ended. Returns
  // the exit status: the daemon's, or 1 when the monitor could not start
  // (2 for a configuration it cannot use).
  int Run();

  std::string Snapshot(uint64_t* version) override;
  bool WaitForChange(uint64_t seen, int ms) override;
  int Command(MonitorCommand cmd) override;

 private:
  int Prepare(std::string* daemon_path);
  void OnMessage(const UiMessage& msg);
  void Print(const std::string& line);
  // The daemon's output, line by line, into the state.
  void TakeDaemonOutput();
  void ReadCounts();
  void Draw(bool force);
  // Tells the daemon to stop and waits for it, then harder ways. Its status.
  int StopDaemon();
  int SendByte(MonitorCommand cmd);
  bool DaemonEnded(int* status);

  const MonitorOptions m_options;
  FILE* const m_out;
  DaemonSettings m_settings;
  std::string m_web_url;

  Mutex m_mutex;
  std::condition_variable_any m_changed;
  MonitorState m_state GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;
  bool m_quit_asked GUARDED_BY(m_mutex) = false;

  Mutex m_daemon_mutex;
  ChildProc m_daemon GUARDED_BY(m_daemon_mutex);

  std::string m_output_tail;  // a line of the daemon's output still open
  int64_t m_next_count_ms = 0;
  uint64_t m_drawn_version = UINT64_MAX;
  int m_drawn_rows = 0;
  int m_drawn_cols = 0;
  bool m_screen = false;  // the terminal view is up
};

#endif  // DODORUZAVE_TOOLS_MONITOR_MONITOR_APP_H_
