// A local removal sent to the reference server by the daemon's own worker:
// what the server is asked to remove, what it answers, and what becomes of
// the record and of the server's copy.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/file_event_db.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/worker.h"
#include "client/worker_remove.h"
#include "client/worker_remove_rescan.h"
#include "client/worker_remove_test_util.h"
#include "client/worker_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "tests/child_process.h"
#include "tests/seeded_server.h"
#include "tests/server_process.h"

namespace {

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// What a rescan finds for a directory that is recorded here but missing:
// the directory's removal, pushed again at once.
class RescanEcho : public Task {
 public:
  explicit RescanEcho(TaskManager* owner) : Task(owner, nullptr) {}
  ~RescanEcho() override { Stop(); }
  void DoTask() override {
    while (GetState() != STOP) {
      Event e;
      if (owner()->GetExpandEvent(&e) == 1) {
        Event again;
        again.m_type = Event::EV_REMOVE;
        again.m_mode = Event::F_DIR;
        again.m_path = e.m_path;
        owner()->PushLocalEvent(again);
        owner()->DoneExpandEvent(e);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
};

class RemoveRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
    ASSERT_TRUE(server_.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}))
        << ReadTextFile(dir_.Sub("server.out"));
    WriteTextFile(dir_.Sub("client.conf"),
                  "watch = \"" + dir_.Sub("w") + "\"\nserver = 127.0.0.1\nport = " +
                      std::to_string(server_.port()) + "\nsession = sess\nworker_count = 1\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    ASSERT_TRUE(StartFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"), "worker_debug = 7\n"));
    FileEventDB::destroy();
    ASSERT_EQ(FileEventDB::initialize(FromUTF8(dir_.Sub("event-db.sqlite"))), 0);
  }
  void TearDown() override {
    FSSetFault(FS_CALL_ANY, 0, 0);
    tm_.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  // One worker on `clock_`; with `echo`, an expander that answers every
  // rescan with the directory's removal.
  void Make(bool echo) {
    WorkerEnv env;
    env.info = info_.get();
    env.clock = &clock_;
    std::function<Task*(TaskManager*)> expander;
    if (echo) {
      expander = [](TaskManager* owner) { return new RescanEcho(owner); };
    }
    factory_.reset(new RemoveTaskFactory(env, expander));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.excep_list = &excep_;
    services.watched_folder = FromUTF8(dir_.Sub("w"));
    tm_.reset(new TaskManager(1, 40, services, &clock_));
    worker_ = static_cast<Worker*>(tm_->GetWorker(0));
  }

  // The record a synchronisation at `sync_id` left for `rel`, whose local
  // object is gone now.
  void Synced(const std::string& rel, bool dir, uint64_t sync_id) {
    ASSERT_NE(sync_id, 0u);
    ASSERT_TRUE(dir ? local_.Dir(rel) : local_.Put(rel, "local"));
    ASSERT_EQ(local_.Record(rel, sync_id), 0);
    ASSERT_EQ(dir ? rmdir(local_.Full(rel).c_str()) : unlink(local_.Full(rel).c_str()), 0);
  }

  bool HasRow(const std::string& rel) {
    const std::vector<std::string> rows = SyncedTree::Rows();
    return std::find(rows.begin(), rows.end(), rel) != rows.end();
  }

  std::string Log() { return ReadFileLog(dir_.Sub("t.log"), dir_.Sub("dbg")); }

  TestDir dir_;
  ServerProcess server_;
  SyncedTree local_{dir_.Sub("w")};
  std::unique_ptr<SFSysInfo> info_;
  FakeClock clock_;
  MemoryExcepList excep_;
  std::unique_ptr<RemoveTaskFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
  Worker* worker_ = nullptr;
};

