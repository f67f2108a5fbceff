// A server removal applied to the local folder: what is deleted, what stays
// (and is queued to go to the server as new), and which records go.
#include "client/worker_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/file_event_db.h"
#include "client/sys_info.h"
#include "client/task_context.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "client/worker_remove_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

using Tree = std::map<std::string, std::string>;
using Paths = std::vector<std::string>;

// Each case runs RemoveLocal directly with one worker from a real TaskManager, against a watched
// folder w, a signature folder sign and an event database under dir_; Queued reads back the local
// creations that the removal pushed.
class RemoveLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
    // Record writes an empty signature file for each file row into this folder, so the cases can
    // check that each removed row takes its signature file along.
    tree_.SetSignDir(dir_.Sub("sign"));
    // A minimal configuration: the watched folder, a server address and port, and a session.
    WriteTextFile(dir_.Sub("client.conf"),
                  "watch = \"" + dir_.Sub("w") + "\"\nserver = 127.0.0.1\nport = 9\nsession = s\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    // Turns on the worker_debug tag, under which the removal and its exchange log.
    ASSERT_TRUE(StartFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"), "worker_debug = 7\n"));
    WorkerEnv env;
    env.info = info_.get();
    env.clock = &clock_;
    factory_.reset(new RemoveTaskFactory(env));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.watched_folder = FromUTF8(dir_.Sub("w"));
    tm_.reset(new TaskManager(1, 40, services, &clock_));
    // The cases call RemoveLocal with this worker directly; tm_, its owner, is where Queued pulls
    // the queued creations back from.
    worker_ = static_cast<Worker*>(tm_->GetWorker(0));
    // No database is open between tests until Reset opens a fresh one.
    FileEventDB::destroy();
  }
  void TearDown() override {
    // Clears any injected file-system fault, so it cannot reach the next test.
    FSSetFault(FS_CALL_ANY, 0, 0);
    tm_.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    // Logging returns to stderr, off the log files in this test's directory.
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  // An empty folder and database for each case.
  void Reset() {
    // The database is closed before its file and the folders are deleted, then reopened empty.
    FileEventDB::destroy();
    ASSERT_EQ(FSRemove(FromUTF8(dir_.Sub("w"))), 0);
    ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
    ASSERT_EQ(FSRemove(FromUTF8(dir_.Sub("sign"))), 0);
    ASSERT_EQ(mkdir(dir_.Sub("sign").c_str(), 0700), 0);
    unlink(dir_.Sub("event-db.sqlite").c_str());
    ASSERT_EQ(FileEventDB::initialize(FromUTF8(dir_.Sub("event-db.sqlite"))), 0);
    // Drops events a previous case left in the worker's context, such as the waiting EV_MODIFY, so
    // a local event only waits where a case pushes one.
    worker_->context()->Clear();
    // Init and RUN undo a previous case's RequestStop; a stopped worker makes a directory removal
    // return ERR_INT.
    worker_->Init();
    worker_->SetState(Task::RUN);
  }

  // The server's removal of `path` at sync id `removal_id`, carried out
  // once.
  int Run(const std::string& path, NotifyEventType* notify = nullptr, uint64_t removal_id = 100) {
    // A server removal whose sync id RemoveLocal compares with each record's; the default of 100
    // is newer than every record the cases make, except where they pass 10.
    Event ev;
    ev.m_type = Event::EV_REMOVE;
    ev.m_mode = Event::F_SERVER;
    ev.m_syncID = removal_id;
    ev.m_path = FromUTF8(path);
    WorkerAttempt a;
    a.worker = worker_;
    a.event = &ev;
    // The attempt carries the event so the removal can see its sync id; notify is read back from
    // the attempt.
    const int rc = RemoveLocal(a, ev.m_path);
    if (notify != nullptr) {
      *notify = a.notify;
    }
    return rc;
  }

  // The local events queued, as "file /x" or "dir /x", sorted; the queue is
  // empty afterwards.
  Paths Queued() {
    Paths out;
    Event local;
    Event server;
    while (tm_->PullEvent(&local, &server, worker_) > 0) {
      // Every survivor and conflict copy is queued as a creation, so an event of any other type
      // fails the case.
      EXPECT_EQ(local.m_type, Event::EV_CREATE) << ToUTF8(local.m_path);
      // Conflict names carry a client and time tag; Named turns it into _CONFLICT, so the expected
      // lists can be fixed strings.
      out.push_back((local.isDir() ? "dir " : "file ") + SyncedTree::Named(ToUTF8(local.m_path)));
      tm_->DoneEvent(local);
    }
    // Sorted, because the cases check which events are queued, not their order.
    std::sort(out.begin(), out.end());
    return out;
  }

  TestDir dir_;
  // Declared after dir_ because its initialiser reads dir_, and members are initialised in
  // declaration order.
  SyncedTree tree_{dir_.Sub("w")};
  std::unique_ptr<SFSysInfo> info_;
  FakeClock clock_;
  std::unique_ptr<RemoveTaskFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
  Worker* worker_ = nullptr;
};

// Only what the server has seen is deleted. A same-size edit within the
// recorded second is told apart by its hash; in a directory, everything
// that does not match its record stays where it is and is queued to go up
// as new once the records are gone.
TEST_F(RemoveLocalTest, DeletesOnlyWhatTheServerHasSeen) {
  SyncedTree& t = tree_;
  // Leaves a file as a synchronisation at `id` would: the content is written with the fixed
  // kMTime, then a row with its size, time and MD4.
  const auto synced = [&t](const std::string& rel, const std::string& content, uint64_t id) {
    ASSERT_TRUE(t.Put(rel, content));
    ASSERT_EQ(t.Record(rel, id), 0);
  };
  // The same for a directory, whose row has no size or hash.
  const auto synced_dir = [&t](const std::string& rel, uint64_t id) {
    ASSERT_TRUE(t.Dir(rel));
    ASSERT_EQ(t.Record(rel, id), 0);
  };
  // Each case seeds the folder and database, removes `path`, and gives the tree, rows, queued
  // creations and notify expected afterwards.
  struct Case {
    const char* label;
    std::function<void()> seed;
    std::string path;
    Tree tree;
    Paths rows;  // files, each keeping its signature file
    Paths queued;
    // When set, an EV_MODIFY for `path` is pushed into the worker's context before the removal.
    bool local_event_waits = false;
    NotifyEventType notify = NOTIFY_SERVER_REMOVE;
    uint64_t removal_id = 100;
  } cases[] = {
      {"unchanged file",
       [&] {
         // /keep.txt is a bystander: its file, row and signature must survive the removal of
         // /a.txt.
         synced("/a.txt", "alpha", 5);
         synced("/keep.txt", "k", 3);
       },
       "/a.txt",
       {{"/keep.txt", "k"}},
       {"/keep.txt"},
       {}},
      {"edited: same size, same second",
       [&] {
         // Same five bytes and the same kMTime as recorded, so only the MD4 tells the edit apart;
         // the file goes aside under a conflict name, its row goes, and the copy is queued.
         synced("/a.txt", "alpha", 5);
         ASSERT_TRUE(t.Put("/a.txt", "alphA"));
       },
       "/a.txt",
       {{"/a_CONFLICT.txt", "alphA"}},
       {},
       {"file /a_CONFLICT.txt"}},
      {"edited, with the local change already waiting",
       [&] {
         // The same edit, but with the EV_MODIFY already waiting: the file stays under its own
         // name, its row goes, and nothing is queued.
         synced("/a.txt", "alpha", 5);
         ASSERT_TRUE(t.Put("/a.txt", "alphA"));
       },
       "/a.txt",
       {{"/a.txt", "alphA"}},
       {},
       {},
       true},
      {"never synchronised",
       [&] { ASSERT_TRUE(t.Put("/n.txt", "new")); },
       "/n.txt",
       {{"/n_CONFLICT.txt", "new"}},
       {},
       {"file /n_CONFLICT.txt"}},
      {"a file where a directory was synchronised",
       [&] {
         // The row names a directory while a file now stands at /x, which is not what the server
         // saw, so the file goes aside as a conflict copy.
         synced_dir("/x", 4);
         ASSERT_EQ(rmdir(t.Full("/x").c_str()), 0);
         ASSERT_TRUE(t.Put("/x", "f"));
       },
       "/x",
       {{"/x_CONFLICT", "f"}},
       {},
       {"file /x_CONFLICT"}},
      {"already gone",
       [&] {
         // The row is there but the file is not: nothing is deleted, the row goes, and notify
         // stays NOTIFY_NONE.
         synced("/gone.txt", "g", 5);
         ASSERT_EQ(unlink(t.Full("/gone.txt").c_str()), 0);
       },
       "/gone.txt",
       {},
       {},
       {},
       false,
       NOTIFY_NONE},
      {"directory, all synchronised",
       [&] {
         // Every entry matches its row, so the whole tree goes bottom-up with all its rows and
         // signatures, and nothing is queued.
         synced_dir("/d", 2);
         synced("/d/x.txt", "x", 3);
         synced_dir("/d/sub", 4);
         synced("/d/sub/y.txt", "y", 5);
       },
       "/d",
       {},
       {},
       {}},
      {"directory holding what the server has not seen",
       [&] {
         // edited.txt keeps size 5 and kMTime but differs in hash; new.txt, older-copy.txt, ln and
         // fresh have no row; sub is synchronised and empty, so it goes.
         synced_dir("/d", 2);
         synced("/d/synced.txt", "s", 3);
         synced("/d/edited.txt", "12345", 4);
         ASSERT_TRUE(t.Put("/d/edited.txt", "54321"));
         ASSERT_TRUE(t.Put("/d/new.txt", "n"));
         ASSERT_TRUE(t.Put("/d/older-copy.txt", "c"));
         ASSERT_EQ(symlink("target", t.Full("/d/ln").c_str()), 0);
         synced_dir("/d/sub", 5);
         ASSERT_TRUE(t.Dir("/d/fresh"));
         // deep/gone and z.txt match and are deleted, but the unrecorded keep.txt holds deep, and
         // so /d as well, in place.
         synced_dir("/d/deep", 6);
         ASSERT_TRUE(t.Put("/d/deep/keep.txt", "k"));
         synced_dir("/d/deep/gone", 7);
         synced("/d/deep/gone/z.txt", "z", 8);
         // Lies outside /d, so it keeps its row and signature.
         synced("/other.txt", "o", 9);
       },
       "/d",
       {{"/d", "<dir>"},
        {"/d/deep", "<dir>"},
        {"/d/deep/keep.txt", "k"},
        {"/d/edited.txt", "54321"},
        {"/d/fresh", "<dir>"},
        {"/d/ln", "-> target"},
        {"/d/new.txt", "n"},
        {"/d/older-copy.txt", "c"},
        {"/other.txt", "o"}},
       {"/other.txt"},
       {"dir /d", "dir /d/deep", "dir /d/fresh", "file /d/deep/keep.txt", "file /d/edited.txt",
        "file /d/ln", "file /d/new.txt", "file /d/older-copy.txt"}},
      // A removal retried after what it left behind went up as new: the
      // server took those versions after the removal, which never saw them.
      {"file the server took after the removal",
       [&] { synced("/a.txt", "alpha", 20); },
       "/a.txt",
       {{"/a.txt", "alpha"}},
       {"/a.txt"},
       {},
       false,
       NOTIFY_NONE,
       10},
      {"directory holding files the server took after the removal",
       [&] {
         // Rows 20 and 21 are newer than removal 10, so later.txt and copy.txt stay, sub with
         // them, and all are queued; old.txt at 3 is deleted, and every row under /d goes.
         synced_dir("/d", 2);
         synced("/d/old.txt", "o", 3);
         synced("/d/later.txt", "l", 20);
         synced_dir("/d/sub", 4);
         synced("/d/sub/copy.txt", "c", 21);
       },
       "/d",
       {{"/d", "<dir>"}, {"/d/later.txt", "l"}, {"/d/sub", "<dir>"}, {"/d/sub/copy.txt", "c"}},
       {},
       {"dir /d", "dir /d/sub", "file /d/later.txt", "file /d/sub/copy.txt"},
       false,
       NOTIFY_SERVER_REMOVE,
       10},
  };
  // Reset before each case, so the cases share no files, rows or context events.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    c.seed();
    // A failed ASSERT inside seed only returns from the lambda, so the case stops here rather than
    // running on a half-seeded tree.
    ASSERT_FALSE(HasFatalFailure());
    if (c.local_event_waits) {
      Event newer;
      newer.m_type = Event::EV_MODIFY;
      newer.m_path = FromUTF8(c.path);
      worker_->context()->PushEvent(newer);
    }
    NotifyEventType notify = NOTIFY_NONE;
    EXPECT_EQ(Run(c.path, &notify, c.removal_id), 0);
    EXPECT_EQ(tree_.Tree(), c.tree);
    EXPECT_EQ(SyncedTree::Rows(), c.rows);
    // A row goes with its signature file.
    std::vector<std::string> signs;
    // Exactly the remaining rows' signature files may exist, so each removed row must have taken
    // its signature file along.
    for (const std::string& r : c.rows) {
      signs.push_back(SyncedTree::SignName(r));
    }
    EXPECT_EQ(tree_.Signatures(), signs);
    // Queued also empties the queue, so nothing carries over into the next case.
    EXPECT_EQ(Queued(), c.queued);
    EXPECT_EQ(notify, c.notify);
  }
}

