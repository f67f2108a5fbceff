/*
 * Runs the sync daemon as a child process and shows its state: drawn full-screen on a terminal,
 * printed line by line when headless, and optionally served to a local web page. Run reads the
 * settings, starts the UI listener whose callbacks feed messages into the shared MonitorState,
 * starts the web server and the daemon, then loops on a tick. Each tick drains the daemon's
 * output, refreshes counts, checks for exit, quit requests and keys, and redraws. m_mutex guards
 * the state, m_quit_asked and m_stopping, and m_changed is notified on each change; m_daemon_mutex
 * serialises every use of the child.
 */
#include "tools/monitor/monitor_app.h"

#include <openssl/rand.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/base/config.h"
#include "lib/base/errors.h"
#include "lib/base/mono_clock.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/stop_signal.h"
#include "lib/platform/tty.h"
#include "tools/monitor/monitor_view.h"
#include "tools/monitor/status_counts.h"
#include "tools/monitor/ui_listener.h"
#include "tools/monitor/web_page.h"

namespace {

// One tick is the key wait, the headless sleep and each poll step in StopDaemon.
constexpr int kTickMs = 100;
// Counts are read at most once per this interval.
constexpr int kCountEveryMs = 1000;
// The status database is the daemon's: the monitor waits for its lock
// only briefly and shows the last counts meanwhile.
constexpr int kCountBusyMs = 100;
// A daemon finishes what it is writing before it stops; beyond these it
// is made to.
constexpr int kQuitWaitMs = 30000;
// Each wait after SIGTERM and after SIGKILL is this long; the quit byte gets kQuitWaitMs first.
constexpr int kTermWaitMs = 10000;

// Written when the terminal UI takes the screen; kLeaveScreen is written only if this was.
const char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
const char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";

// Local wall-clock time as HH:MM:SS, stamped on state changes and headless lines; the 16-byte
// buffer holds the 8 characters and the terminator.
std::string NowText() {
  const time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  char buf[16];
  strftime(buf, sizeof(buf), "%H:%M:%S", &tm_local);
  return buf;
}

int64_t NowMs() {
  return MonoClock::System()->NowMs();
}

}  // namespace

MonitorApp::MonitorApp(const MonitorOptions& options, FILE* out) : m_options(options), m_out(out) {}

MonitorApp::~MonitorApp() = default;

void MonitorApp::Print(const std::string& line) {
  fprintf(m_out, "%s\n", line.c_str());
  fflush(m_out);
}

// Returns 2 for a configuration problem and 1 when the current directory cannot be resolved, and
// Run passes either on. Settings are built from the configuration's entries together with the
// resolved current directory.
int MonitorApp::Prepare(std::string* daemon_path) {
  Config cfg;
  if (cfg.read(FromUTF8(m_options.config)) != 0) {
    Print("dodoruzave-monitor: cannot use the configuration " + m_options.config + ": " +
          cfg.error());
    return 2;
  }
  std::map<std::string, std::string> entries;
  for (const auto& kv : cfg.entries()) {
    entries[ToUTF8(kv.first)] = ToUTF8(kv.second);
  }
  std::wstring cwd;
  if (FSRealPath(L".", cwd) != 0) {
    Print("dodoruzave-monitor: cannot tell the current directory");
    return 1;
  }
  m_settings = SettingsFromConfig(entries, ToUTF8(cwd));
  // A --ui-port option cannot move the daemon: it must equal ui_port in the configuration, or the
  // monitor stops here.
  if (m_options.ui_port != 0 && m_options.ui_port != m_settings.ui_port) {
    Print("dodoruzave-monitor: the daemon connects to port " + std::to_string(m_settings.ui_port) +
          " (ui_port in " + m_options.config + "), not " + std::to_string(m_options.ui_port) +
          ": set ui_port = " + std::to_string(m_options.ui_port) + " there");
    return 2;
  }
  *daemon_path = m_options.daemon;
  // Without --daemon, a daemon beside the monitor's own executable is preferred; otherwise the
  // bare name is kept.
  if (daemon_path->empty()) {
    std::string self;
    *daemon_path = "dodoruzave-daemon";
    if (ProcSelfPath(&self) == 0) {
      // rfind('/') + 1 keeps the directory with its slash, so "/opt/bin/monitor" gives "/opt/bin/"
      // followed by the daemon's name.
      const std::string beside = self.substr(0, self.rfind('/') + 1) + "dodoruzave-daemon";
      if (IsFileExist(FromUTF8(beside))) {
        *daemon_path = beside;
      }
    }
  }
  return 0;
}