// Every answer the server gives to a removal, each provoked by the state
// of the server: only a version that the record names is removed, a local
// object that is there or cannot be examined is never removed, and a
// directory the server changed meanwhile is rescanned, not removed.
TEST_F(RemoveRemoteTest, TheServerRemovesOnlyWhatTheRecordNames) {
  Make(false);
  ServerSeed seed(server_.port(), L"sess", dir_.Sub("body"));
  Synced("/a.txt", false, seed.Upload(L"/a.txt", "alpha"));
  Synced("/ghost.txt", false, 4242);
  const uint64_t b1 = seed.Upload(L"/b.txt", "bravo");
  Synced("/b.txt", false, b1);
  ASSERT_NE(seed.Upload(L"/b.txt", "bravo, edited elsewhere", b1), 0u);
  Synced("/back.txt", false, seed.Upload(L"/back.txt", "c"));
  ASSERT_TRUE(local_.Put("/back.txt", "here again"));
  Synced("/unseen.txt", false, seed.Upload(L"/unseen.txt", "u"));
  Synced("/d", true, seed.Mkdir(L"/d"));
  ASSERT_NE(seed.Upload(L"/d/new.txt", "added elsewhere"), 0u);
  const uint64_t e = seed.Mkdir(L"/e");
  const uint64_t ex = seed.Upload(L"/e/x.txt", "x");
  ASSERT_TRUE(local_.Dir("/e"));
  ASSERT_TRUE(local_.Put("/e/x.txt", "x"));
  ASSERT_EQ(local_.Record("/e", e), 0);
  ASSERT_EQ(local_.Record("/e/x.txt", ex), 0);
  ASSERT_EQ(FSRemove(FromUTF8(local_.Full("/e"))), 0);
  RemoveRescans().Forget(L"/d");
  // As a puller that has brought everything up to here leaves it.
  ASSERT_EQ(FileEventDB::setSyncId(ex), 0);

  struct Case {
    const char* label;
    std::string path;
    int fault_errno;  // of the next FSStat; 0: none
    int rc;
    bool row_stays;
    bool server_keeps;
    NotifyEventType notify;
  } cases[] = {
      {"synchronised file", "/a.txt", 0, 0, false, false, NOTIFY_CLIENT_REMOVE},
      {"unknown to the server", "/ghost.txt", 0, 0, false, false, NOTIFY_CLIENT_REMOVE},
      {"file changed on the server since", "/b.txt", 0, 0, false, true, NOTIFY_CLIENT_REMOVE},
      {"file back again locally", "/back.txt", 0, 0, true, true, NOTIFY_NONE},
      {"local object that cannot be examined", "/unseen.txt", EACCES, ERR_SYS, true, true,
       NOTIFY_NONE},
      {"directory changed on the server since", "/d", 0, 0, true, true, NOTIFY_NONE},
      {"directory refused again at once", "/d", 0, ERR_SERVER, true, true, NOTIFY_NONE},
      {"synchronised directory", "/e", 0, 0, false, false, NOTIFY_CLIENT_REMOVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.fault_errno != 0) {
      FSSetFault(FS_CALL_STAT, 1, c.fault_errno);
    }
    Event ev;
    ev.m_type = Event::EV_REMOVE;
    ev.m_path = FromUTF8(c.path);
    WorkerAttempt a;
    a.worker = worker_;
    a.event = &ev;
    EXPECT_EQ(RemoveRemote(a, ev.m_path), c.rc);
    FSSetFault(FS_CALL_ANY, 0, 0);
    EXPECT_EQ(a.notify, c.notify);
    EXPECT_EQ(HasRow(c.path), c.row_stays);
    EXPECT_EQ(ServerTree(dir_.Sub("root")).count(c.path), c.server_keeps ? 1u : 0u);
  }
  EXPECT_FALSE(HasRow("/e/x.txt"));
  EXPECT_EQ(ServerTree(dir_.Sub("root")).count("/e/x.txt"), 0u);

  // One rescan of the directory, which the task manager accepts as such.
  Event rescan;
  ASSERT_EQ(tm_->GetExpandEvent(&rescan), 1);
  EXPECT_EQ(rescan.m_type, Event::EV_CREATE);
  EXPECT_EQ(rescan.m_mode, Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN);
  EXPECT_EQ(rescan.m_path, L"/d");
  EXPECT_EQ(tm_->GetExpandEvent(&rescan), 0);
}

