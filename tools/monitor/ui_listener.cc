/*
 * Runs one background thread that accepts loopback connections one at a time and feeds each one's
 * bytes through a UiStream, turning them into on_connect, on_message and on_disconnect calls. The
 * owner's thread reaches the worker only through the atomic stop flag, which every wait checks at
 * least every kPollMs, so Stop returns soon after the current callback does.
 */
#include "tools/monitor/ui_listener.h"

#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/socket.h"
#include "tools/monitor/ui_stream.h"

namespace {

// How often a wait looks at the stop flag.
constexpr int kPollMs = 100;

}  // namespace

UiListener::UiListener(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {}

UiListener::~UiListener() {
  Stop();
}

int UiListener::Start(int port) {
  if (m_thread.joinable()) {
    // A second Start while the thread runs would assign over a joinable std::thread, which
    // terminates the program.
    return ERR_INVAL;
  }
  const int rc = SockListen("127.0.0.1", port, 4, &m_listen, &m_port);
  if (rc != 0) {
    m_listen = kSockInvalid;
    return rc;
  }
  // Reset before the thread starts, so a listener that was stopped can be started again.
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
  return 0;
}

void UiListener::Stop() {
  m_stop = true;
  if (m_thread.joinable()) {
    m_thread.join();
  }
  // Closed only after the join, so the thread never waits on a closed socket.
  SockClose(m_listen);
  m_listen = kSockInvalid;
}

void UiListener::Run() {
  while (!m_stop) {
    int fd = kSockInvalid;
    // A timed-out or failed accept just loops back to check the stop flag.
    if (SockAccept(m_listen, kPollMs, &fd) != 0) {
      continue;
    }
    Serve(fd);
    SockClose(fd);
  }
}

void UiListener::Serve(int fd) {
  m_callbacks.on_connect();
  UiStream stream;
  bool terminated = false;
  char buf[8192];
  std::vector<UiMessage> msgs;
  while (!m_stop) {
    if (SockPoll(fd, false, kPollMs) != 1) {
      continue;
    }
    const long n = SockRecv(fd, buf, sizeof(buf));
    if (n == ERR_TIMEOUT) {
      continue;
    }
    if (n <= 0) {
      // A clean end needs the terminate notice and no half-received message left in the stream;
      // anything else is reported as a drop.
      if (terminated && stream.pending() == 0) {
        m_callbacks.on_disconnect("");
      } else {
        m_callbacks.on_disconnect(n == 0 ? "the daemon closed the connection"
                                         : "the connection failed");
      }
      return;
    }
    msgs.clear();
    std::string why;
    const int rc = stream.Feed(buf, static_cast<size_t>(n), &msgs, &why);
    // Messages decoded before a malformed one are still handed on before the disconnect.
    for (const UiMessage& m : msgs) {
      terminated = terminated || m.type == UI_MSG_CONNECTION_CONTROL;
      m_callbacks.on_message(m);
    }
    if (rc != 0) {
      m_callbacks.on_disconnect("malformed message from the daemon: " + why);
      return;
    }
  }
  m_callbacks.on_disconnect("the monitor is stopping");
}
