// The worker's loop on its own thread, driven through scripted operations:
// what it carries out, concludes, retries, sets aside and when.
#include "client/worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/black_list2.h"
#include "client/clock_test_util.h"
#include "client/excep_list.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/worker_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

using Step = ScriptedOps::Step;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

Step Result(int rc, NotifyEventType notify = NOTIFY_NONE) {
  Step s;
  s.rc = rc;
  s.notify = notify;
  return s;
}

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile(dir_.Sub("client.conf"), "server = 127.0.0.1\nsession = s\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    WriteTextFile(dir_.Sub("filter"),
                  "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n");
    ASSERT_EQ(black_list_.Load(FromUTF8(dir_.Sub("filter"))), 0) << black_list_.LoadError();
    ASSERT_TRUE(StartFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"), "worker_debug = 7\n"));
  }
  void TearDown() override {
    tm_.reset();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  // A task manager with one worker on `clock`, the operations following
  // `steps`, failures recorded in `store` (nullptr: in memory, excep_);
  // nothing started.
  void Make(std::vector<Step> steps, Clock* clock = nullptr, ExcepListStore* store = nullptr) {
    tm_.reset();
    clock = clock != nullptr ? clock : &clock_;
    ops_.reset(new ScriptedOps(std::move(steps)));
    status_.reset(new FakeFileStatusStore);
    notifier_.reset(new FakeNotifier);
    excep_.reset(new MemoryExcepList);
    WorkerEnv env;
    env.info = info_.get();
    env.clock = clock;
    env.ops = ops_.get();
    env.black_list = &black_list_;
    factory_.reset(new WorkerOnlyFactory(env));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.file_status = status_.get();
    services.notifier = notifier_.get();
    services.excep_list = store != nullptr ? store : excep_.get();
    services.watched_folder = L"/w";
    tm_.reset(new TaskManager(1, 40, services, clock));
  }
  void Push(const Event& e) {
    if (e.isServerEvent()) {
      tm_->PushServerEvent(e);
    } else {
      tm_->PushLocalEvent(e);
    }
  }
  // Nothing queued, held or set aside, and at least `calls` attempts made.
  bool AllDone(int calls) {
    TaskManager::Snapshot s = tm_->GetSnapshot();
    return ops_->CallCount() >= calls && s.local_queued + s.server_queued + s.registered == 0 &&
           s.parked == 0;
  }
  bool SetAside(int calls) {
    TaskManager::Snapshot s = tm_->GetSnapshot();
    return ops_->CallCount() >= calls && s.parked == 1 && s.registered == 0;
  }
  std::vector<int> ErrorsShown() {
    std::vector<int> out;
    for (int c : notifier_->Codes()) {
      if (c <= 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  // The last record written for the path's status (after the syncing one).
  FakeFileStatusStore::Call LastStatus() {
    return status_->calls.empty() ? FakeFileStatusStore::Call{} : status_->calls.back();
  }
  std::string Log() { return ReadFileLog(dir_.Sub("t.log"), dir_.Sub("dbg")); }
  // The exception list on disk, in the test's folder: the daemon's own.
  ExcepList* FileList() {
    if (!file_list_) {
      file_list_.reset(new ExcepList(FromUTF8(ListFile())));
    }
    return file_list_.get();
  }
  std::string ListFile() const { return dir_.Sub("excep.list"); }
  void ExpectCountsConsistent() {
    TaskManager::Snapshot s = tm_->GetSnapshot();
    EXPECT_EQ(s.pending, s.server_queued_counted + s.registered_counted);
  }

  TestDir dir_;
  std::unique_ptr<SFSysInfo> info_;
  BlackList2 black_list_;
  FakeClock clock_;
  std::unique_ptr<ScriptedOps> ops_;
  std::unique_ptr<FakeFileStatusStore> status_;
  std::unique_ptr<FakeNotifier> notifier_;
  std::unique_ptr<MemoryExcepList> excep_;
  std::unique_ptr<ExcepList> file_list_;  // outlives tm_, which may use it
  std::unique_ptr<WorkerOnlyFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
};

// The dispatch table, and what concluding each event tells the user and
// leaves in the file status store; a filtered file is concluded as
// unsupported without a word to the user.
TEST_F(WorkerLoopTest, CarriesEventsOutByOriginAndTypeAndConcludesThem) {
  // What the upload does with the filter before anything else.
  Step filtered_upload;
  filtered_upload.during = [](WorkerAttempt& a) {
    const std::string full = ToUTF8(a.worker->GetFullPath(a.event->m_path));
    if (a.worker->TestFile(a.event->m_path, a.event->m_size, full.size()) != 0) {
      a.notify = NOTIFY_FILTERED;
    }
  };
  struct Case {
    const char* label;
    Event event;
    Step step;
    const char* op;
    Event::Type shown;  // EV_EMPTY: nothing shown
    std::wstring status_op;
    int status;
  } cases[] = {
      {"local change", LocalEv(L"/f"), Result(0, NOTIFY_CLIENT_MODIFY), "UploadLocal",
       Event::EV_MODIFY, L"set", FSTAT_SYNCED},
      {"local removal", LocalEv(L"/f", 0, Event::EV_REMOVE), Result(0, NOTIFY_CLIENT_REMOVE),
       "RemoveRemote", Event::EV_REMOVE, L"rm", -1},
      {"server change", ServerEv(L"/f", 7, Event::EV_CREATE), Result(0, NOTIFY_SERVER_MODIFY),
       "DownloadRemote", Event::EV_MODIFY, L"set", FSTAT_SYNCED},
      {"server removal", ServerEv(L"/f", 7, Event::EV_REMOVE), Result(0, NOTIFY_SERVER_REMOVE),
       "RemoveLocal", Event::EV_REMOVE, L"rm", -1},
      {"filtered file", LocalEv(L"/junk.tmp", 5, Event::EV_CREATE), filtered_upload, "UploadLocal",
       Event::EV_EMPTY, L"set", FSTAT_UNSUPPORT},
      {"file the filter lets through", LocalEv(L"/ok.txt", 5, Event::EV_CREATE), filtered_upload,
       "UploadLocal", Event::EV_EMPTY, L"set", FSTAT_SYNCED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Make({c.step});
    Push(c.event);
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return AllDone(1); }));
    tm_->Stop();
    ASSERT_EQ(ops_->Calls().size(), 1u);
    EXPECT_EQ(ops_->Calls()[0].op, c.op);
    EXPECT_EQ(ops_->Calls()[0].event.m_path, c.event.m_path);
    if (c.shown == Event::EV_EMPTY) {
      EXPECT_TRUE(notifier_->files.empty());
    } else {
      ASSERT_EQ(notifier_->files.size(), 1u);
      EXPECT_EQ(notifier_->files[0].m_type, c.shown);
      EXPECT_EQ(notifier_->files[0].m_path, c.event.m_path);
    }
    EXPECT_EQ(LastStatus().op, c.status_op);
    EXPECT_EQ(LastStatus().path, L"/w" + c.event.m_path);
    if (c.status_op == L"set") {
      EXPECT_EQ(LastStatus().status, c.status);
    }
    EXPECT_EQ(tm_->GetPendingServerEvent(), 0);
    EXPECT_EQ(excep_->Adds(), 0);
  }
}

TEST_F(WorkerLoopTest, RetriesAfterTheTablesWaitUntilDone) {
  Make({Result(ERR_SYS), Result(ERR_IO), Result(ERR_AUTH), Result(0, NOTIFY_CLIENT_MODIFY)});
  tm_->PushLocalEvent(LocalEv(L"/a"));
  tm_->Start();
  ASSERT_TRUE(WaitUntil([&] { return AllDone(4); }));
  tm_->Stop();
  EXPECT_EQ(ops_->CallCount(), 4);
  std::vector<int> waits;
  for (const auto& w : clock_.waits) {
    waits.push_back(w.seconds);
  }
  EXPECT_EQ(waits, (std::vector<int>{Worker::kRetrySec, Worker::kRetrySec, Worker::kLongRetrySec}));
  EXPECT_EQ(LastStatus().status, FSTAT_SYNCED);
  EXPECT_EQ(excep_->Adds(), 0);
  EXPECT_EQ(ErrorsShown(), (std::vector<int>{ERR_AUTH, ERR_OK}));
}

// A server event that keeps failing is set aside after five attempts: the
// failure is recorded, the puller may store its sync id again (nothing
// pending), the user is told once, and the event is tried again only when
// its delay has passed.
TEST_F(WorkerLoopTest, GivesUpAfterFiveAttemptsAndTriesAgainOnlyAfterTheDelay) {
  Make({Result(ERR_SERVER), Result(ERR_SERVER), Result(ERR_SERVER), Result(ERR_SERVER),
        Result(ERR_SERVER), Result(0, NOTIFY_SERVER_MODIFY)});
  tm_->PushServerEvent(ServerEv(L"/s", 7));
  tm_->Start();
  ASSERT_TRUE(WaitUntil([&] { return SetAside(Worker::kMaxAttempts); }));
  TaskManager::Snapshot snap = tm_->GetSnapshot();
  EXPECT_EQ(snap.pending, 0);
  EXPECT_EQ(snap.server_queued, 0);
  EXPECT_TRUE(excep_->Has(L"/s"));
  EXPECT_EQ(snap.next_retry - clock_.Now(), TaskManager::kFirstSetAsideDelaySec);
  EXPECT_EQ(ErrorsShown(), (std::vector<int>{ERR_SERVER}));

  // A second short of the delay: nothing happens, however often the worker
  // looks.
  clock_.Advance((snap.next_retry - clock_.Now() - 1) * 1000LL);
  for (int i = 0; i < 5; ++i) {
    tm_->WakeWorkers();
    std::this_thread::sleep_for(milliseconds(40));
  }
  EXPECT_EQ(ops_->CallCount(), Worker::kMaxAttempts);
  EXPECT_EQ(tm_->GetSnapshot().parked, 1);

  clock_.Advance(1000);
  tm_->WakeWorkers();
  ASSERT_TRUE(WaitUntil([&] { return AllDone(Worker::kMaxAttempts + 1); }));
  tm_->Stop();
  const std::vector<ScriptedOps::Call> calls = ops_->Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(Worker::kMaxAttempts + 1));
  EXPECT_TRUE(calls.back().event.isExcep());
  EXPECT_FALSE(excep_->Has(L"/s")) << "a success clears the record";
  EXPECT_EQ(excep_->Adds(), 1);
  // Shown once; the success clears it.
  EXPECT_EQ(ErrorsShown(), (std::vector<int>{ERR_SERVER, ERR_OK}));
  EXPECT_EQ(LastStatus().status, FSTAT_SYNCED);
  ExpectCountsConsistent();
  const std::string log = Log();
  EXPECT_NE(log.find("[WARNING] worker-v4("), std::string::npos);
  EXPECT_NE(log.find("set '/s' aside after 5 attempt(s): Server error; next try in 30 s"),
            std::string::npos)
      << log;
}