// A directory where this client uploaded a file after another client
// changed one beside it, which the puller has not brought yet: the newest
// id recorded below the directory is this client's own, and removing up to
// it would take the other client's change along unseen.
TEST_F(RemoveRemoteTest, ADirectoryRemovalLeavesAChangeNotYetPulled) {
  Make(false);
  ServerSeed seed(server_.port(), L"sess", dir_.Sub("body"));
  const uint64_t f = seed.Mkdir(L"/f");
  const uint64_t other = seed.Upload(L"/f/other.txt", "v1");
  ASSERT_TRUE(local_.Dir("/f"));
  ASSERT_TRUE(local_.Put("/f/other.txt", "v1"));
  ASSERT_EQ(local_.Record("/f", f), 0);
  ASSERT_EQ(local_.Record("/f/other.txt", other), 0);
  ASSERT_EQ(FileEventDB::setSyncId(other), 0);
  ASSERT_NE(seed.Upload(L"/f/other.txt", "v2, from another client", other), 0u);
  const uint64_t mine = seed.Upload(L"/f/mine.txt", "mine");
  ASSERT_TRUE(local_.Put("/f/mine.txt", "mine"));
  ASSERT_EQ(local_.Record("/f/mine.txt", mine), 0);
  ASSERT_EQ(FSRemove(FromUTF8(local_.Full("/f"))), 0);
  RemoveRescans().Forget(L"/f");

  Event ev;
  ev.m_type = Event::EV_REMOVE;
  ev.m_mode = Event::F_DIR;
  ev.m_path = L"/f";
  WorkerAttempt a;
  a.worker = worker_;
  a.event = &ev;
  EXPECT_EQ(RemoveRemote(a, ev.m_path), 0);
  EXPECT_TRUE(HasRow("/f"));
  const std::map<std::string, std::string> server = ServerTree(dir_.Sub("root"));
  ASSERT_EQ(server.count("/f/other.txt"), 1u);
  EXPECT_EQ(server.at("/f/other.txt"), "v2, from another client");
  // Sorted out by a rescan of the directory instead.
  Event rescan;
  ASSERT_EQ(tm_->GetExpandEvent(&rescan), 1);
  EXPECT_EQ(rescan.m_path, L"/f");
  EXPECT_TRUE(rescan.isRescan());
}

// A directory the server keeps refusing to remove, whose rescans bring its
// removal straight back: after the first rescan the worker retries with its
// own delays and sets the removal aside, instead of the removal and the
// rescan chasing each other.
TEST_F(RemoveRemoteTest, ARemovalRefusedAgainAndAgainBacksOff) {
  Make(true);
  ServerSeed seed(server_.port(), L"sess", dir_.Sub("body"));
  Synced("/loop", true, seed.Mkdir(L"/loop"));
  ASSERT_NE(seed.Upload(L"/loop/new.txt", "added elsewhere"), 0u);
  RemoveRescans().Forget(L"/loop");
  tm_->Start();
  Event removal;
  removal.m_type = Event::EV_REMOVE;
  removal.m_mode = Event::F_DIR;
  removal.m_path = L"/loop";
  tm_->PushLocalEvent(removal);

  const std::string refused = "RemoveRemote: Object '/loop' on the server is modified";
  ASSERT_TRUE(WaitFor(
      [&] {
        TaskManager::Snapshot s = tm_->GetSnapshot();
        return s.parked == 1 && s.registered == 0;
      },
      20000))
      << Log();
  // Parked: nothing more reaches the server, however long one looks.
  const int seen = CountOf(Log(), refused);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, refused), seen);
  EXPECT_EQ(seen, 1 + Worker::kMaxAttempts) << log;
  EXPECT_EQ(CountOf(log, "RemoveRemote: rescan directory '/loop'"), 1);
  EXPECT_TRUE(excep_.Has(L"/loop"));
  EXPECT_TRUE(HasRow("/loop"));
  EXPECT_EQ(ServerTree(dir_.Sub("root")).count("/loop/new.txt"), 1u);
  tm_->Stop();
}

}  // namespace
