#include "client/worker_upload_settle.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/black_list2.h"
#include "client/clock_test_util.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/worker_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/mutex.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"

namespace {

Event Local(const std::wstring& path, Event::Type type = Event::EV_MODIFY) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  return e;
}

Event Server(const std::wstring& path) {
  Event e = Local(path, Event::EV_CREATE);
  e.setServerEvent();
  return e;
}

// Each upload that found its file changing waits longer before the next,
// up to the cap; anything else starts over.
TEST(UploadSettleTest, DelayGrowsForOnePathAndStartsOver) {
  const struct {
    Event e;
    int code;
    int want_ms;
  } steps[] = {
      {Local(L"/a"), ERR_INT, 500},
      {Local(L"/a"), ERR_INT, 1000},
      {Local(L"/a"), ERR_INT, 2000},
      {Local(L"/a"), ERR_INT, 4000},
      {Local(L"/a"), ERR_INT, 4000},
      {Local(L"/a"), 0, 0},
      {Local(L"/a"), ERR_INT, 500},
      {Local(L"/b"), ERR_INT, 500},
      {Local(L"/b"), ERR_SYS, 0},
      {Local(L"/b"), ERR_INT, 500},
      {Server(L"/b"), ERR_INT, 0},
      {Local(L"/b", Event::EV_REMOVE), ERR_INT, 0},
      {Local(L"/b", Event::EV_CREATE), ERR_INT, 500},
  };
  UploadSettle settle;
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(settle.After(s.e, s.code), s.want_ms) << "step " << i;
    ++i;
  }
}

// A clock that never sleeps and keeps what it was asked to sleep.
class SleepLog : public FakeClock {
 public:
  void SleepMs(int ms) override {
    {
      MutexLock hold(&m_mutex);
      m_slept_ms += ms;
    }
    FakeClock::SleepMs(ms);
  }
  int slept_ms() {
    MutexLock hold(&m_mutex);
    return m_slept_ms;
  }

 private:
  Mutex m_mutex;
  int m_slept_ms GUARDED_BY(m_mutex) = 0;
};

class UploadSettleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile(dir_.Sub("client.conf"), "server = 127.0.0.1\nsession = s\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    WriteTextFile(dir_.Sub("filter"), "[Version]\nmajor = 1\nminor = 0\n");
    ASSERT_EQ(black_list_.Load(FromUTF8(dir_.Sub("filter"))), 0) << black_list_.LoadError();
  }
  void TearDown() override { tm_.reset(); }

  // One worker whose operations follow `steps`; each call notes how long
  // the worker had slept before it.
  void Run(const Event& e, std::vector<ScriptedOps::Step> steps, int calls) {
    for (ScriptedOps::Step& s : steps) {
      s.during = [this](WorkerAttempt&) { slept_before_.push_back(clock_->slept_ms()); };
    }
    tm_.reset();
    clock_.reset(new SleepLog);
    ops_.reset(new ScriptedOps(std::move(steps)));
    WorkerEnv env;
    env.info = info_.get();
    env.clock = clock_.get();
    env.ops = ops_.get();
    env.black_list = &black_list_;
    factory_.reset(new WorkerOnlyFactory(env));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.file_status = &status_;
    services.notifier = &notifier_;
    services.excep_list = &excep_;
    services.watched_folder = L"/w";
    tm_.reset(new TaskManager(1, 40, services, clock_.get()));
    if (e.isServerEvent()) {
      tm_->PushServerEvent(e);
    } else {
      tm_->PushLocalEvent(e);
    }
    tm_->Start();
    ASSERT_TRUE(WaitUntil([&] {
      TaskManager::Snapshot s = tm_->GetSnapshot();
      return ops_->CallCount() >= calls && s.local_queued + s.server_queued + s.registered == 0;
    }));
    tm_->Stop();
  }

  TestDir dir_;
  std::unique_ptr<SFSysInfo> info_;
  BlackList2 black_list_;
  std::unique_ptr<SleepLog> clock_;
  FakeFileStatusStore status_;
  FakeNotifier notifier_;
  MemoryExcepList excep_;
  std::unique_ptr<ScriptedOps> ops_;
  std::unique_ptr<WorkerOnlyFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
  std::vector<int> slept_before_;  // the worker's thread, then read after the stop
};

// A file that keeps changing while its upload is prepared is prepared again
// only after a growing pause, and sent at the first attempt that finds it
// still; a download interrupted the same way is taken up again at once.
TEST_F(UploadSettleLoopTest, ChangingFileWaitsLongerBeforeEachNewAttempt) {
  const struct {
    const char* label;
    Event e;
    std::vector<int> slept_before;  // total sleep before each call
  } cases[] = {
      {"upload", Local(L"/grows"), {0, 500, 1500, 3500, 7500}},
      {"download", Server(L"/grows"), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    slept_before_.clear();
    ScriptedOps::Step changed;
    changed.rc = ERR_INT;
    ScriptedOps::Step sent;
    Run(c.e, {changed, changed, changed, changed, sent}, 5);
    EXPECT_EQ(ops_->CallCount(), 5);
    EXPECT_EQ(slept_before_, c.slept_before);
    EXPECT_EQ(clock_->slept_ms(), c.slept_before.back()) << "no pause after it was sent";
    EXPECT_EQ(excep_.Adds(), 0);
  }
}

}  // namespace
