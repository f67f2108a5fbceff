// The reference server as a child process of a test.
#ifndef DODORUZAVE_TESTS_SERVER_PROCESS_H_
#define DODORUZAVE_TESTS_SERVER_PROCESS_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/test_util.h"
#include "tests/child_process.h"

// Starts dodoruzave-server on 127.0.0.1 with a free port, its state under
// `root` (created), its output in `out_path`. Stopped by SIGTERM on
// destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() {
    if (m_port > 0) {
      m_child.Signal(SIGTERM);
      m_child.Wait(10000);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once the server listens; port() then gives its port.
  bool Start(const std::string& root, const std::string& out_path,
             const std::vector<std::string>& extra_args) {
    mkdir(root.c_str(), 0700);
    std::vector<std::string> argv = {DZ_SERVER_PATH, "--root", root, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!m_child.Start(argv, "", out_path)) {
      return false;
    }
    if (!WaitFor([&] { return ReadTextFile(out_path).find("listening on") != std::string::npos; },
                 20000)) {
      return false;
    }
    const std::string out = ReadTextFile(out_path);
    const size_t at = out.find("listening on");
    m_port = atoi(out.c_str() + out.find(':', at) + 1);
    return m_port > 0;
  }

  int port() const { return m_port; }
  ChildProcess& child() { return m_child; }

 private:
  ChildProcess m_child;
  int m_port = 0;
};

#endif  // DODORUZAVE_TESTS_SERVER_PROCESS_H_
