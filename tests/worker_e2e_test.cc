// The daemon's workers against the reference server, as a user sees them:
// removals on either side reach the other, nothing the server has not seen
// is lost, a removal the server keeps refusing is set aside in the
// exception list and tried again after a restart, and a stop ends the
// daemon while it waits to retry.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/excep_list.h"
#include "client/file_event_db.h"
#include "client/worker.h"
#include "client/worker_remove_test_util.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/sqlite_util.h"
#include "tests/child_process.h"
#include "tests/seeded_server.h"
#include "tests/server_process.h"

namespace {

const std::string kCli = DZ_CLI_PATH;
// What the daemon logs while the upload does not exist yet.
const char kUploadNotBuilt[] = "UploadLocal: not built yet";

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class WorkerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "log", "w", "db"}) {
      ASSERT_EQ(mkdir(dir_.Sub(d).c_str(), 0700), 0);
    }
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    WriteTextFile(
        dir_.Sub("log/dodoruzave_c.debug"),
        "client_debug = 6\nworker_debug = 7\nclient_task_mgr_debug = 6\nexpander_debug = 6\n");
  }
  void TearDown() override { FileEventDB::destroy(); }

  // (Re)starts the server on the test's root; the daemon's configuration
  // follows it.
  void StartServer(const std::vector<std::string>& extra) {
    server_.reset();
    server_.reset(new ServerProcess);
    std::vector<std::string> args = {"--session", "sess"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->Start(dir_.Sub("root"), dir_.Sub("server.out"), args))
        << ReadTextFile(dir_.Sub("server.out"));
    WriteTextFile(conf_, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
                             "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_->port()) +
                             "\nsession = sess\nclient = laptop\n");
    chmod(conf_.c_str(), 0600);
  }
  ServerSeed Seed() { return ServerSeed(server_->port(), L"sess", dir_.Sub("body")); }

  // The local files of a synchronised state and their rows, written before
  // the daemon runs; the stored sync id is the server's newest, so the
  // puller does not bring back what is already here.
  void SeedLocal(const std::map<std::string, uint64_t>& synced, uint64_t newest) {
    ASSERT_EQ(FileEventDB::initialize(FromUTF8(dir_.Sub("db/event-db.sqlite"))), 0);
    for (const auto& s : synced) {
      ASSERT_EQ(local_.Record(s.first, s.second), 0) << s.first;
    }
    ASSERT_EQ(FileEventDB::setSyncId(newest), 0);
    FileEventDB::destroy();
  }

  bool StartDaemon() {
    daemon_.reset(new ChildProcess);
    return daemon_->Start({DZ_DAEMON_PATH, conf_}, dir_.path(), dir_.Sub("daemon.out")) &&
           WaitFor(
               [&] {
                 // A change made before the start-up rescan has looked would
                 // be judged by that rescan, not by the change watch.
                 const std::string log = Log();
                 return log.find("main thread starts receiving events", log_from_) !=
                            std::string::npos &&
                        log.find(" entries on disk, ", log_from_) != std::string::npos;
               },
               20000);
  }
  // Byte 1: a clean stop within `ms`; the next run's log starts after it.
  void StopDaemon(int ms = 5000) {
    ASSERT_TRUE(daemon_->WriteStdin(std::string("\x01", 1)));
    EXPECT_EQ(daemon_->Wait(ms), 0);
    log_from_ = Log().size();
  }

  // Runs dodoruzave-cli against the server; its output.
  std::string Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    EXPECT_TRUE(cli.Start(argv, "", dir_.Sub("cli.out")));
    EXPECT_EQ(cli.Wait(20000), 0) << ReadTextFile(dir_.Sub("cli.out"));
    return ReadTextFile(dir_.Sub("cli.out"));
  }
  void ServerRemove(const char* what, const std::string& path, uint64_t known) {
    Cli({what, "127.0.0.1", std::to_string(server_->port()), "sess", std::to_string(known), path});
  }

  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }

  // The paths of the live rows, read while the daemon may be writing.
  std::set<std::string> Rows() {
    std::set<std::string> out;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(dir_.Sub("db/event-db.sqlite").c_str(), &raw,
                                   SQLITE_OPEN_READONLY, nullptr);
    SQLiteHandle db(raw);
    if (rc != SQLITE_OK) {
      return out;
    }
    sqlite3_busy_timeout(db.get(), 2000);
    SQLiteStatement st(db.get(), "SELECT path FROM eventinfo WHERE isExist = 1");
    while (st.Step() == SQLITE_ROW) {
      out.insert("/" + st.Text(0));
    }
    return out;
  }

  ExcepMap Excep() {
    ExcepMap records;
    std::vector<int> bad;
    ParseExcepList(ReadTextFile(dir_.Sub("db/excep.list")), &records, &bad);
    return records;
  }

  TestDir dir_;
  std::string conf_ = dir_.Sub("client.conf");
  SyncedTree local_{dir_.Sub("w")};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ChildProcess> daemon_;
  size_t log_from_ = 0;
};

