// What the puller and the workers share in talking to the server: a pooled
// connection made usable (a session on an open channel), the connection
// state the task manager asks about, and the rule that decides which errors
// the user is shown.
#ifndef DODORUZAVE_CLIENT_SERVER_LINK_H_
#define DODORUZAVE_CLIENT_SERVER_LINK_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

class Channel;
class Clock;
class Connection;
class ConnectionPool;
class SFSysInfo;
class TaskManager;

// One task's side of the server: the puller has one, each worker has one.
// `module` ("syncer-v4", "worker-v3", ...) and `who` ("Syncer",
// "Worker (3)") open every log text, as in
// "[ERROR] worker-v4(<line>): Worker (3): failed to connect to server.";
// `tag` is the log component. The configuration and the clock are borrowed
// and must outlive the link.
//
// Threads: the owning task's thread runs everything, except IsConnected
// (any thread, e.g. the task manager deciding whether to show an I/O error)
// and ForgetNotified (the controlling thread, on resume).
class ServerLink {
 public:
  enum ConnectionState { CONNECTED = 0, DISCONNECTED = 1, IDLE = 2 };

  struct RequestChannelContext {
    std::wstring session;
    int response = 0;  // SPROTO_RES_*
    uint32_t alive = 0;
  };

  // How long an I/O-error run lasts before it is shown.
  static constexpr int kIoErrorReportSec = 30;

  ServerLink(const char* tag, const char* module, std::string who, SFSysInfo* info, Clock* clock);
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Makes `conn` usable: nothing when its keep-alive still holds and its
  // channel is open; otherwise reconnects and asks the server for a
  // session, then records the keep-alive granted (CONNECTED). 0, the
  // channel's or the exchange's error, the server's refusal converted to a
  // code, ERR_IO when the server grants no keep-alive, ERR_SYS without a
  // channel. The caller resets the connection after a failure.
  int RequestChannel(Connection* conn);
  // The session request and its reply on an open channel: 0 (ctx.response
  // and, on SPROTO_RES_OK, ctx.alive filled) or the stream's error.
  int ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx);
  // Closes the channel and opens it to the configured server. The address
  // must be dotted IPv4 text that fits the protocol's address field and the
  // port 1..65535; anything else is refused (ERR_IO) without a connect.
  int EstablishConnection(Connection* conn);

  bool IsConnected() const EXCLUDES(m_conn_state_lock);
  void SetConnectionState(ConnectionState s) EXCLUDES(m_conn_state_lock);

  // Reports `code` to the user through tm unless it is the code reported
  // last; 1 when reported, 0 when not. A time-out counts as an I/O error.
  // The first I/O error of a run is not reported, only timed; a repeat
  // that comes kIoErrorReportSec or more after the run began marks the
  // link DISCONNECTED and is reported (the task manager shows one code
  // once).
  int NotifyError(int code, TaskManager* tm);
  // A persisting error is shown again after this (resume).
  void ForgetNotified() { m_last_notified = 0; }

 private:
  const char* const m_tag;
  const char* const m_module;
  const std::string m_who;
  SFSysInfo* const m_info;
  Clock* const m_clock;
  std::atomic<int> m_last_notified{0};
  time_t m_last_err_io_time = 0;  // seconds since 1970; the owning thread only
  mutable Mutex m_conn_state_lock;
  ConnectionState m_conn_state GUARDED_BY(m_conn_state_lock) = IDLE;
};

// One connection borrowed from the pool for one exchange. While borrowed
// its channel watches the task's abort flag (so Stop ends a blocked read or
// write); it goes back to the pool without the flag when this object goes,
// so no channel in the pool points into a task that may be gone. One
// thread; not copyable.
class PooledConnection {
 public:
  // `pool` may be null (no connection then); the flag is the task's own.
  PooledConnection(ConnectionPool* pool, int* abort_flag);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  // nullptr when the pool had none to lend.
  Connection* get() const { return m_conn; }
  // nullptr without a connection or when the connection has no channel.
  Channel* channel() const;

 private:
  ConnectionPool* const m_pool;
  Connection* m_conn = nullptr;
};

// A received byte string made safe for one log line: bytes that are not
// printable ASCII become \xNN (all non-ASCII bytes when the text is not
// UTF-8), and the text is cut after 256 bytes.
std::string PrintableBytes(const std::string& bytes);

#endif  // DODORUZAVE_CLIENT_SERVER_LINK_H_
