// The processes of the convergence test and what it reads back: one
// reference server and two daemons, each on its own folder, started,
// stopped, killed and paused as the plan says; the trees they hold; the
// checks of their databases and of what lies around them.
#ifndef DODORUZAVE_TESTS_CONVERGENCE_RIG_H_
#define DODORUZAVE_TESTS_CONVERGENCE_RIG_H_

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/test_util.h"
#include "lib/sqlite_util.h"
#include "tests/child_process.h"
#include "tests/convergence_model.h"

constexpr const char kRigSession[] = "conv-session";
constexpr const char kWorkingDirName[] = ".VelmoraWorkingDirectory";

// The tree below `dir` (the daemons' working directory left out); entries
// that vanish while it is read are skipped, a later read sees the rest.
inline void ReadTreeInto(const std::string& dir, const std::string& rel, Tree* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !(rel.empty() && name == kWorkingDirName)) {
      names.push_back(name);
    }
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel + "/" + name] = kDirMark;
      ReadTreeInto(full, rel + "/" + name, out);
    } else {
      (*out)[rel + "/" + name] = S_ISREG(st.st_mode) ? ReadTextFile(full) : "<not a file>";
    }
  }
}

inline Tree ReadTree(const std::string& dir) {
  Tree t;
  ReadTreeInto(dir, "", &t);
  return t;
}

// Whether the trees below the folders and `server_files` are all equal and
// stay so for `stable_ms`, within `limit_ms`; the folders' last trees in
// `*last`.
inline bool Converge(const std::vector<std::string>& folders, const std::string& server_files,
                     int limit_ms, int stable_ms, Tree* last) {
  const long deadline = NowMs() + limit_ms;
  long equal_since = -1;
  while (NowMs() < deadline) {
    const Tree s = ReadTree(server_files);
    bool equal = true;
    for (const std::string& f : folders) {
      *last = ReadTree(f);
      equal = equal && *last == s;
    }
    if (!equal) {
      equal_since = -1;
    } else if (equal_since < 0) {
      equal_since = NowMs();
    } else if (NowMs() - equal_since >= stable_ms) {
      return true;
    }
    usleep(250 * 1000);
  }
  return false;
}

// "ok", or what PRAGMA integrity_check (or the open) said.
inline std::string IntegrityOf(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SQLiteHandle db(raw);
  if (rc != SQLITE_OK) {
    return "cannot open: " + std::string(raw != nullptr ? sqlite3_errmsg(raw) : "?");
  }
  sqlite3_busy_timeout(db.get(), 10000);
  SQLiteStatement st(db.get(), "PRAGMA integrity_check");
  std::string out;
  while (st.Step() == SQLITE_ROW) {
    out += (out.empty() ? "" : "; ") + st.Text(0);
  }
  return out.empty() ? "no answer: " + std::string(sqlite3_errmsg(db.get())) : out;
}

