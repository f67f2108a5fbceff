/*
 * Carries daemon notifications to a user interface over a local TCP socket without letting a slow
 * or absent reader block callers. Callers append encoded messages to m_queue under m_mutex. A
 * single writer thread in Loop swaps the queue out and sends it with the lock released. Loop also
 * handles connect retries, overflow, peer loss and the terminate notice. Each new connection
 * starts with a hello built from the session, the remembered status and a standing error, so a
 * reconnecting user interface catches up on state but not on messages dropped meanwhile. Destroy
 * joins the writer before closing the socket.
 */
#include "client/ui_channel.h"

#include <algorithm>
#include <chrono>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/platform/socket.h"
#include "lib/ui_message.h"

namespace {

const char kTag[] = "channel_ui_debug";

// How often a connection with nothing to send is checked for a user
// interface that went away.
constexpr int kPeerCheckMaxMs = 1000;
// Ample for a local reader that keeps up; a reader that does not fills it
// soon, and the send that then finds no room within the time-out gives the
// connection up instead of the kernel buffering megabytes for it.
constexpr int kSendBufferBytes = 64 * 1024;

}  // namespace

UiChannel::UiChannel() : UiChannel(Options()) {}

// A supplied clock drives every time-out and the reconnect schedule.
UiChannel::UiChannel(const Options& options)
    : m_options(options), m_clock(options.clock != nullptr ? options.clock : MonoClock::System()) {}

UiChannel::~UiChannel() {
  Destroy();
}

int UiChannel::Connect(int* fd) {
  int err = 0;
  int sock = kSockInvalid;
  if (SockCreate(&sock, &err) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] channel-ui-common(%d): local sock create failed\n",
                   __LINE__);
    return ERR_SYS;
  }
  // Each setup step runs only when the previous one returned 0; a 1 from SockConnectStart is
  // treated as a connect still in progress.
  int rc = SockSetNonBlock(sock, &err);
  if (rc == 0) {
    rc = SockSetSendBuffer(sock, kSendBufferBytes, &err);
  }
  if (rc == 0) {
    rc = SockConnectStart(sock, m_options.ip.c_str(), m_options.port, &err);
  }
  if (rc == 1) {
    // Waits up to write_timeout_ms for writability, then reads the socket's pending error; a
    // nonzero one means the connect failed.
    rc = SockPoll(sock, true, m_options.write_timeout_ms, &err) == 1 ? 0 : ERR_TIMEOUT;
    int pending = 0;
    if (rc == 0 && (SockGetError(sock, &pending) != 0 || pending != 0)) {
      err = pending;
      rc = ERR_IO;
    }
  }
  // Every failure closes the socket and becomes ERR_SYS; the specific code reaches only the debug
  // log.
  if (rc != 0) {
    SockClose(sock);
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel-ui-common(%d): connect error: %d\n",
                   __LINE__, err);
    return ERR_SYS;
  }
  *fd = sock;
  return 0;
}

int UiChannel::SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  // The limit counts from the last progress, so a slow but moving reader is never timed out. E.g.
  // with 1000 ms, a partial send at t=400 moves the limit to t=1400.
  int64_t last_progress = m_clock->NowMs();
  while (sent < data.size()) {
    int err = 0;
    const long n = SockSend(fd, data.data() + sent, data.size() - sent, &err);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last_progress = m_clock->NowMs();
      continue;
    }
    // Only ERR_TIMEOUT is taken as "no room"; any other non-positive result, 0 included, ends the
    // send as ERR_IO.
    if (n != ERR_TIMEOUT) {
      return ERR_IO;
    }
    // No room: the user interface is not reading. A signal may cut a wait
    // short, so the time without progress is measured, not the wait.
    const int64_t left = last_progress + m_options.write_timeout_ms - m_clock->NowMs();
    if (left <= 0) {
      return ERR_TIMEOUT;
    }
    // A poll that times out just loops, and the next pass finds left at or below 0.
    if (SockPoll(fd, true, static_cast<int>(left), &err) < 0) {
      return ERR_IO;
    }
  }
  return 0;
}

