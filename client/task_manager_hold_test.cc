// The task manager's holds: removals waiting for the user, and
// synchronisation waiting for the watched folder.
#include <gtest/gtest.h>

#include "client/task_manager.h"
#include "client/task_manager_test_util.h"

namespace {

Event Removal(const std::wstring& path) {
  Event e;
  e.m_type = Event::EV_REMOVE;
  e.m_path = path;
  return e;
}

TEST(TaskManagerHoldTest, HeldRemovalsWaitUntilReleasedAndAStopDropsThem) {
  FakeTaskFactory factory;
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(1, 40, services);
  tm.HoldRemovals({Removal(L"/a"), Removal(L"/b")});
  EXPECT_EQ(tm.HeldRemovalCount(), 2);
  EXPECT_EQ(tm.GetSnapshot().local_queued, 0);
  EXPECT_EQ(tm.GetStatus(), TaskManager::IDLE);
  // A later rescan's view replaces the earlier one.
  tm.HoldRemovals({Removal(L"/a"), Removal(L"/b"), Removal(L"/c")});
  EXPECT_EQ(tm.ReleaseHeldRemovals(), 3);
  EXPECT_EQ(tm.GetSnapshot().local_queued, 3);
  EXPECT_EQ(tm.HeldRemovalCount(), 0);
  EXPECT_EQ(tm.ReleaseHeldRemovals(), 0);

  tm.HoldRemovals({Removal(L"/d")});
  tm.Stop();
  EXPECT_EQ(tm.HeldRemovalCount(), 0);
}

TEST(TaskManagerHoldTest, NoEventIsHandedOutWhileSyncIsHeld) {
  FakeTaskFactory factory;
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(1, 40, services);
  tm.HoldSync(true);
  tm.PushLocalEvent(Removal(L"/a"));
  Event l;
  Event s;
  EXPECT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(0)), 0);
  EXPECT_EQ(tm.GetSnapshot().local_queued, 1);
  // Resume is the user's; the folder's hold stays.
  tm.Resume();
  EXPECT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(0)), 0);
  tm.HoldSync(false);
  EXPECT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(0)), 1);
  EXPECT_EQ(l.m_path, L"/a");
}

// The start-up rescan is queued before the expander runs, so its first
// look finds it; it compares with the server only when asked to.
TEST(TaskManagerHoldTest, StartQueuesTheRescanItIsAskedFor) {
  for (bool with_server : {true, false}) {
    FakeTaskFactory factory;
    TaskManagerServices services;
    services.tasks = &factory;
    TaskManager tm(1, 40, services);
    tm.Start(with_server);
    Event e;
    ASSERT_EQ(tm.GetExpandEvent(&e), 1);
    EXPECT_TRUE(e.isRescan());
    EXPECT_EQ(e.isMerge(), with_server);
    tm.Stop();
  }
}

}  // namespace