// The state is updated and waiters are woken before anything is printed; only headless mode prints
// a line for each message.
void MonitorApp::OnMessage(const UiMessage& msg) {
  const std::string now = NowText();
  {
    MutexLock hold(&m_mutex);
    m_state.Apply(msg, now);
    m_changed.notify_all();
  }
  if (!m_options.headless) {
    return;
  }
  switch (msg.type) {
    case UI_MSG_STATUS: {
      // StatusWord reads the shared state, so the lock is taken again after the update above
      // released it.
      MutexLock hold(&m_mutex);
      Print(now + " status " + m_state.StatusWord());
      break;
    }
    case UI_MSG_ERR:
      Print(now + " error " + std::to_string(msg.value) + " " + GetErrorString(msg.value));
      break;
    case UI_MSG_FILE_EVENT:
      Print(now + " file " + MonitorState::ActionWord(msg.file_action) + " " + msg.path);
      break;
    case UI_MSG_CONNECTION_CONTROL:
      Print(now + " the daemon is stopping");
      break;
    default:
      break;
  }
}

// Version and JSON come from one hold of the lock, so the version names exactly the state in the
// text and can be handed to WaitForChange.
std::string MonitorApp::Snapshot(uint64_t* version) {
  MutexLock hold(&m_mutex);
  *version = m_state.version();
  return StateJson(m_state);
}

// True only when the state changed within ms while the monitor is not stopping; setting m_stopping
// wakes every waiter early with false.
bool MonitorApp::WaitForChange(uint64_t seen, int ms) {
  MutexLock hold(&m_mutex);
  const bool changed = m_changed.wait_for(
      hold, std::chrono::milliseconds(ms),
      [&]() REQUIRES(m_mutex) { return m_stopping || m_state.version() != seen; });
  return changed && !m_stopping;
}

// Each command is a single byte written to the daemon's standard input, under the daemon lock.
int MonitorApp::SendByte(MonitorCommand cmd) {
  const unsigned char byte = static_cast<unsigned char>(cmd);
  MutexLock hold(&m_daemon_mutex);
  return m_daemon.WriteStdin(&byte, 1);
}

// Quit is never sent from here: it only sets m_quit_asked, which the main loop checks each tick
// before calling StopDaemon. A pause shows in the state only once its byte was written without
// error.
int MonitorApp::Command(MonitorCommand cmd) {
  if (cmd == MONITOR_CMD_QUIT) {
    // The main thread stops the daemon and waits for it.
    MutexLock hold(&m_mutex);
    m_quit_asked = true;
    return 0;
  }
  if (cmd == MONITOR_CMD_NONE) {
    return ERR_INVAL;
  }
  const int rc = SendByte(cmd);
  if (rc >= 0 && cmd == MONITOR_CMD_PAUSE) {
    MutexLock hold(&m_mutex);
    m_state.Paused();
    m_changed.notify_all();
  }
  return rc;
}

bool MonitorApp::DaemonEnded(int* status) {
  MutexLock hold(&m_daemon_mutex);
  // A wait of 0 ms makes this a poll that never blocks the loop.
  return m_daemon.Wait(0, status) == 1;
}

