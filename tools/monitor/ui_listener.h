// The monitor's end of the daemon's notification channel: a listener on
// 127.0.0.1 that takes the daemon's connections one after another and
// hands on every message, decoded strictly.
#ifndef DODORUZAVE_TOOLS_MONITOR_UI_LISTENER_H_
#define DODORUZAVE_TOOLS_MONITOR_UI_LISTENER_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "lib/ui_message.h"

// Owns the listening socket and one thread, which accepts a connection,
// reads it to its end and then accepts the next (a daemon that restarted,
// or reconnects after dropping a stalled link). The callbacks run on that
// thread, in order: on_connect, on_message for each message, on_disconnect
// with the reason ("" after the daemon's terminate notice and the end of
// the stream). A malformed message drops the connection. Start and Stop
// are called by the owner's thread; the destructor stops.
class UiListener {
 public:
  struct Callbacks {
    std::function<void()> on_connect;
    std::function<void(const UiMessage&)> on_message;
    std::function<void(const std::string& why)> on_disconnect;
  };

  explicit UiListener(Callbacks callbacks);
  ~UiListener();
  UiListener(const UiListener&) = delete;
  UiListener& operator=(const UiListener&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one) and starts the thread.
  // 0, or ERR_IO (the port is taken) / ERR_INVAL.
  int Start(int port);
  int port() const { return m_port; }
  // Closes the connection and the listener and joins the thread.
  void Stop();

 private:
  void Run();
  void Serve(int fd);

  const Callbacks m_callbacks;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

#endif  // DODORUZAVE_TOOLS_MONITOR_UI_LISTENER_H_