// The names in `dir` that none of `allowed` names; an allowed name ending
// in "*" takes every name it begins.
inline std::vector<std::string> Strangers(const std::string& dir,
                                          const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return {dir + " (cannot be listed)"};
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool ok = false;
    for (const std::string& a : allowed) {
      ok =
          ok || name == a ||
          (!a.empty() && a.back() == '*' && name.compare(0, a.size() - 1, a, 0, a.size() - 1) == 0);
    }
    if (!ok) {
      out.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  return out;
}

// The reference server on a root of its own and, after the first start,
// always on the same port, which the daemons' configurations name. Owned
// by the run; one thread.
class RigServer {
 public:
  RigServer(std::string top, std::string binary)
      : m_top(std::move(top)), m_binary(std::move(binary)) {}

  std::string root() const { return m_top + "/server"; }
  int port() const { return m_port; }
  bool running() { return m_child != nullptr && m_child->Wait(0) < 0; }

  // Starts it with `extra` options; false (with the reason in `*why`) when
  // it does not listen within 30 s.
  bool Start(const std::vector<std::string>& extra, std::string* why) {
    mkdir(root().c_str(), 0700);
    const std::string out = m_top + "/server.out." + std::to_string(++m_starts);
    std::vector<std::string> argv = {
        m_binary,    "--root",   root(), "--listen", "127.0.0.1:" + std::to_string(m_port),
        "--session", kRigSession};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_child = std::make_unique<ChildProcess>();
    if (!m_child->Start(argv, m_top, out)) {
      *why = "the server cannot be started";
      return false;
    }
    // A port just let go may be held by the last run's socket for a moment.
    if (!WaitFor([&] { return ReadTextFile(out).find("listening on") != std::string::npos; },
                 30000)) {
      *why = "the server does not listen: " + ReadTextFile(out).substr(0, 2000);
      return false;
    }
    const std::string text = ReadTextFile(out);
    const size_t at = text.find("listening on");
    m_port = atoi(text.c_str() + text.find(':', at) + 1);
    return m_port > 0;
  }

  // kill -9, or SIGTERM with `clean`; waits for the exit.
  void Stop(bool clean) {
    if (m_child != nullptr) {
      m_child->Signal(clean ? SIGTERM : SIGKILL);
      m_child->Wait(20000);
      m_child.reset();
    }
  }

 private:
  std::string m_top;
  std::string m_binary;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
  int m_starts = 0;
};

// One daemon: its folder `<top>/<name>/w`, its databases, log and filter
// beside it, its output in `<top>/<name>/daemon.out.N`. Owned by the run;
// one thread.
class RigDaemon {
 public:
  RigDaemon(std::string top, std::string name, std::string binary, std::string filter)
      : m_dir(top + "/" + name),
        m_top(std::move(top)),
        m_name(std::move(name)),
        m_binary(std::move(binary)) {
    for (const char* d : {"", "/w", "/db", "/log", "/conf"}) {
      mkdir((m_dir + d).c_str(), 0700);
    }
    WriteTextFile(m_dir + "/conf/filter", filter);
    // DZ_SOAK_DEBUG set: every step of the workers, queues and detector is
    // logged, to follow a failing seed.
    std::string levels = "client_debug = 6\n";
    if (getenv("DZ_SOAK_DEBUG") != nullptr) {
      for (const char* tag :
           {"worker_debug", "client_task_mgr_debug", "conflict_checker_debug", "detector_debug",
            "expander_debug", "syncer_debug", "event_db_debug"}) {
        levels += std::string(tag) + " = 7\n";
      }
    }
    WriteTextFile(m_dir + "/log/dodoruzave_c.debug", levels);
  }

  const std::string& name() const { return m_name; }
  std::string folder() const { return m_dir + "/w"; }
  std::string dir() const { return m_dir; }
  bool running() { return m_child != nullptr && m_child->Wait(0) < 0; }
  bool paused() const { return m_paused; }
  // The exit status of a daemon that ended by itself, or -1.
  int ended_with() { return m_child != nullptr ? m_child->Wait(0) : -1; }

  // Lines added to its configuration from the next start on.
  void SetExtraConf(const std::string& lines) { m_extra_conf = lines; }

  // Starts it against the server's `port`, with DZ_FAULT set to `faults`
  // when not empty; false (why in `*why`) when it has not started its loop
  // within 60 s.
  bool Start(int port, const std::string& faults, std::string* why) {
    const std::string conf = m_dir + "/client.conf";
    WriteTextFile(conf, "watch = \"" + folder() + "\"\ndb_loc = \"" + m_dir +
                            "/db\"\nserver = 127.0.0.1\nport = " + std::to_string(port) +
                            "\nsession = " + kRigSession + "\nclient = " + m_name + "\n" +
                            m_extra_conf);
    chmod(conf.c_str(), 0600);
    // Each run's log apart, so that its start is told from the last one's.
    const std::string log = m_dir + "/log/dodoruzave_c.log";
    rename(log.c_str(), (log + ".run" + std::to_string(m_starts)).c_str());
    m_child = std::make_unique<ChildProcess>();
    // The child inherits the environment; nothing else runs meanwhile.
    if (!faults.empty()) {
      setenv("DZ_FAULT", faults.c_str(), 1);
    }
    const bool started = m_child->Start({m_binary, conf}, m_top,
                                        m_dir + "/daemon.out." + std::to_string(++m_starts));
    unsetenv("DZ_FAULT");
    m_paused = false;
    if (!started) {
      *why = m_name + ": the daemon cannot be started";
      return false;
    }
    const std::string out = m_dir + "/daemon.out." + std::to_string(m_starts);
    if (!WaitFor([&] { return Started() || !running(); }, 60000) || !running()) {
      *why = m_name + ": the daemon did not start (exit " + std::to_string(ended_with()) +
             "): " + ReadTextFile(out).substr(0, 2000);
      return false;
    }
    // A build that reads no DZ_FAULT (NDEBUG) would run the round without
    // its fault and count it all the same.
    if (!faults.empty() && ReadTextFile(out).find("DZ_FAULT: armed") == std::string::npos) {
      *why = m_name + ": DZ_FAULT=" + faults + " was not armed (a build with NDEBUG reads none)";
      return false;
    }
    return true;
  }

  void Kill() {
    if (m_child != nullptr) {
      m_child->Signal(SIGKILL);
      m_child->Wait(20000);
      m_child.reset();
    }
  }

  // Byte 1; false when it does not end with status 0 within 60 s (it is
  // killed then).
  bool StopCleanly() {
    if (m_child == nullptr) {
      return true;
    }
    m_child->WriteStdin(std::string("\x01", 1));
    const int status = m_child->Wait(60000);
    if (status != 0) {
      Kill();
    }
    m_child.reset();
    return status == 0;
  }

  void Pause() {
    if (m_child != nullptr) {
      m_child->WriteStdin("\x03");
      m_paused = true;
    }
  }
  void Resume() {
    if (m_child != nullptr) {
      m_child->WriteStdin("\x02");
      m_paused = false;
    }
  }

  std::string Log() const { return ReadTextFile(m_dir + "/log/dodoruzave_c.log"); }

 private:
  bool Started() const {
    return Log().find("main thread starts receiving events") != std::string::npos;
  }

  std::string m_dir;
  std::string m_top;
  std::string m_name;
  std::string m_binary;
  std::unique_ptr<ChildProcess> m_child;
  bool m_paused = false;
  int m_starts = 0;
  std::string m_extra_conf;
};

#endif  // DODORUZAVE_TESTS_CONVERGENCE_RIG_H_
