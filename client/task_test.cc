/*
 * Tests the Task lifecycle (run, pause, resume, stop, restart and stop from the destructor),
 * consecutive serial ids, the timed Wait, and TaskContext's per-side event counts. LoopTask and
 * Reporter poll their state every 5 ms and leave their loop only at STOP. A finished flag set
 * after that loop shows that Stop, or the destructor, waited for the thread. The Wait cases use a
 * second thread that changes the state 300 ms in.
 */
#include "client/task.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client/task_context.h"

namespace {

// Runs a loop that counts its starts and idles until STOP.
class LoopTask : public Task {
 public:
  LoopTask() : Task(nullptr, nullptr) {}
  // Stopping here, in the derived destructor, makes the thread end before the atomics it writes
  // are destroyed.
  ~LoopTask() override { Stop(); }
  void DoTask() override {
    starts.fetch_add(1);
    while (GetState() != STOP) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Set only after the loop sees STOP, so it reading true right after Stop means Stop waited for
    // the thread.
    finished.store(true);
  }
  std::atomic<int> starts{0};
  std::atomic<bool> finished{false};
};

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(TaskTest, LifecycleRunTwiceStopAndRestart) {
  LoopTask t;
  EXPECT_EQ(t.GetState(), Task::STOP);
  EXPECT_EQ(t.Stop(), 0);  // never run: returns at once

  ASSERT_EQ(t.Run(), 0);
  EXPECT_EQ(t.Run(), 0);
  EXPECT_EQ(t.GetState(), Task::RUN);
  t.Pause();
  EXPECT_EQ(t.GetState(), Task::PAUSE);
  EXPECT_EQ(t.Run(), 0);  // paused is not stopped: no second thread
  t.Resume();
  // Long enough for a wrongly started second thread to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_TRUE(t.finished.load());  // Stop joined the loop
  EXPECT_EQ(t.starts.load(), 1);

  // Reset so the check after the restart shows the second thread also ran to its end.
  t.finished.store(false);
  ASSERT_EQ(t.Run(), 0);
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_TRUE(t.finished.load());
  EXPECT_EQ(t.starts.load(), 2);
}

TEST(TaskTest, DestructorStopsAndJoins) {
  std::atomic<bool> finished{false};
  {
    // Reports through a flag that outlives it.
    class Reporter : public Task {
     public:
      explicit Reporter(std::atomic<bool>* done) : Task(nullptr, nullptr), m_done(done) {}
      ~Reporter() override { Stop(); }
      void DoTask() override {
        while (GetState() != STOP) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_done->store(true);
      }

     private:
      // Points at a flag outside the block, so the test can read it after the destructor has run.
      std::atomic<bool>* m_done;
    } t(&finished);
    ASSERT_EQ(t.Run(), 0);
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskTest, SerialIdsFollowConstructionOrder) {
  Task a(nullptr, nullptr);
  Task b(nullptr, nullptr);
  Task c(nullptr, nullptr);
  EXPECT_EQ(b.GetId(), a.GetId() + 1);
  EXPECT_EQ(c.GetId(), b.GetId() + 1);
}

TEST(TaskTest, WaitEndsEarlyWhenTheStateLeavesRun) {
  struct Case {
    const char* label;
    int seconds;
    Task::State at_entry;
    Task::State later;  // set after 300 ms by another thread; RUN: nothing
    int want;
    // The limits on the measured seconds: a case that changes state at 300 ms must take at least
    // 0.25 s yet end well before its 5 s wait.
    double min_s, max_s;
  } cases[] = {
      {"zero returns at once", 0, Task::RUN, Task::RUN, 0, 0, 0.5},
      {"not running at entry", 5, Task::PAUSE, Task::PAUSE, -1, 0, 0.5},
      {"paused meanwhile", 5, Task::RUN, Task::PAUSE, -1, 0.25, 4.0},
      {"stopped meanwhile", 5, Task::RUN, Task::STOP, -1, 0.25, 4.0},
      {"full wait", 1, Task::RUN, Task::RUN, 0, 0.9, 4.0},
  };
  for (const auto& c : cases) {
    Task t(nullptr, nullptr);
    t.SetState(c.at_entry);
    std::thread changer([&] {
      // Only cases that start in RUN and name another later state change anything; the others join
      // at once.
      if (c.later != Task::RUN && c.at_entry == Task::RUN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.SetState(c.later);
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Wait(c.seconds), c.want) << c.label;
    double took = SecondsSince(t0);
    changer.join();
    EXPECT_GE(took, c.min_s) << c.label;
    EXPECT_LE(took, c.max_s) << c.label;
    // Each case's task is left stopped before it goes out of scope at the end of the iteration.
    t.SetState(Task::STOP);
  }
}

TEST(TaskContextTest, CountsPerSideAndGetEventsStartsAFreshCount) {
  TaskContext ctx;
  EXPECT_TRUE(ctx.IsEmpty());
  Event server;
  server.m_type = Event::EV_MODIFY;
  server.m_path = L"/a";
  server.setServerEvent();
  Event local = server;
  // With m_mode cleared the copy counts as local, which the local count of 1 confirms.
  local.m_mode = 0;
  local.m_syncID = 5;
  ctx.PushEvent(server);
  server.m_syncID = 9;
  ctx.PushEvent(server);
  ctx.PushEvent(local);
  EXPECT_EQ(ctx.GetServerEventCount(), 2);
  EXPECT_EQ(ctx.GetLocalEventCount(), 1);
  EXPECT_EQ(ctx.GetNotify(), 1);

  Event s, l;
  // Three pushes give 2 events, one per side, and the server one is the newer push.
  EXPECT_EQ(ctx.GetEvents(&s, &l), 2);
  EXPECT_EQ(s.m_syncID, 9u);  // the latest of its side
  EXPECT_TRUE(s.isServerEvent());
  EXPECT_EQ(l.m_syncID, 5u);
  EXPECT_TRUE(ctx.IsEmpty());
  EXPECT_EQ(ctx.GetNotify(), 0);
  EXPECT_EQ(ctx.GetEvents(&s, &l), 0);
  // With nothing queued, both outputs are left invalid.
  EXPECT_FALSE(s.isValid());
  EXPECT_FALSE(l.isValid());

  ctx.PushEvent(local);
  ctx.Clear();
  EXPECT_TRUE(ctx.IsEmpty());
}

}  // namespace