// What each side holds once the daemon has carried the removals out.
enum Outcome {
  kGone,      // nowhere, and no row
  kKept,      // here and on the server, with its row
  kSurvivor,  // here only, with no row, queued to go up as new: on the
              // server (with a row) once the upload exists
};

struct Expect {
  const char* label;
  const char* path;  // a regular expression over the whole path
  std::string content;
  Outcome outcome;
};

// The mismatches between the sides and `table`; with `uploaded`, survivors
// are expected to have reached the server.
std::vector<std::string> Mismatches(const std::vector<Expect>& table,
                                    const std::map<std::string, std::string>& local,
                                    const std::map<std::string, std::string>& server,
                                    const std::set<std::string>& rows, bool uploaded) {
  std::vector<std::string> out;
  std::set<std::string> covered;
  for (const Expect& e : table) {
    const std::regex re(e.path);
    const bool on_server = e.outcome == kKept || (e.outcome == kSurvivor && uploaded);
    const auto count = [&](const std::map<std::string, std::string>& side, bool* content_ok) {
      int n = 0;
      for (const auto& entry : side) {
        if (std::regex_match(entry.first, re)) {
          ++n;
          *content_ok = entry.second == e.content;
          covered.insert(entry.first);
        }
      }
      return n;
    };
    bool ok = true;
    if (count(local, &ok) != (e.outcome == kGone ? 0 : 1) || !ok) {
      out.push_back(std::string(e.label) + ": here");
    }
    ok = true;
    std::map<std::string, std::string> named;
    for (const auto& s : server) {
      named[SyncedTree::Named(s.first)] = s.second;
    }
    if (count(named, &ok) != (on_server ? 1 : 0) || !ok) {
      out.push_back(std::string(e.label) + ": on the server");
    }
    int with_row = 0;
    for (const std::string& r : rows) {
      with_row += std::regex_match(SyncedTree::Named(r), re) ? 1 : 0;
    }
    if (with_row != (on_server ? 1 : 0)) {
      out.push_back(std::string(e.label) + ": row");
    }
  }
  for (const auto& entry : local) {
    if (covered.count(entry.first) == 0) {
      out.push_back("unexpected here: " + entry.first);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l + "\n";
  }
  return out;
}

// Removals on either side of a synchronised state: a file deleted here goes
// on the server, a file the server removed goes here, and nothing the
// server has not seen is lost: a same-size edit within the recorded second
// moves to a conflict name, and a directory the server removed keeps its
// unsynchronised files, which go up as new.
TEST_F(WorkerE2ETest, RemovalsReachTheOtherSideAndKeepWhatTheServerHasNotSeen) {
  const long t0 = NowMs();
  StartServer({});
  ServerSeed seed = Seed();
  std::map<std::string, uint64_t> synced;
  const auto file = [&](const std::string& path, const std::string& content) {
    synced[path] = seed.Upload(FromUTF8(path), content);
    ASSERT_NE(synced[path], 0u);
    ASSERT_TRUE(local_.Put(path, content));
  };
  const auto dir = [&](const std::string& path) {
    synced[path] = seed.Mkdir(FromUTF8(path));
    ASSERT_NE(synced[path], 0u);
    ASSERT_TRUE(local_.Dir(path));
  };
  file("/gone-here.txt", "h");
  file("/gone-there.txt", "t");
  file("/edited.txt", "alpha");
  dir("/d");
  file("/d/synced.txt", "s");
  file("/d/edited.txt", "12345");
  dir("/d/sub");
  file("/keep.txt", "k");
  const uint64_t newest = synced["/keep.txt"];
  ASSERT_FALSE(HasFatalFailure());
  SeedLocal(synced, newest);
  // What the server has not seen: edits of the same size within the
  // recorded second, and files it never had.
  ASSERT_TRUE(local_.Put("/edited.txt", "alphA"));
  ASSERT_TRUE(local_.Put("/d/edited.txt", "54321"));
  ASSERT_TRUE(local_.Put("/d/new.txt", "n"));
  ASSERT_TRUE(local_.Put("/d/older-copy.txt", "c"));
  ASSERT_TRUE(local_.Dir("/d/fresh"));
  ASSERT_TRUE(local_.Put("/d/fresh/x.txt", "x"));

  // The server's removals come first: the start-up rescan would otherwise
  // carry the edits up before them, and the server would refuse removals
  // of what it had just been sent.
  ServerRemove("rm-file", "/gone-there.txt", synced["/gone-there.txt"]);
  ServerRemove("rm-file", "/edited.txt", synced["/edited.txt"]);
  ServerRemove("rm-dir", "/d", newest);
  ASSERT_TRUE(StartDaemon()) << Log();
  ASSERT_EQ(unlink(local_.Full("/gone-here.txt").c_str()), 0);

  const std::vector<Expect> table = {
      {"deleted here", "/gone-here\\.txt", "", kGone},
      {"removed on the server", "/gone-there\\.txt", "", kGone},
      {"edited here, removed on the server", "/edited\\.txt", "", kGone},
      {"... the edit", "/edited_CONFLICT\\.txt", "alphA", kSurvivor},
      {"directory removed on the server", "/d", "<dir>", kSurvivor},
      {"... its synchronised file", "/d/synced\\.txt", "", kGone},
      {"... its synchronised empty directory", "/d/sub", "", kGone},
      {"... an edit in it, in place or as a conflict copy", "/d/edited(_CONFLICT)?\\.txt", "54321",
       kSurvivor},
      {"... a file the server never had", "/d/new\\.txt", "n", kSurvivor},
      {"... a conflict copy made a moment ago", "/d/older-copy\\.txt", "c", kSurvivor},
      {"... a directory the server never had", "/d/fresh", "<dir>", kSurvivor},
      {"... and its file", "/d/fresh/x\\.txt", "x", kSurvivor},
      {"untouched", "/keep\\.txt", "k", kKept},
  };
  // The upload either answers that it is not built, or carries the
  // survivors up; the table holds for what it does.
  bool uploaded = false;
  std::vector<std::string> last;
  const bool settled = WaitFor(
      [&] {
        const auto here = local_.Tree();
        const auto there = ServerTree(dir_.Sub("root"));
        const auto rows = Rows();
        if (Log().find(kUploadNotBuilt) != std::string::npos) {
          last = Mismatches(table, here, there, rows, false);
          uploaded = false;
        } else {
          last = Mismatches(table, here, there, rows, true);
          uploaded = true;
        }
        return last.empty();
      },
      60000);
  EXPECT_TRUE(settled) << Join(last) << Log();
  if (!uploaded) {
    printf(
        "[ NOTE     ] the upload is not built (the daemon logs '%s'): the survivors were "
        "checked as kept here with no row, not as uploaded\n",
        kUploadNotBuilt);
  }
  StopDaemon();
  printf("[ TIMING   ] %ld ms\n", NowMs() - t0);
}

// The server refuses every removal: the daemon tries a bounded number of
// times, sets the removal aside in the exception list, and tries it again
// when it starts next, when the server has come round.
TEST_F(WorkerE2ETest, ARemovalTheServerRefusesIsSetAsideAndRetriedAfterARestart) {
  const long t0 = NowMs();
  StartServer({});
  const uint64_t id = Seed().Upload(L"/f.txt", "f");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(local_.Put("/f.txt", "f"));
  SeedLocal({{"/f.txt", id}}, id);
  StartServer({"--fault-error-every", "1"});

  ASSERT_TRUE(StartDaemon()) << Log();
  ASSERT_EQ(unlink(local_.Full("/f.txt").c_str()), 0);
  const std::string set_aside =
      "set '/f.txt' aside after " + std::to_string(Worker::kMaxAttempts) + " attempt(s)";
  EXPECT_TRUE(WaitFor([&] { return Log().find(set_aside) != std::string::npos; }, 40000)) << Log();
  const std::string refused = "RemoveRemote: Failed to remove '/f.txt'";
  EXPECT_EQ(CountOf(Log(), refused), Worker::kMaxAttempts) << Log();
  const long set_aside_ms = NowMs() - t0;

  struct Phase {
    const char* label;
    bool server_has;
    bool row;
    bool recorded;  // in excep.list, as a local removal
  } phases[] = {
      {"set aside", true, true, true},
      {"after a restart, with the server come round", false, false, false},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.label);
    EXPECT_TRUE(WaitFor(
        [&] {
          const ExcepMap excep = Excep();
          const auto it = excep.find(ExcepKey(L"/f.txt", false));
          const bool recorded = it != excep.end() && it->second.m_type == Event::EV_REMOVE;
          return ServerTree(dir_.Sub("root")).count("/f.txt") == (p.server_has ? 1u : 0u) &&
                 Rows().count("/f.txt") == (p.row ? 1u : 0u) && recorded == p.recorded;
        },
        20000))
        << ReadTextFile(dir_.Sub("db/excep.list")) << Log().substr(log_from_);
    EXPECT_EQ(local_.Tree().count("/f.txt"), 0u);
    if (p.recorded) {
      StopDaemon();
      StartServer({});
      ASSERT_TRUE(StartDaemon()) << Log();
      EXPECT_NE(Log().find("LoadExcepList load event", log_from_), std::string::npos);
    }
  }
  StopDaemon();
  printf("[ TIMING   ] set aside after %ld ms, whole test %ld ms\n", set_aside_ms, NowMs() - t0);
}