// Reads until ReadOutput gives nothing, holding the daemon lock only around each read. Bytes are
// cut into lines at '\n'; an unfinished last line stays in m_output_tail until its newline
// arrives, and empty lines are dropped.
void MonitorApp::TakeDaemonOutput() {
  char buf[4096];
  for (;;) {
    long n;
    {
      MutexLock hold(&m_daemon_mutex);
      n = m_daemon.ReadOutput(buf, sizeof(buf));
    }
    if (n <= 0) {
      return;
    }
    m_output_tail.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = m_output_tail.find('\n')) != std::string::npos) {
      const std::string line = m_output_tail.substr(0, nl);
      m_output_tail.erase(0, nl + 1);
      if (!line.empty()) {
        MutexLock hold(&m_mutex);
        m_state.DaemonSaid(line);
        m_changed.notify_all();
      }
    }
  }
}

void MonitorApp::ReadCounts() {
  const int64_t now = NowMs();
  // The next time is set before reading, so a slow or failing read still waits a full interval. A
  // failed read still reaches SetCounts, with rc == 0 false as its last argument.
  if (now < m_next_count_ms) {
    return;
  }
  m_next_count_ms = now + kCountEveryMs;
  StatusCounts counts;
  const int rc = ReadStatusCounts(m_settings.db_loc + "/file-status.sqlite", kCountBusyMs, &counts);
  MutexLock hold(&m_mutex);
  m_state.SetCounts(counts.syncing, counts.unsupported, rc == 0);
  m_changed.notify_all();
}

// Unless force is set, a redraw is skipped when the state version and the terminal size match the
// last drawn screen. The lines are rendered under the lock but written outside it.
void MonitorApp::Draw(bool force) {
  if (!m_screen) {
    return;
  }
  int rows = 24;
  int cols = 80;
  TtySize(STDOUT_FILENO, &rows, &cols);
  std::vector<std::string> lines;
  {
    MutexLock hold(&m_mutex);
    if (!force && m_state.version() == m_drawn_version && rows == m_drawn_rows &&
        cols == m_drawn_cols) {
      return;
    }
    m_drawn_version = m_state.version();
    lines = RenderView(m_state, m_web_url, rows, cols);
  }
  m_drawn_rows = rows;
  m_drawn_cols = cols;
  TtyWrite(STDOUT_FILENO, ScreenBytes(lines));
}