bool UiChannel::PeerGone(int fd) {
  char c;
  const long n = SockPeek(fd, &c, 1);
  // Peeks without consuming: 0 is an orderly close, ERR_TIMEOUT a live socket with nothing to
  // read, any other negative a failure; waiting data counts as alive.
  return n == 0 || (n < 0 && n != ERR_TIMEOUT);
}

std::string UiChannel::HelloLocked(int error) const {
  std::string hello;
  UiEncodeSession(m_session, &hello);
  // The status follows only if one was ever set, the error only when negative. E.g. status 11 and
  // error 0 give session + status 11.
  if (m_status != 0) {
    UiEncodeEvent(m_status, &hello);
  }
  if (error < 0) {
    UiEncodeEvent(error, &hello);
  }
  return hello;
}

void UiChannel::SetErrorSource(std::function<int()> source) {
  // Holding m_source_mutex waits out a call running in SourceError, so once this returns the old
  // source is no longer being called.
  MutexLock hold(&m_source_mutex);
  m_error_source = std::move(source);
}

int UiChannel::SourceError() {
  MutexLock hold(&m_source_mutex);
  return m_error_source ? m_error_source() : 0;
}

int UiChannel::Initialize(const std::string& session) {
  std::string probe;
  // Encodes into a scratch string only to reject an unsendable session before any state changes.
  if (UiEncodeSession(session, &probe) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] channel-ui-common(%d): Register failed\n",
                   __LINE__);
    return ERR_INVAL;
  }
  MutexLock hold(&m_mutex);
  // A repeat call restarts nothing; it reports whether the running channel is connected.
  if (m_thread.joinable()) {
    return m_connected ? 0 : ERR_SYS;
  }
  m_session = session;
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] channel-ui-common(%d): LocalChannel Open\n",
                 __LINE__);
  int rc = Connect(&m_fd);
  if (rc == 0) {
    m_connected = true;
    // The hello carries any error or status written before Initialize.
    m_queue = HelloLocked(m_error);
    m_queued_total = m_queue.size();
    m_written_total = 0;
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel-ui-common(%d): Initialize Local Port: connect success\n",
                   __LINE__);
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel-ui-common(%d): connect OK\n", __LINE__);
  } else {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel-ui-common(%d): Could not open local channel\n", __LINE__);
    // After a failed first connect the writer waits reconnect_ms, and Loop does not log the
    // warning again for this stretch.
    m_connect_failure_logged = true;
    m_next_connect_ms = m_clock->NowMs() + m_options.reconnect_ms;
  }
  m_stop = false;
  // The thread starts even when the connect failed, so retries happen in Loop.
  m_thread = std::thread([this] { Loop(); });
  return rc;
}

int UiChannel::Enqueue(const std::string& msg) {
  // After termination nothing more is queued, even while the connection is still open.
  if (!m_connected || m_terminated) {
    return ERR_IO;
  }
  // The limit is on unsent bytes. E.g. with the default 1,048,576, 1,048,000 queued plus a
  // 600-byte message trips it; the message is not queued and Loop drops the connection.
  if (m_queue.size() + msg.size() > m_options.max_queued_bytes) {
    // The user interface reads slower than the daemon reports: the stream
    // would have a gap, so the connection starts again instead.
    m_overflow = true;
    m_cv.notify_all();
    return ERR_IO;
  }
  m_queue += msg;
  // Counts every byte queued on this connection, which Terminate_connection compares with
  // m_written_total.
  m_queued_total += msg.size();
  m_cv.notify_all();
  return 0;
}

int UiChannel::WriteEvent(int code) {
  std::string msg;
  if (UiEncodeEvent(code, &msg) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel-ui-common(%d): Undefined status: %d\n",
                   __LINE__, code);
    return ERR_INVAL;
  }
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] channel-ui-common(%d): WriteEvent: Try write type %d\n", __LINE__,
                 code < 1 ? UI_MSG_ERR : UI_MSG_STATUS);
  MutexLock hold(&m_mutex);
  // Codes from 1 up replace the status; others replace the standing error and bump m_error_seq,
  // which Loop uses to spot an error written during a reconnect.
  if (code >= 1) {
    m_status = code;
  } else {
    m_error = code;
    ++m_error_seq;
  }
  // State is updated first, so a dropped message still shapes the next hello.
  return Enqueue(msg);
}