// A stop while a refused removal waits for its next attempt ends the daemon
// within 5 s, by either way of asking.
TEST_F(WorkerE2ETest, AStopDuringARetryWaitEndsTheDaemonPromptly) {
  StartServer({});
  const uint64_t id = Seed().Upload(L"/f.txt", "f");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(local_.Put("/f.txt", "f"));
  SeedLocal({{"/f.txt", id}}, id);
  StartServer({"--fault-error-every", "1"});

  const struct {
    const char* label;
    bool by_signal;
  } stops[] = {{"byte 1 on standard input", false}, {"SIGTERM", true}};
  for (const auto& s : stops) {
    SCOPED_TRACE(s.label);
    ASSERT_TRUE(local_.Put("/f.txt", "f"));
    ASSERT_TRUE(StartDaemon()) << Log();
    ASSERT_EQ(unlink(local_.Full("/f.txt").c_str()), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log().find("RemoveRemote: Failed to remove '/f.txt'", log_from_) !=
                 std::string::npos;
        },
        20000))
        << Log();
    const long t0 = NowMs();
    if (s.by_signal) {
      ASSERT_TRUE(daemon_->Signal(SIGTERM));
    } else {
      ASSERT_TRUE(daemon_->WriteStdin(std::string("\x01", 1)));
    }
    EXPECT_EQ(daemon_->Wait(5000), 0);
    const long took = NowMs() - t0;
    EXPECT_LE(took, 5000);
    printf("[ TIMING   ] %s: ended %ld ms after the stop\n", s.label, took);
    log_from_ = Log().size();
  }
}

}  // namespace
