// dodoruzave-relay as a child process of a test, on 127.0.0.1 at a free
// port, its self-signed pair under `dir`. Stopped by SIGTERM with the test.
#ifndef DODORUZAVE_TESTS_RELAY_PROCESS_H_
#define DODORUZAVE_TESTS_RELAY_PROCESS_H_

#include <signal.h>

#include <cstdlib>
#include <string>

#include "lib/base/test_util.h"
#include "tests/child_process.h"

class RelayProcess {
 public:
  RelayProcess() = default;
  ~RelayProcess() {
    if (m_port > 0) {
      m_child.Signal(SIGTERM);
      m_child.Wait(10000);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool Start(const std::string& dir) {
    const std::string out = dir + "/relay.out";
    if (!m_child.Start({DZ_RELAY_PATH, "--listen", "127.0.0.1:0", "--tls-dir", dir + "/relay-tls"},
                       "", out)) {
      return false;
    }
    if (!WaitFor([&] { return ReadTextFile(out).find("listening on") != std::string::npos; },
                 20000)) {
      return false;
    }
    const std::string text = ReadTextFile(out);
    m_port = atoi(text.c_str() + text.find(':', text.find("listening on")) + 1);
    return m_port > 0;
  }
  int port() const { return m_port; }

 private:
  ChildProcess m_child;
  int m_port = 0;
};

#endif  // DODORUZAVE_TESTS_RELAY_PROCESS_H_
