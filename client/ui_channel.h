// The notification channel to the user interface: a local TCP connection on
// which the daemon reports its session, its status, its errors and each file
// it has synchronised (message layouts in lib/ui_message.h).
#ifndef DODORUZAVE_CLIENT_UI_CHANNEL_H_
#define DODORUZAVE_CLIENT_UI_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "client/task_services.h"
#include "lib/base/mono_clock.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// Write-only. A user interface that stops reading must not stall the
// daemon, so the callers (the task manager, with its mutex held) only
// queue whole messages; a writer thread of the channel's own sends them on a
// non-blocking socket. A send that makes no progress for write_timeout_ms,
// fails, or finds the queue over max_queued_bytes drops the connection, and
// every message until it is back: while disconnected the writer tries to
// connect every reconnect_ms, and a new connection (a restarted user
// interface) first hears the session, the current status and the error
// still standing (SetErrorSource) again. A user
// interface that closes its end is noticed within reconnect_ms (at most a
// second) even when nothing is being sent.
//
// Lifetime: the process entry owns it, calls Initialize once after the log
// is open, Terminate_connection when the command loop ends, and Destroy (or
// the destructor) after the task manager that uses it is gone. WriteEvent
// and WriteFileEvent are called from any thread. Logged under
// "channel_ui_debug".
class UiChannel : public UserNotifier {
 public:
  static constexpr int kDefaultPort = 6695;

  struct Options {
    std::string ip = "127.0.0.1";
    int port = kDefaultPort;
    int write_timeout_ms = 1000;
    int reconnect_ms = 3000;
    size_t max_queued_bytes = 1 << 20;
    MonoClock* clock = nullptr;  // nullptr: the system's
  };

  UiChannel();
  explicit UiChannel(const Options& options);
  ~UiChannel() override;
  UiChannel(const UiChannel&) = delete;
  UiChannel& operator=(const UiChannel&) = delete;

  // Connects and queues the session (UTF-8), then starts the writer. 0, or
  // ERR_SYS when no user interface listens (the writer keeps trying),
  // ERR_INVAL for a session too long to send.
  int Initialize(const std::string& session) EXCLUDES(m_mutex);

  // A status (10 syncing, 11 idle, 12 paused) or an error code (below 1).
  // 0 once queued; ERR_INVAL (nothing queued) for any other value; ERR_IO
  // when disconnected (the message is dropped, but a status is still
  // remembered for the next connection).
  int WriteEvent(int code) override EXCLUDES(m_mutex);
  // Remembers a status for the next connection without sending it now: the
  // pause, which the user interface asked for and is not told, must still
  // reach a user interface that connects while it lasts.
  void NoteStatus(int code) EXCLUDES(m_mutex);
  // The event's type and path. 0, ERR_INVAL (no type, or a path that is
  // empty, not Unicode or longer than a message holds), ERR_IO as above.
  int WriteFileEvent(const Event& e) override EXCLUDES(m_mutex);

  // Sends the connection-terminate notice after what is queued, waits up to
  // write_timeout_ms for it to be written, and closes the connection; from
  // then on nothing is sent and no connection is made. 0, or ERR_IO when it
  // was not written (disconnected, or the send failed). Later calls return
  // the first call's result.
  int Terminate_connection() EXCLUDES(m_mutex);

  // Stops the writer and closes the socket; messages still queued go.
  void Destroy() EXCLUDES(m_mutex);

  // Where a new connection learns the error still standing: `source`
  // returns it (a code below 0; 0 when there is none), as the task manager's
  // GetLastError does, which also knows when an error is over. Called by the
  // writer thread with none of this channel's locks held, so it may take
  // the task manager's mutex. nullptr (the default) re-sends no error; set
  // it back to nullptr before whatever `source` reaches goes: this call
  // waits for a call in progress.
  void SetErrorSource(std::function<int()> source) EXCLUDES(m_source_mutex);

  bool IsConnected() EXCLUDES(m_mutex);
  // Waits up to `ms` until everything queued is written or dropped; true
  // when the queue is empty.
  bool WaitSent(int ms) EXCLUDES(m_mutex);

 private:
  int Enqueue(const std::string& msg) REQUIRES(m_mutex);
  void Loop() EXCLUDES(m_mutex);
  // Connects within write_timeout_ms: 0 with the socket in `fd`, or ERR_SYS.
  int Connect(int* fd);
  // 0 when all of `data` was sent; ERR_TIMEOUT when a wait for room lasted
  // write_timeout_ms without progress; ERR_IO.
  int SendAll(int fd, const std::string& data);
  // The socket's peer has closed its end (or the socket failed).
  static bool PeerGone(int fd);
  // The first bytes of a connection: the session, the current status and
  // the standing error `error` (none when 0).
  std::string HelloLocked(int error) const REQUIRES(m_mutex);
  // What the error source says now; 0 without one.
  int SourceError() EXCLUDES(m_mutex, m_source_mutex);
  void DropLocked(const char* why, int rc) REQUIRES(m_mutex);

  const Options m_options;
  MonoClock* const m_clock;
  Mutex m_mutex;
  std::condition_variable_any m_cv;
  std::string m_session GUARDED_BY(m_mutex);
  int m_status GUARDED_BY(m_mutex) = 0;  // the last status written; 0: none
  // The last error written and how many errors have been written.
  int m_error GUARDED_BY(m_mutex) = 0;
  uint64_t m_error_seq GUARDED_BY(m_mutex) = 0;
  std::string m_queue GUARDED_BY(m_mutex);
  // Bytes queued and bytes written on the current connection.
  uint64_t m_queued_total GUARDED_BY(m_mutex) = 0;
  uint64_t m_written_total GUARDED_BY(m_mutex) = 0;
  bool m_connected GUARDED_BY(m_mutex) = false;
  bool m_writing GUARDED_BY(m_mutex) = false;
  bool m_overflow GUARDED_BY(m_mutex) = false;
  bool m_terminated GUARDED_BY(m_mutex) = false;
  int m_terminate_rc GUARDED_BY(m_mutex) = 0;
  bool m_stop GUARDED_BY(m_mutex) = false;
  // Logged once per stretch of failed connects.
  bool m_connect_failure_logged GUARDED_BY(m_mutex) = false;
  int64_t m_next_connect_ms GUARDED_BY(m_mutex) = 0;
  // Taken around every call of the source, never with m_mutex held.
  Mutex m_source_mutex ACQUIRED_BEFORE(m_mutex);
  std::function<int()> m_error_source GUARDED_BY(m_source_mutex);
  // Used by the writer thread only, and by Initialize before it starts.
  int m_fd = -1;
  std::thread m_thread;
};

#endif  // DODORUZAVE_CLIENT_UI_CHANNEL_H_
