// A user interface for tests: listens on 127.0.0.1, accepts the daemon's
// notification connections one after another and decodes every byte
// strictly. For tests only.
#ifndef DODORUZAVE_LIB_UI_TEST_LISTENER_H_
#define DODORUZAVE_LIB_UI_TEST_LISTENER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/socket.h"
#include "lib/ui_message.h"

// Owned by one test. Every wait is bounded; the destructor closes
// everything and joins its thread.
class UiTestListener {
 public:
  // What one connection brought.
  struct Conn {
    std::vector<UiMessage> msgs;
    std::string error;      // why the stream could not be decoded; empty: fine
    bool ended = false;     // the daemon closed its end
    size_t tail_bytes = 0;  // bytes of an unfinished message at the end
    std::vector<std::string> Texts() const {
      std::vector<std::string> out;
      for (const UiMessage& m : msgs) {
        out.push_back(UiMessageText(m));
      }
      return out;
    }
  };

  // `port` 0 picks a free port. `recv_buffer` > 0 shrinks the receive buffer
  // of each accepted socket, so a listener that stops reading fills up soon.
  explicit UiTestListener(int port = 0, int recv_buffer = 0) : m_recv_buffer(recv_buffer) {
    if (SockListen("127.0.0.1", port, 4, &m_listen, &m_port) == 0) {
      if (m_recv_buffer > 0) {
        SockSetRecvBuffer(m_listen, m_recv_buffer);
      }
      m_thread = std::thread([this] { Run(); });
    }
  }
  ~UiTestListener() { Close(); }
  UiTestListener(const UiTestListener&) = delete;
  UiTestListener& operator=(const UiTestListener&) = delete;

  int port() const { return m_port; }
  bool listening() const { return m_listen != kSockInvalid; }

  // While stalled, nothing is read (recv is never called).
  void SetStalled(bool stalled) { m_stalled = stalled; }

  // Closes the connection and stops listening, as a user interface that
  // exits.
  void Close() {
    m_stop = true;
    if (m_thread.joinable()) {
      m_thread.join();
    }
    SockClose(m_listen);
    m_listen = kSockInvalid;
  }

  std::vector<Conn> Conns() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_conns;
  }
  // Polls `pred` on the connections every 10 ms for up to `ms`.
  bool WaitFor(const std::function<bool(const std::vector<Conn>&)>& pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (pred(Conns())) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The texts of every message of connection `i` (empty when there is none).
  std::vector<std::string> Texts(size_t i) {
    std::vector<Conn> conns = Conns();
    return i < conns.size() ? conns[i].Texts() : std::vector<std::string>();
  }

 private:
  void Run() {
    while (!m_stop) {
      int fd = kSockInvalid;
      if (SockAccept(m_listen, 50, &fd) != 0) {
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_conns.emplace_back();
      }
      Serve(fd);
      SockClose(fd);
    }
  }

  // Reads and decodes until the daemon closes its end or the test ends.
  void Serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!m_stop) {
      if (m_stalled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (SockPoll(fd, false, 50) != 1) {
        continue;
      }
      const long n = SockRecv(fd, chunk, sizeof(chunk));
      if (n == ERR_TIMEOUT) {
        continue;
      }
      std::lock_guard<std::mutex> hold(m_mutex);
      Conn& c = m_conns.back();
      if (n <= 0) {
        c.ended = true;
        c.tail_bytes = buf.size();
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t at = 0;
      while (c.error.empty()) {
        UiMessage msg;
        const long used = UiDecode(buf.data() + at, buf.size() - at, &msg, &c.error);
        if (used <= 0) {
          break;
        }
        c.msgs.push_back(msg);
        at += static_cast<size_t>(used);
      }
      buf.erase(0, at);
    }
  }

  const int m_recv_buffer;
  int m_listen = kSockInvalid;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_stalled{false};
  std::mutex m_mutex;
  std::vector<Conn> m_conns;
  std::thread m_thread;
};

#endif  // DODORUZAVE_LIB_UI_TEST_LISTENER_H_
