// Debian's tinyproxy as a child process of a test: on 127.0.0.1 at a free
// port, with a configuration file of its own, Basic authentication on or
// off. Stopped (by its own PID) with the test.
#ifndef DODORUZAVE_TESTS_PROXY_PROCESS_H_
#define DODORUZAVE_TESTS_PROXY_PROCESS_H_

#include <string>

#include "lib/base/test_util.h"
#include "lib/platform/socket.h"
#include "tests/child_process.h"

class ProxyProcess {
 public:
  // True once tinyproxy accepts connections. `user` empty: no
  // authentication. Its log goes to `dir`/tinyproxy.log.
  bool Start(const std::string& dir, const std::string& user = "",
             const std::string& password = "") {
    int fd = -1;
    if (SockListen("127.0.0.1", 0, 1, &fd, &m_port) != 0) {
      return false;
    }
    SockClose(fd);  // the port is free; tinyproxy takes it next
    const std::string conf = dir + "/tinyproxy.conf";
    std::string text = "Port " + std::to_string(m_port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n"
                       "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!user.empty()) {
      text += "BasicAuth " + user + " " + password + "\n";
    }
    if (!WriteTextFile(conf, text) ||
        !m_child.Start({"/usr/bin/tinyproxy", "-d", "-c", conf}, "", dir + "/tinyproxy.log")) {
      return false;
    }
    return WaitFor(
        [&] {
          int probe = -1;
          if (SockCreate(&probe) != 0) {
            return false;
          }
          const bool up = SockConnectStart(probe, "127.0.0.1", m_port) == 0;
          SockClose(probe);
          return up;
        },
        10000);
  }
  int port() const { return m_port; }

 private:
  ChildProcess m_child;
  int m_port = 0;
};

#endif  // DODORUZAVE_TESTS_PROXY_PROCESS_H_