// The life of a failed event with the list on disk. While the daemon runs:
// set aside, its line is in the file, it waits out its delay (which doubles
// when it fails again; the line stays as it is), is retried, and its
// success erases the line. Across a restart: the line left by a shutdown
// is taken up at once, without a delay, and its success erases it.
TEST_F(WorkerLoopTest, SetAsideEventKeepsItsLineInTheFileUntilItSucceeds) {
  Make({Result(ERR_QUOTA), Result(ERR_QUOTA), Result(0, NOTIFY_SERVER_MODIFY), Result(ERR_QUOTA)},
       nullptr, FileList());
  tm_->PushServerEvent(ServerEv(L"/s", 7));
  tm_->Start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitUntil([&] { return SetAside(round + 1); }));
    EXPECT_EQ(ReadTextFile(ListFile()), "3 34 7 /s\n");
    const TaskManager::Snapshot snap = tm_->GetSnapshot();
    EXPECT_EQ(snap.pending, 0);
    EXPECT_EQ(snap.next_retry - clock_.Now(), TaskManager::SetAsideDelaySec(round));
    clock_.Advance((snap.next_retry - clock_.Now()) * 1000LL);
    tm_->WakeWorkers();
  }
  ASSERT_TRUE(WaitUntil([&] { return AllDone(3); }));
  EXPECT_EQ(ReadTextFile(ListFile()), "") << "the success erased the line";
  EXPECT_EQ(LastStatus().status, FSTAT_SYNCED);

  // A local event set aside just before a shutdown.
  tm_->PushLocalEvent(LocalEv(L"/l"));
  ASSERT_TRUE(WaitUntil([&] { return SetAside(4); }));
  tm_->Stop();
  EXPECT_EQ(ReadTextFile(ListFile()), "3 32 0 /l\n");

  // The next run, on the same clock: no delay is waited out.
  Make({Result(0, NOTIFY_CLIENT_MODIFY)}, nullptr, FileList());
  tm_->Start();
  ASSERT_TRUE(WaitUntil([&] { return AllDone(1); }));
  tm_->Stop();
  ASSERT_EQ(ops_->CallCount(), 1);
  EXPECT_EQ(ops_->Calls()[0].op, "UploadLocal");
  EXPECT_EQ(ops_->Calls()[0].event.m_path, L"/l");
  EXPECT_TRUE(ops_->Calls()[0].event.isExcep());
  EXPECT_EQ(ReadTextFile(ListFile()), "");
}

