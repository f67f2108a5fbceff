// The reference server and two daemons, each on a folder of its own and
// both on the server's one shared folder: what a user with two machines has.
#ifndef DODORUZAVE_TESTS_TWO_DAEMONS_H_
#define DODORUZAVE_TESTS_TWO_DAEMONS_H_

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/worker_remove_test_util.h"
#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/server_process.h"

// One daemon of the pair. Everything it owns lies under `base`: the
// watched folder w/, and beside it db/, log/ and conf/ with the shipped
// filter rules. Its client name (used in conflict names) is `name`. The
// process is killed by its ChildProcess when the object goes.
class PeerDaemon {
 public:
  PeerDaemon(std::string name, std::string base)
      : m_name(std::move(name)), m_base(std::move(base)), m_folder(m_base + "/w") {}
  PeerDaemon(const PeerDaemon&) = delete;
  PeerDaemon& operator=(const PeerDaemon&) = delete;

  // Writes the configuration for the server at `port` and the log
  // thresholds `levels` (lines of the threshold file). False when a file
  // cannot be written.
  bool Configure(int port, const std::string& session, const std::string& levels) {
    for (const char* d : {"", "/log", "/conf", "/db"}) {
      mkdir((m_base + d).c_str(), 0700);
    }
    const std::string conf = Conf();
    const bool ok =
        WriteTextFile(m_base + "/conf/filter",
                      ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")) &&
        WriteTextFile(m_base + "/log/dodoruzave_c.debug", levels) &&
        WriteTextFile(conf, "watch = \"" + m_base + "/w\"\ndb_loc = \"" + m_base +
                                "/db\"\nserver = 127.0.0.1\nport = " + std::to_string(port) +
                                "\nsession = " + session + "\nclient = " + m_name + "\n");
    return ok && chmod(conf.c_str(), 0600) == 0;
  }

  // Starts the daemon; true once its command loop runs (within 20 s).
  bool Start() {
    m_log_from = Log().size();
    m_child.reset(new ChildProcess);
    return m_child->Start({DZ_DAEMON_PATH, Conf()}, m_base, m_base + "/out.txt") &&
           WaitFor(
               [&] {
                 return Log().find("main thread starts receiving events", m_log_from) !=
                        std::string::npos;
               },
               20000);
  }
  // Byte 1; true when the daemon ended with status 0 within `ms`.
  bool Stop(int ms = 20000) {
    return m_child != nullptr && m_child->WriteStdin(std::string("\x01", 1)) &&
           m_child->Wait(ms) == 0;
  }
  // Byte 3: true once the task manager says it is paused (its INFO line).
  bool Pause() {
    const size_t from = Log().size();
    return m_child->WriteStdin(std::string("\x03", 1)) &&
           WaitFor([&] { return Log().find("TaskManager: now 12", from) != std::string::npos; },
                   10000);
  }
  bool Resume() { return m_child->WriteStdin(std::string("\x02", 1)); }

  // The whole log, rotated parts included, oldest first.
  std::string Log() const {
    std::string out;
    const std::string log = m_base + "/log/dodoruzave_c.log";
    for (int k = 19; k >= 0; --k) {
      out += ReadTextFile(log + "_" + std::to_string(k));
    }
    return out + ReadTextFile(log);
  }
  // The log of the current run.
  std::string RunLog() const {
    const std::string log = Log();
    return m_log_from < log.size() ? log.substr(m_log_from) : std::string();
  }

  const std::string& name() const { return m_name; }
  // Its watched folder; conflict names read "_CONFLICT" in Tree().
  const SyncedTree& folder() const { return m_folder; }
  std::string Full(const std::string& rel) const { return m_folder.Full(rel); }

 private:
  std::string Conf() const { return m_base + "/client.conf"; }

  const std::string m_name;
  const std::string m_base;
  const SyncedTree m_folder;
  std::unique_ptr<ChildProcess> m_child;
  size_t m_log_from = 0;
};

// The server (session "sess", its state under root/) and alice and bob,
// all in one test directory that goes with the object.
class TwoDaemons {
 public:
  TwoDaemons() = default;
  TwoDaemons(const TwoDaemons&) = delete;
  TwoDaemons& operator=(const TwoDaemons&) = delete;

  // Starts the server with `server_args` (its log thresholds from
  // `server_levels`) and configures both daemons with `levels`; the daemons
  // are started by the caller. False when something did not start.
  bool StartServer(const std::vector<std::string>& server_args, const std::string& server_levels,
                   const std::string& levels) {
    std::vector<std::string> args = {"--session", "sess", "--debug", m_dir.Sub("server.debug")};
    args.insert(args.end(), server_args.begin(), server_args.end());
    return WriteTextFile(m_dir.Sub("server.debug"), server_levels) &&
           m_server.Start(m_dir.Sub("root"), m_dir.Sub("server.out"), args) &&
           alice.Configure(m_server.port(), "sess", levels) &&
           bob.Configure(m_server.port(), "sess", levels);
  }
  bool StartBoth() { return alice.Start() && bob.Start(); }

  // The server's files/ tree, path -> content ("<dir>" for a directory),
  // conflict names read "_CONFLICT".
  std::map<std::string, std::string> ServerFiles() const {
    return SyncedTree(m_dir.Sub("root/files")).Tree();
  }
  std::string ServerLog() const { return ReadTextFile(m_dir.Sub("server.out")); }

  // Waits up to `ms` until alice, bob and the server all hold `want`.
  // `*why` says what differed at the last look.
  bool Converge(const std::map<std::string, std::string>& want, int ms, std::string* why) {
    return WaitFor(
        [&] {
          why->clear();
          Compare("alice", alice.folder().Tree(), want, why);
          Compare("bob", bob.folder().Tree(), want, why);
          Compare("server", ServerFiles(), want, why);
          return why->empty();
        },
        ms);
  }

  const TestDir& dir() const { return m_dir; }

 private:
  static void Compare(const char* side, const std::map<std::string, std::string>& have,
                      const std::map<std::string, std::string>& want, std::string* why) {
    for (const auto& w : want) {
      const auto it = have.find(w.first);
      if (it == have.end()) {
        *why += std::string(side) + ": missing " + w.first + "\n";
      } else if (it->second != w.second) {
        *why += std::string(side) + ": " + w.first + " holds '" + it->second.substr(0, 80) +
                "', want '" + w.second.substr(0, 80) + "'\n";
      }
    }
    for (const auto& h : have) {
      if (want.count(h.first) == 0) {
        *why += std::string(side) + ": unexpected " + h.first + "\n";
      }
    }
  }

  TestDir m_dir;
  ServerProcess m_server;

 public:
  // Declared after the directory and the server: made after them, stopped
  // before them.
  PeerDaemon alice{"alice", m_dir.Sub("alice")};
  PeerDaemon bob{"bob", m_dir.Sub("bob")};
};

#endif  // DODORUZAVE_TESTS_TWO_DAEMONS_H_