void UiChannel::NoteStatus(int code) {
  MutexLock hold(&m_mutex);
  m_status = code;
}

int UiChannel::WriteFileEvent(const Event& e) {
  std::string path;
  std::string msg;
  // Conversion and encoding run before the lock is taken.
  if (NativeStrToUTF8(e.m_path, path) != 0 ||
      UiEncodeFileEvent(static_cast<int32_t>(e.m_type), path, &msg) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel-ui-common(%d): WriteFileEvent: write file event failed: %s\n",
                   __LINE__, GetErrorString(ERR_INVAL));
    return ERR_INVAL;
  }
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] channel-ui-common(%d): WriteFileEvent: file:%s, length:%d, type:%d\n",
                 __LINE__, path.c_str(), static_cast<int>(path.size()), static_cast<int>(e.m_type));
  MutexLock hold(&m_mutex);
  return Enqueue(msg);
}

int UiChannel::Terminate_connection() {
  MutexLock hold(&m_mutex);
  // Repeat calls return the stored result without queuing a second notice.
  if (m_terminated) {
    return m_terminate_rc;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] channel-ui-common(%d): WriteEvent: Try write connection termintate msg\n",
                 __LINE__);
  std::string msg;
  UiEncodeTerminate(&msg);
  int rc = Enqueue(msg);
  // Set even when Enqueue fails, so no later message or reconnect happens.
  m_terminated = true;
  if (rc == 0) {
    // mark covers every byte up to and including the notice. With the default 1000 ms the wait
    // below is 2100 ms, room for a full send time-out of what is ahead.
    const uint64_t mark = m_queued_total;
    // The queue ahead of the notice may take its own time-out to go.
    m_cv.wait_for(hold, std::chrono::milliseconds(2 * m_options.write_timeout_ms + 100),
                  [&]() REQUIRES(m_mutex) { return m_written_total >= mark || !m_connected; });
    // A connection dropped before reaching mark gives ERR_IO.
    rc = m_written_total >= mark ? 0 : ERR_IO;
  }
  if (rc == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] channel-ui-common(%d): Status message sent to UI: connection "
                   "terminate\n",
                   __LINE__);
  } else {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] channel-ui-common(%d): WriteEvent: Failed to send data. %s\n", __LINE__,
                   GetErrorString(ERR_IO));
  }
  m_terminate_rc = rc;
  m_cv.notify_all();
  return rc;
}

void UiChannel::Destroy() {
  {
    MutexLock hold(&m_mutex);
    // Nothing to do when never initialised or already destroyed.
    if (!m_thread.joinable() && m_fd < 0) {
      return;
    }
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel-ui-common(%d): IPC_Channel Destroy\n",
                   __LINE__);
    // The join below runs without m_mutex, because Loop holds it except while waiting or sending.
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  // After the join only this thread touches m_fd.
  MutexLock hold(&m_mutex);
  if (m_fd >= 0) {
    SockShutdown(m_fd);
    SockClose(m_fd);
    m_fd = -1;
  }
  m_connected = false;
  m_queue.clear();
}

bool UiChannel::IsConnected() {
  MutexLock hold(&m_mutex);
  return m_connected;
}

bool UiChannel::WaitSent(int ms) {
  MutexLock hold(&m_mutex);
  // m_writing keeps this waiting while a swapped-out batch is still being sent, though m_queue is
  // already empty.
  return m_cv.wait_for(hold, std::chrono::milliseconds(ms),
                       [this]() REQUIRES(m_mutex) { return m_queue.empty() && !m_writing; });
}

void UiChannel::DropLocked(const char* why, int rc) {
  Logger::LogMsg(Logger::L_ERR, kTag,
                 "[ERROR] channel-ui-common(%d): %s: Failed to send data. %s\n", __LINE__, why,
                 GetErrorString(rc));
  // Clears the overflow flag and every queued byte, and schedules the next connect reconnect_ms
  // from now.
  SockClose(m_fd);
  m_fd = -1;
  m_connected = false;
  m_overflow = false;
  m_queue.clear();
  m_next_connect_ms = m_clock->NowMs() + m_options.reconnect_ms;
  m_cv.notify_all();
}