// A removal that replaces a set-aside change inherits its failure; when it
// fails too, the file must name the removal, or a restart replays the
// change and the removal never reaches the server.
TEST_F(WorkerLoopTest, SetAsideRecordNamesTheNewestEventOfThePath) {
  Make({Result(ERR_QUOTA), Result(ERR_QUOTA)}, nullptr, FileList());
  tm_->Start();
  tm_->PushLocalEvent(LocalEv(L"/p"));
  ASSERT_TRUE(WaitUntil([&] { return SetAside(1); }));
  EXPECT_EQ(ReadTextFile(ListFile()), "3 32 0 /p\n");
  tm_->PushLocalEvent(LocalEv(L"/p", 0, Event::EV_REMOVE));
  ASSERT_TRUE(WaitUntil([&] { return SetAside(2); }));
  tm_->Stop();
  ASSERT_EQ(ops_->CallCount(), 2);
  EXPECT_EQ(ops_->Calls()[1].op, "RemoveRemote");
  EXPECT_EQ(ReadTextFile(ListFile()), "2 32 0 /p\n");
}

// A failed event that the conflict check drops in favour of the other
// side's event is finished, and so is its line: a restart would otherwise
// replay it over the outcome (a replayed server removal would delete the
// file that was just uploaded).
TEST_F(WorkerLoopTest, FailedEventDroppedByTheConflictCheckLeavesTheFile) {
  const struct {
    const char* label;
    std::string line;  // the failure recorded by an earlier run
    Event newer;       // the other side's event, waiting at start-up
    const char* op;
  } cases[] = {
      {"a failed local change loses to a server change", "3 32 0 /p\n", ServerEv(L"/p", 3),
       "DownloadRemote"},
      {"a failed server removal gives way to a local change", "2 34 3 /p\n", LocalEv(L"/p"),
       "UploadLocal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(WriteTextFile(ListFile(), c.line));
    Make({Result(0)}, nullptr, FileList());
    Push(c.newer);
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return AllDone(1); }));
    tm_->Stop();
    ASSERT_EQ(ops_->CallCount(), 1);
    EXPECT_EQ(ops_->Calls()[0].op, c.op);
    EXPECT_EQ(ReadTextFile(ListFile()), "");
    EXPECT_EQ(tm_->GetPendingServerEvent(), 0);
  }
}

