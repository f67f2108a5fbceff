/*
 * Serves a local web page with cpp-httplib. Every request passes one pre-routing check, which adds
 * security headers and refuses a request whose token parameter does not match with 403 before any
 * route runs. The routes return the page, a JSON snapshot from the feed, a Server-Sent Events
 * stream driven by the feed's WaitForChange, and POST commands passed on to the feed. Start
 * registers the routes, binds to loopback and listens on its own thread. Stop sets m_stopping so
 * that stream providers end, then stops the server and joins that thread.
 */
#include "tools/monitor/web_server.h"

#include <httplib.h>

#include "lib/base/errors.h"
#include "tools/monitor/web_page.h"

namespace {

// A quiet stream still sends a comment this often, so a browser that went
// away is noticed and its thread freed.
constexpr int kKeepAliveMs = 10000;

// These headers are set in the pre-routing handler, so every response carries them, 403 refusals
// included.
void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", WebPageSecurityPolicy());
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

WebServer::WebServer(MonitorFeed* feed, const std::string& token)
    : m_feed(feed), m_token(token), m_server(std::make_unique<httplib::Server>()) {}

WebServer::~WebServer() {
  Stop();
}

int WebServer::Start(int port) {
  httplib::Server& svr = *m_server;
  // This runs before route matching, and returning Handled ends the request here, so an unknown
  // path without the token gets 403 rather than 404.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    if (!TokenMatches(req.get_param_value("token"), m_token)) {
      res.status = 403;
      res.set_content("403 forbidden: the address printed by dodoruzave-monitor holds the token\n",
                      "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(WebPageHtml(), "text/html; charset=utf-8");
  });
  svr.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    uint64_t version = 0;
    res.set_content(m_feed->Snapshot(&version), "application/json");
  });
  svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // The provider is called again for each chunk, so its state lives in shared_ptrs captured by
    // value. `seen` holds the version last sent, and `first` makes the first call send at once.
    auto seen = std::make_shared<uint64_t>(0);
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream", [this, seen, first](size_t, httplib::DataSink& sink) {
          if (m_stopping) {
            return false;
          }
          // After the first call, each call waits up to kKeepAliveMs for a new version. On a
          // timeout it sends an SSE comment line, which clients skip, and a failed write or a
          // false return ends the stream.
          if (!*first && !m_feed->WaitForChange(*seen, kKeepAliveMs)) {
            if (m_stopping) {
              return false;
            }
            const std::string ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          *first = false;
          // Snapshot stores the version it returns in *seen, so the next wait is for a version
          // after this one.
          const std::string event = "data: " + m_feed->Snapshot(seen.get()) + "\n\n";
          return sink.write(event.data(), event.size());
        });
  });
  // Names outside [a-z]+ never match this route. Of the names that do, only the three commands are
  // accepted.
  svr.Post(R"(/command/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const MonitorCommand cmd = CommandForName(name);
    if (cmd != MONITOR_CMD_PAUSE && cmd != MONITOR_CMD_RESUME && cmd != MONITOR_CMD_QUIT) {
      res.status = 404;
      res.set_content("no such command\n", "text/plain");
      return;
    }
    res.status = m_feed->Command(cmd) == 0 ? 204 : 503;
  });

  // For port 0, bind_to_any_port returns the chosen port or a negative value; otherwise the
  // requested port or -1 is kept. The check below covers both cases.
  m_port = port == 0 ? svr.bind_to_any_port("127.0.0.1")
                     : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m_port <= 0) {
    m_port = 0;
    return ERR_IO;
  }
  // Binding happens on the caller's thread so a failure is returned by Start. listen_after_bind
  // blocks until m_server->stop().
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  return 0;
}

std::string WebServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/?token=" + m_token;
}

void WebServer::Stop() {
  // This is set before stopping the server, so a stream provider that wakes from WaitForChange
  // returns false instead of sending a keep-alive.
  m_stopping = true;
  // The thread is not joinable when Start never ran or failed to bind, so a destructor call after
  // a failed Start does nothing more.
  if (m_thread.joinable()) {
    m_server->stop();
    m_thread.join();
  }
}