void UiChannel::Loop() {
  MutexLock hold(&m_mutex);
  // Bounds every wait so a closed peer and the reconnect time are noticed; with defaults min(3000,
  // 1000) = 1000 ms.
  const int check_ms = std::min(m_options.reconnect_ms, kPeerCheckMaxMs);
  for (;;) {
    if (m_stop) {
      return;
    }
    if (m_connected) {
      if (m_overflow) {
        DropLocked("WriteEvent", ERR_IO);
        continue;
      }
      if (m_queue.empty()) {
        // The queue is empty, so the notice has been sent; the socket closes now.
        if (m_terminated) {
          // The notice is out: the user interface sees the end of the
          // stream right after it.
          SockShutdown(m_fd);
          SockClose(m_fd);
          m_fd = -1;
          m_connected = false;
          m_cv.notify_all();
          continue;
        }
        const bool woken = m_cv.wait_for(
            hold, std::chrono::milliseconds(check_ms),
            [this]() REQUIRES(m_mutex) { return m_stop || m_overflow || !m_queue.empty(); });
        // Only a wait that timed out with nothing to send probes the peer.
        if (!woken && PeerGone(m_fd)) {
          DropLocked("WriteEvent", ERR_IO);
        }
        continue;
      }
      std::string out;
      // The swap leaves m_queue empty, so callers keep queuing while this batch is sent unlocked.
      out.swap(m_queue);
      m_writing = true;
      hold.unlock();
      const int rc = SendAll(m_fd, out);
      hold.lock();
      m_writing = false;
      if (rc == 0) {
        // Wakes Terminate_connection and WaitSent, which watch this counter and the queue.
        m_written_total += out.size();
        m_cv.notify_all();
      } else {
        DropLocked(rc == ERR_TIMEOUT ? "WriteEvent (no room for the timeout)" : "WriteEvent", rc);
      }
      continue;
    }
    // Once terminated and disconnected the thread idles until Destroy, never reconnecting.
    if (m_terminated) {
      m_cv.wait(hold, [this]() REQUIRES(m_mutex) { return m_stop; });
      continue;
    }
    const int64_t wait_ms = m_next_connect_ms - m_clock->NowMs();
    if (wait_ms > 0) {
      m_cv.wait_for(hold, std::chrono::milliseconds(std::min<int64_t>(wait_ms, check_ms)),
                    [this]() REQUIRES(m_mutex) { return m_stop || m_terminated; });
      continue;
    }
    // Snapshot taken before the unlocked connect and source call, compared afterwards.
    const uint64_t error_seq = m_error_seq;
    hold.unlock();
    int fd = kSockInvalid;
    const int rc = Connect(&fd);
    // SourceError may take the caller's own locks, so it runs with m_mutex released.
    const int source_error = rc == 0 ? SourceError() : 0;
    hold.lock();
    if (rc != 0) {
      if (!m_connect_failure_logged) {
        Logger::LogMsg(Logger::L_WARNING, kTag,
                       "[WARNING] channel-ui-common(%d): no user interface on port %d; trying "
                       "again every %d ms\n",
                       __LINE__, m_options.port, m_options.reconnect_ms);
        m_connect_failure_logged = true;
      }
      m_next_connect_ms = m_clock->NowMs() + m_options.reconnect_ms;
      continue;
    }
    // A stop or terminate arrived during the unlocked connect; the new socket is discarded.
    if (m_stop || m_terminated) {
      SockClose(fd);
      continue;
    }
    m_fd = fd;
    m_connected = true;
    m_connect_failure_logged = false;
    // What was dropped meanwhile is lost; the state it led to is not. An
    // error written since the source was asked is newer than its answer.
    m_queue = HelloLocked(m_error_seq != error_seq ? m_error : source_error);
    // Both totals restart with each connection, the hello counted as queued.
    m_queued_total = m_queue.size();
    m_written_total = 0;
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] channel-ui-common(%d): connected to the user interface again\n",
                   __LINE__);
  }
}