// A failure leaves every record of what is still there, so that the retry
// judges it again and finishes the removal; nothing is deleted that was not
// confirmed right before its deletion.
TEST_F(RemoveLocalTest, AFailureKeepsTheRecordsOfWhatIsLeftAndTheRetryFinishes) {
  // Each case injects one fault or a stop and expects rc, then lifts the fault and runs the same
  // removal again to completion.
  struct Case {
    const char* label;
    std::string path;
    std::function<void()> fault;
    int rc;
  } cases[] = {
      {"the object cannot be examined", "/a.txt", [] { FSSetFault(FS_CALL_STAT, 1, EIO); },
       ERR_SYS},
      {"the file cannot be confirmed right before its deletion", "/a.txt",
       [] { FSSetFault(FS_CALL_STAT, 2, EIO); }, ERR_INT},
      {"the file cannot be deleted", "/a.txt", [] { FSSetFault(FS_CALL_UNLINK, 1, EIO); }, ERR_SYS},
      {"the second file of a directory cannot be deleted", "/d",
       [] { FSSetFault(FS_CALL_UNLINK, 2, EIO); }, ERR_SYS},
      {"the worker is stopped", "/d", [this] { worker_->RequestStop(); }, ERR_INT},
  };
  // Without signature files, whose removal would count among the unlinks.
  tree_.SetSignDir("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ASSERT_TRUE(tree_.Put("/a.txt", "alpha"));
    ASSERT_TRUE(tree_.Dir("/d"));
    ASSERT_TRUE(tree_.Put("/d/x.txt", "x"));
    ASSERT_TRUE(tree_.Put("/d/y.txt", "y"));
    // All four objects are recorded at 5, below the removal's 100, so without a fault everything
    // would be deleted.
    for (const char* p : {"/a.txt", "/d", "/d/x.txt", "/d/y.txt"}) {
      ASSERT_EQ(tree_.Record(p, 5), 0);
    }
    // Set only after seeding, so the fault's count of stat or unlink calls starts with the
    // removal's own.
    c.fault();
    // A failed confirmation gives ERR_INT, not ERR_SYS: the file counts as changed while it was
    // being checked.
    EXPECT_EQ(Run(c.path), c.rc);
    // Lifted before inspecting, so the checks and the retry run without it.
    FSSetFault(FS_CALL_ANY, 0, 0);
    const Tree left = tree_.Tree();
    const Paths rows = SyncedTree::Rows();
    // The removed path itself is still there after every failure; for the second unlink this is
    // /d, with one file left inside.
    EXPECT_EQ(left.count(c.path), 1u);
    // Whatever is left still has its row, so the retry judges it against that record instead of
    // moving it aside as never synchronised.
    for (const auto& e : left) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), e.first), rows.end()) << e.first;
    }
    // A failed removal queues no survivors.
    EXPECT_EQ(Queued(), Paths{});

    // Returns the worker to running after the stop case before the retry.
    worker_->Init();
    worker_->SetState(Task::RUN);
    // Without the fault, the retry finishes: the path and its row are both gone.
    EXPECT_EQ(Run(c.path), 0);
    EXPECT_EQ(tree_.Tree().count(c.path), 0u);
    const Paths after = SyncedTree::Rows();
    EXPECT_EQ(std::find(after.begin(), after.end(), c.path), after.end());
  }
}

}  // namespace