// Escalates from the quit byte, with 30 s to finish, to SIGTERM and then SIGKILL, with 10 s each.
// It polls every kTickMs while still draining output and redrawing, and returns the daemon's
// status, or 1 if it never ended.
int MonitorApp::StopDaemon() {
  int status = -1;
  if (DaemonEnded(&status)) {
    return status;
  }
  SendByte(MONITOR_CMD_QUIT);
  const struct {
    int signo;
    int wait_ms;
  } steps[] = {{0, kQuitWaitMs}, {SIGTERM, kTermWaitMs}, {SIGKILL, kTermWaitMs}};
  for (const auto& step : steps) {
    if (step.signo != 0) {
      Print("dodoruzave-monitor: the daemon did not stop; sending signal " +
            std::to_string(step.signo));
      MutexLock hold(&m_daemon_mutex);
      m_daemon.Signal(step.signo);
    }
    for (int waited = 0; waited < step.wait_ms; waited += kTickMs) {
      TakeDaemonOutput();
      if (DaemonEnded(&status)) {
        return status;
      }
      Draw(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
  }
  return DaemonEnded(&status) ? status : 1;
}

int MonitorApp::Run() {
  std::string daemon_path;
  const int prep = Prepare(&daemon_path);
  if (prep != 0) {
    return prep;
  }
  // The terminal UI needs both standard input, for keys, and standard output, for drawing, to be
  // terminals.
  if (!m_options.headless && !(TtyIsTerminal(STDIN_FILENO) && TtyIsTerminal(STDOUT_FILENO))) {
    Print("dodoruzave-monitor: no terminal to draw on; use --headless");
    return 1;
  }
  StopSignalsInstall();
  {
    MutexLock hold(&m_mutex);
    m_state.SetFolder(m_settings.watch);
  }

  UiListener listener({[this] {
                         MutexLock hold(&m_mutex);
                         m_state.Connected();
                         m_changed.notify_all();
                       },
                       [this](const UiMessage& m) { OnMessage(m); },
                       [this](const std::string& why) {
                         MutexLock hold(&m_mutex);
                         m_state.Disconnected(why);
                         m_changed.notify_all();
                       }});
  if (listener.Start(m_settings.ui_port) != 0) {
    Print("dodoruzave-monitor: cannot listen on 127.0.0.1:" + std::to_string(m_settings.ui_port) +
          " (is another monitor running?)");
    return 1;
  }

  std::unique_ptr<WebServer> web;
  if (m_options.web) {
    unsigned char bytes[16];
    // 16 random bytes make the web page's token; without them the monitor stops rather than serve
    // the page.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
      Print("dodoruzave-monitor: no random bytes for the web page's token");
      return 1;
    }
    web = std::make_unique<WebServer>(this, TokenFromBytes(bytes, sizeof(bytes)));
    if (web->Start(m_options.web_port) != 0) {
      Print("dodoruzave-monitor: cannot serve the web page on 127.0.0.1:" +
            std::to_string(m_options.web_port) + " (--web PORT or --web off)");
      return 1;
    }
    m_web_url = web->Url();
    Print("dodoruzave-monitor: web page at " + m_web_url);
  }

  {
    MutexLock hold(&m_daemon_mutex);
    if (m_daemon.Start({daemon_path, m_options.config}, "", !m_options.headless) != 0) {
      Print("dodoruzave-monitor: cannot start " + daemon_path);
      return 1;
    }
  }
  if (m_options.headless) {
    Print("dodoruzave-monitor: started " + daemon_path + " on " + m_options.config);
  }

  // Raw mode lasts from here to the end of Run; the alternate screen is tracked by m_screen.
  std::unique_ptr<TtyRawMode> raw;
  if (!m_options.headless) {
    raw = std::make_unique<TtyRawMode>(STDIN_FILENO);
    TtyWrite(STDOUT_FILENO, kEnterScreen);
    m_screen = true;
  }

  int status = -1;
  bool ended = false;
  for (;;) {
    TakeDaemonOutput();
    ReadCounts();
    if (DaemonEnded(&status)) {
      // An ended daemon is recorded once. The terminal UI stays up until the user quits, while
      // headless mode leaves at once.
      if (!ended) {
        ended = true;
        MutexLock hold(&m_mutex);
        m_state.DaemonExited(status);
        m_changed.notify_all();
      }
      if (m_options.headless) {
        break;
      }
    }
    bool quit = StopSignalReceived() != 0;
    {
      MutexLock hold(&m_mutex);
      // Quit can also come from Command(MONITOR_CMD_QUIT) on another thread, which only sets this
      // flag.
      quit = quit || m_quit_asked;
    }
    if (quit) {
      status = StopDaemon();
      break;
    }
    Draw(false);
    if (m_options.headless) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      continue;
    }
    const int key = TtyReadKey(STDIN_FILENO, kTickMs);
    if (key == ERR_IO) {
      // The terminal is gone: nobody can drive the daemon any more.
      status = StopDaemon();
      break;
    }
    // Any negative key result other than ERR_IO counts as no key.
    const MonitorCommand cmd = key >= 0 ? CommandForKey(key) : MONITOR_CMD_NONE;
    if (cmd == MONITOR_CMD_QUIT) {
      status = StopDaemon();
      break;
    }
    // Commands are dropped once the daemon has ended.
    if (cmd != MONITOR_CMD_NONE && !ended) {
      Command(cmd);
    }
  }

  {
    MutexLock hold(&m_mutex);
    // Setting m_stopping makes WaitForChange callers return false before the web server and the
    // listener are stopped.
    m_stopping = true;
    m_state.DaemonExited(status);
    m_changed.notify_all();
  }
  if (web) {
    web->Stop();
  }
  listener.Stop();
  if (m_screen) {
    // The screen is given back before raw mode is undone, so the final status line prints on the
    // normal screen.
    TtyWrite(STDOUT_FILENO, kLeaveScreen);
    m_screen = false;
  }
  raw.reset();
  Print("dodoruzave-monitor: the daemon exited with status " + std::to_string(status));
  return status;
}
