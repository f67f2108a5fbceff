// The monitor's web page, served on 127.0.0.1 by cpp-httplib: the page,
// the state as Server-Sent Events, and the buttons' commands. Every
// request must carry the token (?token=...) or is refused with 403, so
// that neither another local user nor a web site the user visits can read
// the state or drive the daemon.
#ifndef DODORUZAVE_TOOLS_MONITOR_WEB_SERVER_H_
#define DODORUZAVE_TOOLS_MONITOR_WEB_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/monitor/monitor_commands.h"

namespace httplib {
class Server;
}

// What the server shows and drives; implemented by the monitor. Called
// from the server's threads.
class MonitorFeed {
 public:
  virtual ~MonitorFeed() = default;
  // The state as StateJson gives it, and its version.
  virtual std::string Snapshot(uint64_t* version) = 0;
  // Waits up to `ms` for a version other than `seen`; true when there is
  // one, false when the wait ran out or the monitor is stopping. Once the
  // monitor stops it must return at once: WebServer::Stop waits for the
  // event streams that wait here.
  virtual bool WaitForChange(uint64_t seen, int ms) = 0;
  // Sends the command to the daemon: 0, or a negative code.
  virtual int Command(MonitorCommand cmd) = 0;
};

// Routes (each with ?token=TOKEN):
//   GET  /               the page
//   GET  /state          the state, JSON
//   GET  /events         text/event-stream: the state now and at each change
//   POST /command/NAME   pause, resume or quit (204; 404 for another name,
//                        503 when the daemon cannot be told)
// Owns the server and its listening thread; the feed outlives it.
class WebServer {
 public:
  WebServer(MonitorFeed* feed, const std::string& token);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free one) and serves on a thread. 0,
  // or ERR_IO when the port cannot be had.
  int Start(int port);
  int port() const { return m_port; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string Url() const;
  // Ends the event streams and the server, and joins its thread.
  void Stop();

 private:
  MonitorFeed* const m_feed;
  const std::string m_token;
  std::unique_ptr<httplib::Server> m_server;
  std::atomic<bool> m_stopping{false};
  int m_port = 0;
  std::thread m_thread;
};

#endif  // DODORUZAVE_TOOLS_MONITOR_WEB_SERVER_H_
