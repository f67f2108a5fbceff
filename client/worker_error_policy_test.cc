#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/worker.h"
#include "client/worker_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

class WorkerErrorPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile(conf_, "server = 127.0.0.1\nsession = s\n");
    chmod(conf_.c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(conf_), dir_.wpath()));
    env_.info = info_.get();
    env_.clock = &clock_;
    env_.ops = &ops_;
    TaskManagerServices services;
    services.notifier = &notifier_;
    tm_.reset(new TaskManager(0, 40, services, &clock_));
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.wpath() + L"/t.log",
                                 dir_.wpath() + L"/none", 20),
              0);
  }
  void TearDown() override {
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }
  std::unique_ptr<Worker> NewWorker() {
    return std::unique_ptr<Worker>(new Worker4(tm_.get(), nullptr, env_));
  }

  TestDir dir_;
  std::string conf_ = dir_.Sub("client.conf");
  std::unique_ptr<SFSysInfo> info_;
  FakeClock clock_;
  FakeNotifier notifier_;
  ScriptedOps ops_;
  WorkerEnv env_;
  std::unique_ptr<TaskManager> tm_;
};

// Every code of the table and beyond it: the action of a first attempt,
// whether the user is shown the code at once, and at which attempt an event
// that keeps failing with it is set aside (0: never; it waits instead).
TEST_F(WorkerErrorPolicyTest, TableGivesActionWhatTheUserSeesAndWhenAnEventIsSetAside) {
  struct Case {
    int code;
    int action;
    bool shown;
    int set_aside_at;
  };
  const Case cases[] = {
      {ERR_OK, Worker::ACTION_DONE, false, 0},  // nothing to clear yet
      {ERR_INT, Worker::ACTION_ABORT, false, Worker::kMaxAttempts},
      {ERR_IO, Worker::ACTION_RETRY, false, 0},  // the first of a run is only timed
      {ERR_SYS, Worker::ACTION_RETRY, false, 4},
      {ERR_INVAL, -1, false, 1},
      {ERR_PROTO, -1, false, 1},
      {ERR_AUTH, Worker::ACTION_RETRY_LONG_WAIT, true, 0},
      {ERR_SERVER, Worker::ACTION_RETRY, false, Worker::kMaxAttempts},
      {ERR_CONFLICT, -1, false, 1},
      {ERR_TIMEOUT, Worker::ACTION_RETRY, false, 0},
      {ERR_VERSION, Worker::ACTION_RETRY_LONG_WAIT, true, 0},
      {ERR_NOENT, -1, false, 1},
      {ERR_USER, -1, false, 1},
      {ERR_PASSWORD, -1, false, 1},
      {ERR_BVMDISABLE, Worker::ACTION_RETRY_LONG_WAIT, true, 0},
      {ERR_QUOTA, Worker::ACTION_ABORT_EXCEPTION, true, 1},
      {ERR_DISKFULL, Worker::ACTION_ABORT_EXCEPTION, true, 1},
      {ERR_DODORUZAVE_MISS, -1, false, 1},
      {-100, -1, false, 1},
      {1, -1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::unique_ptr<Worker> w = NewWorker();
    // Something else is on display, so a report of `code` is always seen.
    tm_->ReportError(99);
    EXPECT_EQ(w->HandleError(c.code), c.action);
    EXPECT_EQ(tm_->GetLastError() == c.code, c.shown);

    w = NewWorker();
    int set_aside_at = 0;
    for (int attempt = 1; attempt <= 2 * Worker::kMaxAttempts && set_aside_at == 0; ++attempt) {
      if (Worker::GivesUp(c.code, w->HandleError(c.code), attempt)) {
        set_aside_at = attempt;
      }
    }
    EXPECT_EQ(set_aside_at, c.set_aside_at);
  }
}

TEST_F(WorkerErrorPolicyTest, SystemErrorRunEndsOnTheFourthAndAnyOtherCodeStartsItAgain) {
  std::unique_ptr<Worker> w = NewWorker();
  const std::vector<std::pair<int, int>> run = {
      {ERR_SYS, Worker::ACTION_RETRY},    {ERR_SYS, Worker::ACTION_RETRY},
      {ERR_SERVER, Worker::ACTION_RETRY},  // breaks the run
      {ERR_SYS, Worker::ACTION_RETRY},    {ERR_SYS, Worker::ACTION_RETRY},
      {ERR_SYS, Worker::ACTION_RETRY},    {ERR_SYS, Worker::ACTION_ABORT_EXCEPTION},
  };
  for (size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(w->HandleError(run[i].first), run[i].second) << "result " << i;
  }
}

// An I/O-error run (time-outs join it) is shown only once it has lasted
// 30 s; from then on it is retried after the long wait, and the worker no
// longer counts as connected.
TEST_F(WorkerErrorPolicyTest, IoErrorRunIsShownAfterThirtySeconds) {
  std::unique_ptr<Worker> w = NewWorker();
  w->SetConnectionState(ServerLink::CONNECTED);
  EXPECT_EQ(w->HandleError(ERR_IO), Worker::ACTION_RETRY);
  clock_.Advance(29000);
  EXPECT_EQ(w->HandleError(ERR_TIMEOUT), Worker::ACTION_RETRY) << "29 s: not yet";
  EXPECT_EQ(tm_->GetLastError(), 0);
  EXPECT_TRUE(w->IsConnected());
  clock_.Advance(1000);
  EXPECT_EQ(w->HandleError(ERR_IO), Worker::ACTION_RETRY_LONG_WAIT);
  EXPECT_EQ(tm_->GetLastError(), ERR_IO);
  EXPECT_FALSE(w->IsConnected());
  EXPECT_EQ(w->HandleError(ERR_TIMEOUT), Worker::ACTION_RETRY_LONG_WAIT);

  // Another code ends the run; a new run is timed from its own start.
  EXPECT_EQ(w->HandleError(ERR_AUTH), Worker::ACTION_RETRY_LONG_WAIT);
  EXPECT_EQ(w->HandleError(ERR_IO), Worker::ACTION_RETRY);
}

// Three deltas in a row that would not apply no longer conclude the event
// as done: the policy asks for the whole content, and the run keeps counting
// toward the event being set aside.
TEST_F(WorkerErrorPolicyTest, DeltaFailuresAskForTheWholeContentInsteadOfDroppingTheEvent) {
  ScriptedOps::Step failed_patch;
  failed_patch.rc = ERR_SYS;
  failed_patch.patch_failed = true;
  ops_.SetSteps({failed_patch});
  std::unique_ptr<Worker> w = NewWorker();
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = L"/a";
  e.m_syncID = 4;
  e.setServerEvent();
  std::vector<int> actions;
  for (int i = 0; i < 3; ++i) {
    actions.push_back(w->HandleError(w->ProcessEvent(e)));
  }
  EXPECT_EQ(actions, (std::vector<int>{Worker::ACTION_RETRY, Worker::ACTION_RETRY,
                                       Worker::ACTION_RETRY_WHOLE}));
  EXPECT_FALSE(Worker::GivesUp(ERR_SYS, Worker::ACTION_RETRY_WHOLE, 3));
  EXPECT_TRUE(Worker::GivesUp(ERR_SYS, Worker::ACTION_RETRY_WHOLE, Worker::kMaxAttempts));
  // A result other than ERR_SYS starts the count again.
  EXPECT_EQ(w->HandleError(ERR_SERVER), Worker::ACTION_RETRY);
  EXPECT_EQ(w->patch_err_count(), 0u);
  EXPECT_EQ(w->HandleError(w->ProcessEvent(e)), Worker::ACTION_RETRY);
  Logger::Destroy();
  Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  const std::string log = ReadTextFile(dir_.Sub("t.log"));
  EXPECT_NE(log.find("): Worker (" + std::to_string(w->GetId()) +
                     "): patch error count has reached limit, event will be dropped.\n"),
            std::string::npos)
      << log;
}

}  // namespace