// Codes the table does not expect or marks hopeless set the event aside
// after one attempt; the user sees the code (a code without a text of its
// own as a system error).
TEST_F(WorkerLoopTest, HopelessResultsSetTheEventAsideAtOnce) {
  const struct {
    int rc;
    int shown;
  } cases[] = {
      {ERR_QUOTA, ERR_QUOTA},
      {ERR_NOENT, ERR_NOENT},
      {ERR_DODORUZAVE_MISS, ERR_DODORUZAVE_MISS},
      {7, ERR_SYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    Make({Result(c.rc)});
    const size_t waits = clock_.waits.size();
    tm_->PushLocalEvent(LocalEv(L"/h"));
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return SetAside(1); }));
    EXPECT_EQ(ops_->CallCount(), 1);
    EXPECT_TRUE(excep_->Has(L"/h"));
    tm_->Stop();
    EXPECT_EQ(clock_.waits.size(), waits) << "no retry wait";
    EXPECT_EQ(ErrorsShown(), (std::vector<int>{c.shown}));
  }
}

// A newer event for the path, arriving while the worker carries the current
// one out, replaces it: the path is concluded once, with the newer event.
TEST_F(WorkerLoopTest, NewerEventInTheContextReplacesTheCurrentOne) {
  const struct {
    const char* label;
    int first_rc;  // the upload notices the change (ERR_INT), or finishes
    size_t shown;
  } cases[] = {
      {"noticed during the upload", ERR_INT, 1},
      {"arriving as the upload finishes", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Step first = Result(c.first_rc, NOTIFY_CLIENT_MODIFY);
    first.during = [this](WorkerAttempt&) { tm_->PushLocalEvent(LocalEv(L"/a", 2)); };
    Make({first, Result(0, NOTIFY_CLIENT_MODIFY)});
    tm_->PushLocalEvent(LocalEv(L"/a", 1));
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return AllDone(2); }));
    tm_->Stop();
    const std::vector<ScriptedOps::Call> calls = ops_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event.m_size, 1u);
    EXPECT_EQ(calls[1].event.m_size, 2u);
    EXPECT_EQ(std::count_if(status_->calls.begin(), status_->calls.end(),
                            [](const FakeFileStatusStore::Call& s) {
                              return s.op == L"set" && s.status == FSTAT_SYNCED;
                            }),
              1);
    EXPECT_EQ(notifier_->files.size(), c.shown);
  }
}

// A local change and a server change of one path are weighed against each
// other before anything is carried out.
TEST_F(WorkerLoopTest, PairGoesThroughTheConflictChecker) {
  const struct {
    const char* label;
    Event server;
    const char* op;
    bool server_given_up;
  } cases[] = {
      {"server removal against a local change: the local file is pushed",
       ServerEv(L"/p", 3, Event::EV_REMOVE), "UploadLocal", true},
      {"both changed the file: the server's version is applied",
       ServerEv(L"/p", 3, Event::EV_MODIFY), "DownloadRemote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Make({Result(0)});
    const size_t log_from = Log().size();
    tm_->PushServerEvent(c.server);
    tm_->PushLocalEvent(LocalEv(L"/p"));
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return AllDone(1); }));
    tm_->Stop();
    ASSERT_EQ(ops_->CallCount(), 1);
    EXPECT_EQ(ops_->Calls()[0].op, c.op);
    EXPECT_EQ(tm_->GetPendingServerEvent(), 0);
    const std::string log = Log().substr(log_from);
    EXPECT_NE(log.find("): checking conflict: e1: "), std::string::npos);
    EXPECT_EQ(log.find("): decreasing pending event count\n") != std::string::npos,
              c.server_given_up);
  }
}

// An idle worker sleeps until work arrives and takes it up at once, not at
// its next look a second later.
TEST_F(WorkerLoopTest, PushedEventIsTakenUpAtOnce) {
  Make({Result(0)});
  tm_->Start();
  for (int i = 0; i < 3; ++i) {
    // Long enough for the worker to be asleep again.
    std::this_thread::sleep_for(milliseconds(300));
    const auto pushed = steady_clock::now();
    tm_->PushLocalEvent(LocalEv(L"/n" + std::to_wstring(i)));
    ASSERT_TRUE(WaitUntil([&] { return AllDone(i + 1); }));
    const long long took_ms =
        std::chrono::duration_cast<milliseconds>(ops_->Calls()[i].at - pushed).count();
    EXPECT_LT(took_ms, 250);
  }
  tm_->Stop();
}

// Whatever a worker is doing, a stop ends it within a few seconds: a
// transfer blocked on the network sees the abort flag, and the waits
// between attempts look at the state.
TEST_F(WorkerLoopTest, StopIsPromptWhileATransferBlocksOrAnAttemptWaits) {
  Step blocked = Result(ERR_INT);
  blocked.during = [](WorkerAttempt& a) {
    // A channel read gives up when the flag is set; bounded all the same.
    for (int i = 0; i < 4000 && !a.worker->Aborted(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  };
  const struct {
    const char* label;
    Step step;
  } cases[] = {
      {"blocked in a transfer", blocked},
      {"waiting 120 s", Result(ERR_AUTH)},
      {"waiting 3 s", Result(ERR_SERVER)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Make({c.step}, Clock::System());
    tm_->PushLocalEvent(LocalEv(L"/big"));
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] { return ops_->CallCount() == 1; }));
    std::this_thread::sleep_for(milliseconds(200));
    const auto t0 = steady_clock::now();
    tm_->Stop();
    const long long took_ms =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_LT(took_ms, 5000);
    EXPECT_EQ(ops_->CallCount(), 1);
  }
}

// Deltas that will not apply are not the end of the event: after the third
// the download is asked for the whole content, and the event is done.
TEST_F(WorkerLoopTest, DeltaThatWillNotApplyAsksForTheWholeContent) {
  Step bad_delta = Result(ERR_SYS);
  bad_delta.patch_failed = true;
  Make({bad_delta, bad_delta, bad_delta, Result(0, NOTIFY_SERVER_MODIFY)});
  tm_->PushServerEvent(ServerEv(L"/d", 9));
  tm_->Start();
  ASSERT_TRUE(WaitUntil([&] { return AllDone(4); }));
  tm_->Stop();
  std::vector<bool> whole;
  for (const auto& call : ops_->Calls()) {
    whole.push_back(call.whole_content);
  }
  EXPECT_EQ(whole, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(excep_->Adds(), 0);
  EXPECT_EQ(LastStatus().status, FSTAT_SYNCED);
  EXPECT_EQ(tm_->GetPendingServerEvent(), 0);
}

}  // namespace
