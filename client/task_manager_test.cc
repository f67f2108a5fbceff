/*
 * Unit tests for TaskManager, the component that queues local and server events, hands them to
 * workers and tracks which worker holds each path. The fixture builds a TaskManager against a fake
 * task factory, fake status store, fake notifier, fake failure-record list and a fake clock. Tests
 * push events, call PullEvent on behalf of worker i, then check the values returned, the Snapshot
 * counters and what the fakes recorded. Most tests are tables of cases, and each case calls Reset
 * first so no state carries over. After many cases the tests also check the invariant that pending
 * equals server_queued_counted plus registered_counted.
 */
#include "client/task_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/task_manager_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"

namespace {

// The members are public so that case lambdas taking a TaskManagerTest& can reach tm, the fakes,
// and the l and s results of the last Pull.
class TaskManagerTest : public ::testing::Test {
 public:
  // The default is three workers and protocol 40, the setup most cases expect; tests that need
  // another setup call Reset again.
  TaskManagerTest() { Reset(3, 40); }
  void Reset(int workers, int proto) {
    // The old manager was given raw pointers to factory, status, notifier and excep, so it is
    // destroyed before any of them is replaced.
    tm.reset();
    // The factory is assigned in place, so &factory handed to the new manager is the same address,
    // and its list of made tasks starts empty.
    factory = FakeTaskFactory();
    status = std::make_unique<FakeFileStatusStore>();
    notifier = std::make_unique<FakeNotifier>();
    excep = std::make_unique<FakeExcepList>();
    TaskManagerServices s;
    s.tasks = &factory;
    s.file_status = status.get();
    s.notifier = notifier.get();
    s.excep_list = excep.get();
    // The trailing slash matters for file-status paths: "/home/u/Sync/" joined with "/d/a b.txt"
    // must give "/home/u/Sync/d/a b.txt", as FileStatusRecords expects.
    s.watched_folder = L"/home/u/Sync/";
    // The fake clock is passed in so that set-aside delays follow clock.Advance rather than real
    // time.
    tm = std::make_unique<TaskManager>(workers, proto, s, &clock);
  }
  // Index i follows the order in which the manager numbers its workers; W(0) is the first worker
  // task, not the first task made.
  Task* W(int i) { return tm->GetWorker(i); }
  TaskContext* Ctx(int i) { return tm->GetContext(i); }
  TaskManager::Snapshot Snap() { return tm->GetSnapshot(); }
  // Pulls for worker i and returns the result, the events in `l` and `s`.
  int Pull(int i) { return tm->PullEvent(&l, &s, W(i)); }

  // Declaration order sets destruction order: tm is declared after the collaborators it points at,
  // so it is destroyed before them.
  FakeClock clock;
  FakeTaskFactory factory;
  std::unique_ptr<FakeFileStatusStore> status;
  std::unique_ptr<FakeNotifier> notifier;
  std::unique_ptr<FakeExcepList> excep;
  std::unique_ptr<TaskManager> tm;
  Event l, s;
};

// The edge cases of the queues, the registry and the contexts, each on a
// fresh task manager with three idle workers.
TEST_F(TaskManagerTest, QueueRegistryAndContextRules) {
  // Each case is a label plus a body; the loop below gives every case a fresh manager and then
  // checks the pending-count invariant.
  struct Case {
    const char* label;
    std::function<void(TaskManagerTest&)> run;
  } cases[] = {
      {"both lists empty",
       [](TaskManagerTest& t) {
         // A worker pulling from empty queues gets 0 and both outputs left invalid.
         EXPECT_EQ(t.Pull(0), 0);
         EXPECT_FALSE(t.l.isValid());
         EXPECT_FALSE(t.s.isValid());
       }},
      {"local and server event of one path come together",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a", 7));
         t.tm->PushServerEvent(ServerEv(L"/b", 1));
         t.tm->PushServerEvent(ServerEv(L"/a", 2));
         // The server queue head is handed out before the local head, even though the local /a was
         // pushed first.
         EXPECT_EQ(t.Pull(0), 1);  // server events first
         EXPECT_EQ(t.s.m_path, L"/b");
         // The second pull gets /a from both sides as one pair: local event 7 and server event 2,
         // with return value 2.
         EXPECT_EQ(t.Pull(1), 2);
         EXPECT_EQ(t.l.m_size, 7u);
         EXPECT_EQ(t.s.m_syncID, 2u);
         EXPECT_EQ(t.Snap().local_queued + t.Snap().server_queued, 0);
         // Both queues are empty, but two paths are now registered, one per worker.
         EXPECT_EQ(t.Snap().registered, 2);
       }},
      {"a failed server event yields to the local head and goes to the tail",
       [](TaskManagerTest& t) {
         // A server event flagged as failed yields: the local head /l goes first, then /c, and /e
         // last, having moved behind /c.
         t.tm->PushServerEvent(Excep(ServerEv(L"/e", 1)));
         t.tm->PushServerEvent(ServerEv(L"/c", 2));
         t.tm->PushLocalEvent(LocalEv(L"/l"));
         EXPECT_EQ(t.Pull(0), 1);
         EXPECT_EQ(t.l.m_path, L"/l");
         EXPECT_FALSE(t.s.isValid());
         EXPECT_EQ(t.Pull(1), 1);
         EXPECT_EQ(t.s.m_path, L"/c");
         EXPECT_EQ(t.Pull(2), 1);
         EXPECT_EQ(t.s.m_path, L"/e");
       }},
      {"the local head takes its path's failed server event along",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(Excep(ServerEv(L"/x", 1)));
         t.tm->PushLocalEvent(LocalEv(L"/x"));
         // Return 2: the local head of /x takes its path's failed server event along as its
         // partner.
         EXPECT_EQ(t.Pull(0), 2);
         EXPECT_TRUE(t.l.isLocalEvent());
         EXPECT_TRUE(t.s.isExcep());
       }},
      {"an event for a held path goes to the holder's context",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a", 1));
         ASSERT_EQ(t.Pull(1), 1);
         t.tm->PushLocalEvent(LocalEv(L"/a", 2));
         EXPECT_EQ(t.Snap().local_queued, 0);
         // The second /a event skips the queue and goes to worker 1's context, because worker 1
         // holds /a.
         EXPECT_EQ(t.Ctx(1)->GetLocalEventCount(), 1);
         EXPECT_EQ(t.Ctx(0)->GetLocalEventCount(), 0);
         Event held = t.l;
         EXPECT_EQ(t.Pull(0), 0);  // nobody else gets /a
         // DoneEvent returns -1 while the holder's context still has work, and the path stays
         // registered.
         EXPECT_EQ(t.tm->DoneEvent(held), -1);
         EXPECT_EQ(t.Snap().registered, 1);
       }},
      {"one server event from the other side does not keep a local path open, and is requeued",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         ASSERT_EQ(t.Pull(0), 1);
         // The server event for /a is counted as owed even though it waits in a local holder's
         // context.
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         // A single event from the other side does not keep the path: DoneEvent returns 0,
         // unregisters /a and moves the server event back to its queue. It is still counted once
         // while queued.
         EXPECT_EQ(t.tm->DoneEvent(t.l), 0);
         EXPECT_EQ(t.Snap().registered, 0);
         EXPECT_TRUE(t.Ctx(0)->IsEmpty());
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         ASSERT_EQ(t.Pull(2), 1);
         EXPECT_EQ(t.s.m_syncID, 5u);
         EXPECT_EQ(t.tm->DoneEvent(t.s), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"two server events keep a local path open",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);  // 6 supersedes 5
         // Two server events on a locally held path merge into one (6 supersedes 5, count 1), and
         // that keeps the path open.
         EXPECT_EQ(t.tm->DoneEvent(t.l), -1);
       }},
      {"one local event does not keep a server path open, and is requeued",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushLocalEvent(LocalEv(L"/a", 3));
         // A single local event on a server-held path goes back to the local queue, and the
         // finished server event leaves the count (1 becomes 0).
         EXPECT_EQ(t.tm->DoneEvent(t.s), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
         ASSERT_EQ(t.Pull(1), 1);
         EXPECT_EQ(t.l.m_size, 3u);
       }},
      {"a newer server event keeps a server path open and carries the count",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         // A newer server event of the same side keeps the path; DoneEvent returns -1 and the
         // count stays 1, now owed by event 6.
         EXPECT_EQ(t.tm->DoneEvent(t.s), -1);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         Event server, local;
         EXPECT_EQ(t.Ctx(0)->GetEvents(&server, &local), 1);
         // Finishing event 6, taken from the context, finally brings the count to 0.
         EXPECT_EQ(t.tm->DoneEvent(server), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"a second server event for a queued path is not counted twice and clears the record",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         // Event 6 replaces event 5 in the server queue, so the path is counted once, and the
         // failure record for /a is erased.
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         EXPECT_EQ(t.excep->ops, std::vector<std::wstring>{L"erase /a"});
       }},
      {"a server event reaching a path held for a local event is counted",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         // The worker takes both up and carries out the server event.
         Event server, local;
         // The context returns 1 for the single merged server event, and its completion clears the
         // count.
         ASSERT_EQ(t.Ctx(0)->GetEvents(&server, &local), 1);
         EXPECT_EQ(t.tm->DoneEvent(server), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"a server event given up for the local change leaves the count once",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         ASSERT_EQ(t.Pull(0), 2);
         t.tm->DecPendingServerEvent(t.s);
         // Giving up the same server event twice must not go below zero: the second call changes
         // nothing.
         t.tm->DecPendingServerEvent(t.s);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
         // Finishing the local partner afterwards does not decrement again.
         EXPECT_EQ(t.tm->DoneEvent(t.l), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"a server event set aside leaves the count once, also when later done",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         ASSERT_EQ(t.Pull(0), 1);
         Event failed = Excep(t.s);
         t.tm->DecPendingServerEvent(failed);
         // The pending count is decremented before the set-aside, so PushExcepEvent returning 0
         // leaves pending 0 and the path unregistered.
         EXPECT_EQ(t.tm->PushExcepEvent(failed), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
         EXPECT_EQ(t.Snap().registered, 0);
         ASSERT_EQ(t.Pull(1), 1);
         EXPECT_TRUE(t.s.isExcep());
         // A later pull hands the failed event out again. Its completion leaves the count at 0
         // rather than taking it negative.
         EXPECT_EQ(t.tm->DoneEvent(t.s), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"a set-aside server event is dropped while a newer one waits",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         // The worker recorded the failure just before the newer event came.
         Event failed = Excep(t.s);
         t.tm->AddEventToExcepList(failed);
         t.tm->DecPendingServerEvent(failed);
         t.excep->ops.clear();
         // -1 means the failed event is dropped because a newer one waits in the context. The
         // record is erased, the path stays held and the newer event stays owed.
         EXPECT_EQ(t.tm->PushExcepEvent(failed), -1);
         // The newer event supersedes the record; its success could not
         // clear it, and a restart would replay the old event.
         EXPECT_EQ(t.excep->ops, std::vector<std::wstring>{L"erase /a"});
         EXPECT_EQ(t.Snap().server_queued, 0);
         EXPECT_EQ(t.Snap().registered, 1);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);  // the newer one is still owed
       }},
      {"a set-aside local event is requeued with a newer one in its place",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a", 1));
         ASSERT_EQ(t.Pull(0), 1);
         t.tm->PushLocalEvent(LocalEv(L"/a", 2));
         // The failed local event is requeued with the newer event 2 in its place. The path is
         // released, so another worker can take it.
         EXPECT_EQ(t.tm->PushExcepEvent(Excep(t.l)), 0);
         EXPECT_EQ(t.Snap().registered, 0);
         ASSERT_EQ(t.Pull(1), 1);
         EXPECT_EQ(t.l.m_size, 2u);
         EXPECT_TRUE(t.l.isExcep());  // its success clears the record
       }},
      {"a newer local event keeps the failed one's flag",
       [](TaskManagerTest& t) {
         // The newer queued local event inherits the excep flag, so success clears the record of
         // event 1.
         t.tm->PushLocalEvent(Excep(LocalEv(L"/a", 1)));
         t.tm->PushLocalEvent(LocalEv(L"/a", 2));
         ASSERT_EQ(t.Pull(0), 1);
         EXPECT_EQ(t.l.m_size, 2u);
         EXPECT_TRUE(t.l.isExcep());
       }},
      {"a newer server event for a held failed one erases the record and is owed",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(Excep(ServerEv(L"/a", 5, Event::EV_REMOVE)));
         ASSERT_EQ(t.Pull(0), 1);
         t.excep->ops.clear();
         t.tm->PushServerEvent(ServerEv(L"/a", 9, Event::EV_CREATE));
         // Its success cannot clear the record, so the record goes now;
         // otherwise a restart would replay the old removal.
         EXPECT_EQ(t.excep->ops, std::vector<std::wstring>{L"erase /a"});
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         EXPECT_EQ(t.tm->DoneEvent(t.s), -1);
         Event server, local;
         ASSERT_EQ(t.Ctx(0)->GetEvents(&server, &local), 1);
         EXPECT_EQ(t.tm->DoneEvent(server), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
       }},
      {"a newer local event for a held failed one keeps the flag",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(Excep(LocalEv(L"/a", 1)));
         t.tm->PushServerEvent(Excep(ServerEv(L"/b", 5)));
         ASSERT_EQ(t.Pull(0), 1);
         ASSERT_EQ(t.Pull(1), 1);
         t.excep->ops.clear();
         t.tm->PushLocalEvent(LocalEv(L"/a", 2));
         // The record of /b belongs to its server event, so the newer local event for /b is not
         // flagged, and no record is erased.
         t.tm->PushLocalEvent(LocalEv(L"/b", 3));  // the record of /b is a server one
         Event server, local;
         ASSERT_EQ(t.Ctx(0)->GetEvents(&server, &local), 1);
         EXPECT_EQ(local.m_size, 2u);
         EXPECT_TRUE(local.isExcep());  // its success clears the record
         ASSERT_EQ(t.Ctx(1)->GetEvents(&server, &local), 1);
         EXPECT_FALSE(local.isExcep());
         EXPECT_TRUE(t.excep->ops.empty());
       }},
      {"a failed event the conflict check drops loses its record, and its flag",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a", 5));
         t.tm->PushLocalEvent(Excep(LocalEv(L"/a", 1)));
         t.tm->PushLocalEvent(LocalEv(L"/b", 2));
         t.tm->PushServerEvent(Excep(ServerEv(L"/b", 6, Event::EV_REMOVE)));
         ASSERT_EQ(t.Pull(0), 2);
         const Event dropped_local = t.l;
         ASSERT_EQ(t.Pull(1), 2);
         const Event dropped_server = t.s;
         t.excep->ops.clear();
         // DiscardEvent erases a record only for events carrying the excep flag. Three discards
         // give two erases: /a's local and /b's server.
         t.tm->DiscardEvent(dropped_local);
         t.tm->DiscardEvent(dropped_server);
         t.tm->DiscardEvent(ServerEv(L"/a", 5));  // without the flag: no record to erase
         EXPECT_EQ(t.excep->ops, (std::vector<std::wstring>{L"erase /a", L"erase /b"}));
         // A newer local change must be recorded if it fails in turn.
         t.tm->PushLocalEvent(LocalEv(L"/a", 3));
         Event server, local;
         ASSERT_EQ(t.Ctx(0)->GetEvents(&server, &local), 1);
         EXPECT_FALSE(local.isExcep());
         // The record of /b is gone already: a newer server event erases nothing.
         t.excep->ops.clear();
         t.tm->PushServerEvent(ServerEv(L"/b", 7));
         EXPECT_TRUE(t.excep->ops.empty());
       }},
      {"failed server events are outside the count",
       [](TaskManagerTest& t) {
         // The pending count across these pushes goes 0, then 1 (/a 6), then 2 (/b 6), then back
         // to 1. The failed /b 7 replaces the counted /b 6 and is itself outside the count.
         t.tm->PushServerEvent(Excep(ServerEv(L"/a", 5)));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 0);
         t.tm->PushServerEvent(ServerEv(L"/a", 6));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         t.tm->PushServerEvent(ServerEv(L"/b", 6));
         t.tm->PushServerEvent(Excep(ServerEv(L"/b", 7)));
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
       }},
      {"done for a path nobody holds changes nothing",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/q", 5));
         // /q is only queued, not held, so DoneEvent returns 0 and leaves the queue and the count
         // alone.
         EXPECT_EQ(t.tm->DoneEvent(ServerEv(L"/q", 5)), 0);
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
         EXPECT_EQ(t.Snap().server_queued, 1);
       }},
      {"a caller that is not a worker gets nothing",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         // A task made with null owner and context is not one of the manager's workers, so it gets
         // nothing, and so does a null caller. The local event stays queued.
         Task stranger(nullptr, nullptr);
         EXPECT_EQ(t.tm->PullEvent(&t.l, &t.s, &stranger), 0);
         EXPECT_EQ(t.tm->PullEvent(&t.l, &t.s, nullptr), 0);
         EXPECT_EQ(t.Snap().local_queued, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(3, 40);
    c.run(*this);
    TaskManager::Snapshot snap = Snap();
    // The invariant holds after every case: pending equals the counted queued server events plus
    // the counted events held in registered paths.
    EXPECT_EQ(snap.pending, snap.server_queued_counted + snap.registered_counted);
  }
}

TEST_F(TaskManagerTest, ExpandQueueAndRescans) {
  struct Case {
    const char* label;
    // These events pass through PushLocalEvent, which diverts expand requests to the expand queue
    // instead of the local queue.
    std::vector<Event> pushed;     // through PushLocalEvent
    int rescan;                    // -1 none, 0 local only, 1 with server
    // The numbers are the m_mode values expected in the expand queue, in order, leaving out /old.
    std::vector<uint32_t> queued;  // modes left in the expand queue
  } cases[] = {
      {"file expand events are dropped",
       {[] {
         // setExpand without F_DIR marks a file, and a file expand request is dropped.
         Event e = LocalEv(L"/f");
         e.setExpand();
         return e;
       }()},
       -1,
       {}},
      {"directory expand events queue in order",
       {[] {
          Event e = LocalEv(L"/d1");
          e.m_mode = Event::F_DIR | Event::F_EXPAND;
          return e;
        }(),
        [] {
          Event e = LocalEv(L"/d2");
          e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_SERVER;
          return e;
        }()},
       -1,
       {5, 7}},
      {"a rescan drops every queued request", {}, 0, {13}},
      {"a rescan with the server", {}, 1, {29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(1, 40);
    // Every case starts with one directory expand request for /old already queued. It is skipped
    // when reading back, but the rescan cases show that it is gone.
    tm->PushLocalEvent([] {
      Event e = LocalEv(L"/old");
      e.m_mode = Event::F_DIR | Event::F_EXPAND;
      return e;
    }());
    for (const Event& e : c.pushed) {
      tm->PushLocalEvent(e);
    }
    if (c.rescan >= 0) {
      // true means a rescan that also compares with the server; the expected modes differ (13
      // local only, 29 with server).
      tm->IssueRescan(c.rescan == 1);
    }
    // No expand request or rescan ever reaches the local queue.
    EXPECT_EQ(Snap().local_queued, 0);
    std::vector<uint32_t> got;
    Event e;
    // Reading stops at the first return of 0; e is then left invalid, as the next check asserts.
    while (tm->GetExpandEvent(&e) == 1) {
      if (e.m_path != L"/old") {
        got.push_back(e.m_mode);
      }
    }
    EXPECT_FALSE(e.isValid());
    EXPECT_EQ(got, c.queued);
  }
}

TEST_F(TaskManagerTest, LocalRescanKeepsAQueuedServerComparison) {
  // A server-comparison rescan is queued first, and the later local rescan must not downgrade or
  // duplicate it.
  tm->IssueRescan(true);
  tm->IssueRescan(false);
  Event e;
  ASSERT_EQ(tm->GetExpandEvent(&e), 1);
  EXPECT_EQ(e.m_mode, 29u);
  EXPECT_EQ(e.m_path, L"/");
  EXPECT_EQ(e.m_type, Event::EV_CREATE);
  // Only one rescan request exists: the local one merged into the queued server one, so it keeps
  // mode 29.
  EXPECT_EQ(tm->GetExpandEvent(&e), 0);
  // Once taken, a later local rescan is local only.
  tm->IssueRescan(false);
  // After the server rescan has been taken, a new local rescan is queued on its own with mode 13.
  ASSERT_EQ(tm->GetExpandEvent(&e), 1);
  EXPECT_EQ(e.m_mode, 13u);
}

TEST_F(TaskManagerTest, StatusChangesAndWhatTheUserIsTold) {
  struct Case {
    const char* label;
    std::function<void(TaskManagerTest&)> run;
    TaskManager::Status want;
    // The notifier's codes are compared exactly and in order, so both missing and extra
    // notifications fail the case.
    std::vector<int> told;
  } cases[] = {
      {"a push leaves idle",
       [](TaskManagerTest& t) { t.tm->PushLocalEvent(LocalEv(L"/a")); },
       TaskManager::SYNCING,
       {10}},
      {"done with nothing left is idle",
       [](TaskManagerTest& t) {
         t.tm->PushServerEvent(ServerEv(L"/a"));
         t.Pull(0);
         t.tm->DoneEvent(t.s);
       },
       TaskManager::IDLE,
       {10, 11}},
      {"pause is not told; resume on an idle folder",
       [](TaskManagerTest& t) {
         t.tm->Pause();
         EXPECT_EQ(t.tm->GetStatus(), TaskManager::PAUSE);
         // Pause notifies nothing, so the single code comes from Resume on a folder with no work.
         t.tm->Resume();
       },
       TaskManager::IDLE,
       {11}},
      {"pushes while paused keep the pause; resume finds the work",
       [](TaskManagerTest& t) {
         t.tm->Pause();
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.tm->PushServerEvent(ServerEv(L"/b"));
         // Pushes do not end a pause; the status stays PAUSE until Resume finds queued work.
         EXPECT_EQ(t.tm->GetStatus(), TaskManager::PAUSE);
         t.tm->Resume();
       },
       TaskManager::SYNCING,
       {10}},
      {"resume counts a held path as work",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.Pull(0);
         t.tm->Pause();
         // With /a held by worker 0, Resume counts it as work and reports the same code as the
         // first push, so it appears twice.
         t.tm->Resume();
       },
       TaskManager::SYNCING,
       {10, 10}},
      {"the expander keeps a pause",
       [](TaskManagerTest& t) {
         t.tm->IssueRescan(true);
         t.tm->Pause();
         Event e;
         // The expander can still take its request while paused, and neither that nor
         // DoneExpandEvent lifts the pause.
         EXPECT_EQ(t.tm->GetExpandEvent(&e), 1);
         EXPECT_EQ(t.tm->GetStatus(), TaskManager::PAUSE);
         t.tm->DoneExpandEvent(e);
       },
       TaskManager::PAUSE,
       {}},
      {"the expander's work is syncing, its end idle",
       [](TaskManagerTest& t) {
         t.tm->IssueRescan(true);
         Event e;
         t.tm->GetExpandEvent(&e);
         EXPECT_EQ(t.tm->GetStatus(), TaskManager::SYNCING);
         t.tm->DoneExpandEvent(e);
       },
       TaskManager::IDLE,
       {10, 11}},
      {"stop goes idle silently",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         // Stop empties the queues and goes IDLE without notifying, so only the push's code is
         // told.
         t.tm->Stop();
         EXPECT_EQ(t.Snap().local_queued, 0);
       },
       TaskManager::IDLE,
       {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(2, 40);
    c.run(*this);
    EXPECT_EQ(tm->GetStatus(), c.want);
    EXPECT_EQ(notifier->Codes(), c.told);
  }
}

TEST_F(TaskManagerTest, ErrorsAreShownOncePerCode) {
  // Tasks are made in the order E, S, W, W, W, so index 1 is the syncer and index 3 is the second
  // worker.
  auto* syncer = factory.made[1];
  auto* worker1 = factory.made[3];
  ASSERT_EQ(syncer->kind(), 'S');
  ASSERT_EQ(worker1->kind(), 'W');
  struct Step {
    const char* label;
    std::function<void()> before;
    int code;
    std::vector<int> told;  // everything told so far
  } steps[] = {
      {"I/O error while the puller is connected", [&] { syncer->connected = true; }, ERR_IO, {}},
      {"I/O error while a worker is connected",
       [&] {
         syncer->connected = false;
         worker1->connected = true;
       },
       ERR_IO,
       {}},
      {"I/O error with every connection down",
       [&] { worker1->connected = false; },
       ERR_IO,
       {ERR_IO}},
      {"authentication failure", [] {}, ERR_AUTH, {ERR_IO, ERR_AUTH}},
      {"the same again", [] {}, ERR_AUTH, {ERR_IO, ERR_AUTH}},
      {"shown again after a resume", [&] { tm->Resume(); }, ERR_AUTH, {ERR_IO, ERR_AUTH, ERR_AUTH}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.label);
    st.before();
    // Each step's expected list is cumulative, holding everything told since the fixture was
    // built.
    tm->ReportError(st.code);
    EXPECT_EQ(notifier->Codes(), st.told);
  }
}

TEST_F(TaskManagerTest, FileStatusRecords) {
  struct Case {
    const char* label;
    std::function<int(TaskManager&)> run;
    // 1 makes the fake store refuse the call; both refusal cases then expect -1 as the return
    // value.
    int fail_call;
    int want;
    std::wstring op;
    std::wstring path;
    // A file is recorded as 0 and a directory as 1 (setDir, or true as the second argument). A
    // removal records -1 for both type and status.
    int file_type;
    int status;
  } cases[] = {
      {"a queued file is syncing",
       [](TaskManager& m) { return m.SyncingEvent2FStatDB(LocalEv(L"/d/a b.txt")); }, 0, 0, L"set",
       L"/home/u/Sync/d/a b.txt", 0, 2},
      {"a queued directory is syncing",
       [](TaskManager& m) {
         Event e = ServerEv(L"/d");
         e.setDir();
         return m.SyncingEvent2FStatDB(e);
       },
       0, 0, L"set", L"/home/u/Sync/d", 1, 2},
      {"a refused write is reported",
       [](TaskManager& m) { return m.SyncingEvent2FStatDB(LocalEv(L"/x")); }, 1, -1, L"set",
       L"/home/u/Sync/x", 0, 2},
      {"synced", [](TaskManager& m) { return m.UpdateFileStatusDatabase(L"/x", false, 1); }, 0, 0,
       L"set", L"/home/u/Sync/x", 0, 1},
      {"unsupported directory",
       [](TaskManager& m) { return m.UpdateFileStatusDatabase(L"/x", true, 3); }, 0, 0, L"set",
       L"/home/u/Sync/x", 1, 3},
      {"status 0 removes",
       [](TaskManager& m) { return m.UpdateFileStatusDatabase(L"/x", false, 0); }, 0, 0, L"rm",
       L"/home/u/Sync/x", -1, -1},
      {"refused removal",
       [](TaskManager& m) { return m.UpdateFileStatusDatabase(L"/x", false, 0); }, 1, -1, L"rm",
       L"/home/u/Sync/x", -1, -1},
      {"refused update", [](TaskManager& m) { return m.UpdateFileStatusDatabase(L"/x", false, 1); },
       1, -1, L"set", L"/home/u/Sync/x", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(1, 40);
    status->fail_call = c.fail_call;
    EXPECT_EQ(c.run(*tm), c.want);
    // Exactly one store call per case: no retry and no extra write after a refusal.
    ASSERT_EQ(status->calls.size(), 1u);
    EXPECT_EQ(status->calls[0].op, c.op);
    EXPECT_EQ(status->calls[0].path, c.path);
    EXPECT_EQ(status->calls[0].file_type, c.file_type);
    EXPECT_EQ(status->calls[0].status, c.status);
  }
}

TEST_F(TaskManagerTest, PushesMarkPathsSyncingAndQueueDespiteAStoreFailure) {
  // The store refusal must not block queuing: both events are queued and both pushes still call
  // the store.
  status->fail_call = 1;
  tm->PushLocalEvent(LocalEv(L"/a"));
  tm->PushServerEvent(ServerEv(L"/b"));
  EXPECT_EQ(Snap().local_queued, 1);
  EXPECT_EQ(Snap().server_queued, 1);
  ASSERT_EQ(status->calls.size(), 2u);
  EXPECT_EQ(status->calls[1].path, L"/home/u/Sync/b");
  // A held path's event goes to the worker, not to the status store.
  ASSERT_EQ(Pull(0), 1);
  // /b is now held, so its newer event goes to the holder's context, and the store is not called a
  // third time.
  tm->PushServerEvent(ServerEv(L"/b", 2));
  EXPECT_EQ(status->calls.size(), 2u);
}

TEST_F(TaskManagerTest, ProtocolVersionSelection) {
  struct Case {
    int configured;
    int want;
  } cases[] = {{3, 3}, {30, 3}, {4, 4}, {40, 4}, {0, 4}, {41, 4}};
  for (const auto& c : cases) {
    Reset(1, c.configured);
    EXPECT_EQ(tm->GetProtoVersion(), c.want) << c.configured;
    // proto_seen is the version the factory was given when making tasks, and it must match
    // GetProtoVersion.
    EXPECT_EQ(factory.proto_seen, c.want) << c.configured;
  }
}

TEST_F(TaskManagerTest, StartRunsEveryTaskAndStopJoinsThemAndEmptiesEverything) {
  ASSERT_EQ(factory.made.size(), 5u);
  std::string kinds;
  for (size_t i = 0; i < factory.made.size(); ++i) {
    kinds += factory.made[i]->kind();
    // The five tasks' ids are consecutive, starting from the expander's.
    EXPECT_EQ(factory.made[i]->GetId(), factory.made[0]->GetId() + static_cast<int>(i));
  }
  EXPECT_EQ(kinds, "ESWWW");
  // Two stored failure records, one local and one server, are loaded by Start and queued, as the
  // counters below show.
  excep->stored = {Excep(LocalEv(L"/failed")), Excep(ServerEv(L"/failed-too", 9))};

  tm->Start();
  for (FakeTask* t : factory.made) {
    EXPECT_EQ(t->GetState(), Task::RUN);
    EXPECT_EQ(t->inits.load(), 1);
  }
  EXPECT_EQ(Snap().local_queued, 1);
  EXPECT_EQ(Snap().server_queued, 1);
  EXPECT_EQ(Snap().pending, 0);  // failed events are outside the count
  // The one expand request is the start-up rescan that Start queues.
  EXPECT_EQ(Snap().expand_queued, 1);
  tm->PushServerEvent(ServerEv(L"/s"));
  ASSERT_EQ(Pull(0), 1);
  // This leaves /s held by worker 0 with a local event in its context, so Stop must also clear a
  // context.
  tm->PushLocalEvent(LocalEv(L"/s"));

  tm->Pause();
  for (FakeTask* t : factory.made) {
    EXPECT_EQ(t->GetState(), Task::PAUSE);
  }
  tm->Resume();
  tm->Stop();
  for (FakeTask* t : factory.made) {
    EXPECT_EQ(t->GetState(), Task::STOP);
    // Every task has run DoTask exactly once, and Stop has put each in STOP.
    EXPECT_EQ(t->runs.load(), 1);
  }
  TaskManager::Snapshot snap = Snap();
  EXPECT_EQ(snap.local_queued + snap.server_queued + snap.registered + snap.expand_queued, 0);
  EXPECT_EQ(snap.pending, 0);
  EXPECT_TRUE(Ctx(0)->IsEmpty());
  EXPECT_EQ(tm->GetStatus(), TaskManager::IDLE);
}

TEST_F(TaskManagerTest, WorksWithoutAnyCollaborator) {
  // Services default-constructed: no factory, store, notifier or record list. Every call below
  // must cope with their absence.
  TaskManager bare(2, 3, TaskManagerServices());
  bare.Start();
  bare.PushLocalEvent(LocalEv(L"/a"));
  EXPECT_EQ(bare.SyncingEvent2FStatDB(LocalEv(L"/a")), 0);
  bare.ReportError(ERR_AUTH);
  bare.NotifyEvent(LocalEv(L"/a"));
  // No workers exist, so nobody can take the path.
  Event a, b;
  // With no factory there are no workers, so a pull for a null caller returns 0.
  EXPECT_EQ(bare.PullEvent(&a, &b, nullptr), 0);
  bare.Stop();
  EXPECT_EQ(bare.GetSnapshot().local_queued, 0);
}

TEST_F(TaskManagerTest, NotifyEventPassesTheFileEventOn) {
  Event e = LocalEv(L"/done.txt", 0, Event::EV_REMOVE);
  tm->NotifyEvent(e);
  ASSERT_EQ(notifier->files.size(), 1u);
  EXPECT_EQ(notifier->files[0].m_path, L"/done.txt");
  EXPECT_EQ(notifier->files[0].m_type, Event::EV_REMOVE);
}

TEST_F(TaskManagerTest, LogsStatusChangesInTheDaemonsWords) {
  TestDir dir;
  // A debug settings file sets client_task_mgr_debug to 6, and it is made readable by its owner
  // only before Initialize reads it.
  WriteTextFile(dir.Sub("t.debug"), "client_task_mgr_debug = 6\n");
  chmod(dir.Sub("t.debug").c_str(), 0600);
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir.wpath() + L"/t.log",
                               dir.wpath() + L"/t.debug", 20),
            0);
  tm->Pause();
  tm->Resume();
  // The file logger is destroyed and stderr logging restored before the file is read, so the file
  // is no longer the log target.
  Logger::Destroy();
  Logger::Initialize(Logger::STDERR_LOGGER, L"", dir.wpath() + L"/none", 0);
  std::string log = ReadTextFile(dir.Sub("t.log"));
  size_t paused = log.find("[INFO] client-task-mgr(");
  ASSERT_NE(paused, std::string::npos) << log;
  size_t now12 = log.find("): TaskManager: now 12\n");
  size_t now11 = log.find("): TaskManager: now 11\n");
  ASSERT_NE(now12, std::string::npos) << log;
  ASSERT_NE(now11, std::string::npos) << log;
  // The entry logged by Pause must come before the one logged by Resume.
  EXPECT_LT(now12, now11);
}

// A worker that gives an event up hands it back with a delay: nobody gets
// it before the delay has passed, the delay doubles with each set-aside of
// the path up to 30 min, and a success of the path starts it again. The
// start-up replay (no delay) is taken at once.
TEST_F(TaskManagerTest, SetAsideEventsWaitOutAGrowingDelay) {
  // The server event /a is handed out first; /other waits in the local queue to show that it is
  // not blocked.
  tm->PushServerEvent(ServerEv(L"/a", 5));
  tm->PushLocalEvent(LocalEv(L"/other"));
  ASSERT_EQ(Pull(0), 1);
  ASSERT_EQ(s.m_path, L"/a");
  std::vector<int> delays;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Event failed = Excep(s);
    // As a worker does, the count is dropped before the set-aside; PushExcepEvent reports the wait
    // in seconds through retry.
    tm->DecPendingServerEvent(failed);
    int retry = -1;
    ASSERT_EQ(tm->PushExcepEvent(failed, &retry), 0);
    delays.push_back(retry);
    TaskManager::Snapshot snap = Snap();
    EXPECT_EQ(snap.parked, 1);
    EXPECT_EQ(snap.registered + snap.server_queued, 0);
    EXPECT_EQ(snap.pending, 0);
    EXPECT_EQ(snap.next_retry, clock.Now() + retry);
    // A parked event is still owed, so the status stays SYNCING even though pending is 0.
    EXPECT_EQ(tm->GetStatus(), TaskManager::SYNCING) << "still owed";
    if (round == 0) {
      // Other paths pass meanwhile.
      ASSERT_EQ(Pull(2), 1);
      EXPECT_EQ(l.m_path, L"/other");
      EXPECT_EQ(tm->DoneEvent(l), 0);
    }
    // The fake clock counts milliseconds. In round 0 retry is 30: advancing 29000 ms leaves the
    // event parked, and the further 1000 ms releases it.
    clock.Advance((retry - 1) * 1000LL);
    EXPECT_EQ(Pull(1), 0) << "a second early";
    clock.Advance(1000);
    ASSERT_EQ(Pull(1), 1);
    EXPECT_EQ(s.m_path, L"/a");
    EXPECT_TRUE(s.isExcep());
  }
  // The delay doubles each round (30, 60, … 960) and is capped at 1800 s, so the last two rounds
  // both wait 1800.
  EXPECT_EQ(delays, (std::vector<int>{30, 60, 120, 240, 480, 960, 1800, 1800}));

  // Success of /a resets its delay history, so the next set-aside starts again at
  // kFirstSetAsideDelaySec.
  EXPECT_EQ(tm->DoneEvent(s), 0);
  tm->PushServerEvent(ServerEv(L"/a", 6));
  ASSERT_EQ(Pull(0), 1);
  int retry = -1;
  ASSERT_EQ(tm->PushExcepEvent(Excep(s), &retry), 0);
  EXPECT_EQ(retry, TaskManager::kFirstSetAsideDelaySec) << "after a success";

  tm->PushLocalEvent(LocalEv(L"/b"));
  ASSERT_EQ(Pull(0), 1);
  // Without the retry out-argument, as in the start-up replay, the event is queued with no wait
  // and can be pulled at once.
  ASSERT_EQ(tm->PushExcepEvent(Excep(l)), 0);
  ASSERT_EQ(Pull(1), 1) << "the start-up replay waits for nothing";
  EXPECT_EQ(l.m_path, L"/b");
}

// Anything newer for a set-aside path ends its wait at once.
TEST_F(TaskManagerTest, NewerEventEndsASetAsideEventsWait) {
  struct Case {
    const char* label;
    Event failed;
    std::function<void(TaskManagerTest&)> newer;
    std::function<void(TaskManagerTest&)> check;  // after one pull
  } cases[] = {
      {"a newer local change replaces it and keeps the record's flag", LocalEv(L"/a", 1),
       [](TaskManagerTest& t) { t.tm->PushLocalEvent(LocalEv(L"/a", 2)); },
       [](TaskManagerTest& t) {
         EXPECT_EQ(t.l.m_size, 2u);
         EXPECT_TRUE(t.l.isExcep());
         EXPECT_FALSE(t.s.isValid());
       }},
      {"a server change of the path is paired with it", LocalEv(L"/a", 1),
       [](TaskManagerTest& t) { t.tm->PushServerEvent(ServerEv(L"/a", 9)); },
       [](TaskManagerTest& t) {
         EXPECT_EQ(t.l.m_size, 1u);
         EXPECT_EQ(t.s.m_syncID, 9u);
       }},
      {"a newer server event supersedes it and is owed", ServerEv(L"/a", 5),
       [](TaskManagerTest& t) {
         t.excep->ops.clear();
         t.tm->PushServerEvent(ServerEv(L"/a", 9));
         EXPECT_EQ(t.excep->ops, std::vector<std::wstring>{L"erase /a"});
         EXPECT_EQ(t.tm->GetPendingServerEvent(), 1);
       },
       [](TaskManagerTest& t) {
         EXPECT_EQ(t.s.m_syncID, 9u);
         EXPECT_FALSE(t.s.isExcep());
       }},
      {"a local change of its path takes it along", ServerEv(L"/a", 5),
       [](TaskManagerTest& t) { t.tm->PushLocalEvent(LocalEv(L"/a", 3)); },
       [](TaskManagerTest& t) {
         EXPECT_EQ(t.l.m_size, 3u);
         EXPECT_EQ(t.s.m_syncID, 5u);
         EXPECT_TRUE(t.s.isExcep());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(3, 40);
    if (c.failed.isServerEvent()) {
      tm->PushServerEvent(c.failed);
    } else {
      tm->PushLocalEvent(c.failed);
    }
    ASSERT_EQ(Pull(0), 1);
    Event failed = Excep(c.failed);
    // Called for both sides as the worker loop does; the case tables then check that the count
    // invariant still holds.
    tm->DecPendingServerEvent(failed);
    int retry = 0;
    ASSERT_EQ(tm->PushExcepEvent(failed, &retry), 0);
    ASSERT_EQ(Snap().parked, 1);
    c.newer(*this);
    // Whatever newer event arrives ends the park at once; the next pull may give one event or a
    // pair, hence ASSERT_GE.
    EXPECT_EQ(Snap().parked, 0);
    ASSERT_GE(Pull(1), 1);
    c.check(*this);
    TaskManager::Snapshot snap = Snap();
    EXPECT_EQ(snap.pending, snap.server_queued_counted + snap.registered_counted);
  }

  // Events waiting in the worker's context go back with the failed one,
  // which then need not wait.
  Reset(3, 40);
  tm->PushLocalEvent(LocalEv(L"/a", 1));
  ASSERT_EQ(Pull(0), 1);
  tm->PushLocalEvent(LocalEv(L"/a", 2));
  int retry = -1;
  // A newer event was already in worker 0's context, so the failed event goes back without
  // waiting: retry is 0 and nothing is parked.
  ASSERT_EQ(tm->PushExcepEvent(Excep(l), &retry), 0);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(Snap().parked, 0);
  ASSERT_EQ(Pull(1), 1);
  EXPECT_EQ(l.m_size, 2u);
}

// A sleeping worker wakes at once for whatever may give it work, and sleeps
// on through what cannot.
TEST_F(TaskManagerTest, WorkersSleepUntilWorkAppears) {
  struct Case {
    const char* label;
    std::function<void(TaskManagerTest&)> before;
    std::function<void(TaskManagerTest&)> act;
    bool wakes;
  } cases[] = {
      {"a local event is queued", [](TaskManagerTest&) {},
       [](TaskManagerTest& t) { t.tm->PushLocalEvent(LocalEv(L"/a")); }, true},
      {"a server event is queued", [](TaskManagerTest&) {},
       [](TaskManagerTest& t) { t.tm->PushServerEvent(ServerEv(L"/a")); }, true},
      {"a failed event is queued again",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.Pull(0);
       },
       [](TaskManagerTest& t) { t.tm->PushExcepEvent(Excep(t.l)); }, true},
      {"a finished path's waiting event goes back to its queue",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.Pull(0);
         t.tm->PushServerEvent(ServerEv(L"/a"));
       },
       [](TaskManagerTest& t) { EXPECT_EQ(t.tm->DoneEvent(t.l), 0); }, true},
      {"resume", [](TaskManagerTest& t) { t.tm->Pause(); },
       [](TaskManagerTest& t) { t.tm->Resume(); }, true},
      {"stop", [](TaskManagerTest&) {}, [](TaskManagerTest& t) { t.tm->Stop(); }, true},
      {"an event for a held path goes to its holder only",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.Pull(0);
       },
       [](TaskManagerTest& t) { t.tm->PushLocalEvent(LocalEv(L"/a", 2)); }, false},
      {"a path finished with nothing waiting",
       [](TaskManagerTest& t) {
         t.tm->PushLocalEvent(LocalEv(L"/a"));
         t.Pull(0);
       },
       [](TaskManagerTest& t) { t.tm->DoneEvent(t.l); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset(3, 40);
    c.before(*this);
    // The ticket is taken before the action, so a change made by act still wakes WaitForWork even
    // though the wait starts afterwards.
    const uint64_t ticket = tm->WorkTicket();
    c.act(*this);
    const auto t0 = std::chrono::steady_clock::now();
    // Waking cases get a 5 s limit and must return within 1 s. Non-waking cases get 100 ms and
    // must sleep at least 90 ms.
    tm->WaitForWork(ticket, c.wakes ? 5000 : 100);
    const long long slept_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (c.wakes) {
      EXPECT_LT(slept_ms, 1000);
    } else {
      EXPECT_GE(slept_ms, 90);
    }
  }
}

// Stop asks every task to stop before it joins any, so the tasks' ways out
// overlap instead of adding up.
TEST(TaskManagerStopTest, EveryTaskIsAskedBeforeAnyIsJoined) {
  class SlowToStop : public Task {
   public:
    using Task::Task;
    ~SlowToStop() override { Stop(); }
    // Each task notices STOP within 5 ms and then takes another 600 ms to finish. Five tasks
    // joined one after another would take about 3 s, while overlapped stops stay well under 2 s.
    void DoTask() override {
      while (GetState() != STOP) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  };
  class SlowFactory : public TaskFactory {
   public:
    Task* NewExpander(TaskManager* owner) override { return new SlowToStop(owner, nullptr); }
    Task* NewSyncer(TaskManager* owner, int) override { return new SlowToStop(owner, nullptr); }
    Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
      return new SlowToStop(owner, ctx);
    }
  };
  SlowFactory factory;
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(3, 40, services);
  tm.Start();
  const auto t0 = std::chrono::steady_clock::now();
  tm.Stop();
  // One after another, the five tasks would take 3 s.
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count(),
      2000);
}

// Start-up: the recorded failures are older than anything the running tasks
// bring in, so a record must neither replace a newer queued event for its
// path nor take a path away from the worker that holds it.
TEST(TaskManagerStartTest, RecordedFailuresNeverOverrideWhatRunningTasksBring) {
  // Hands the records out only once the running tasks have acted, which is
  // how a fast server or a busy folder can win the race at start-up.
  class LateExcepList : public FakeExcepList {
   public:
    explicit LateExcepList(OnceFactory* f) : m_factory(f) {}
    // Load blocks until the running tasks' one-off actions are done, so the records always arrive
    // after the newer events.
    std::vector<Event> Load() override {
      m_factory->AwaitRunningTasks();
      return FakeExcepList::Load();
    }

   private:
    OnceFactory* m_factory;
  };

  struct Case {
    const char* label;
    Event record;
    bool pushed_by_puller;  // else a worker pushes and takes the event
    Event newer;
  } cases[] = {
      {"the puller's newer server event for the path", Excep(ServerEv(L"/a", 5, Event::EV_CREATE)),
       true, ServerEv(L"/a", 9, Event::EV_REMOVE)},
      {"a local event a worker already holds", Excep(LocalEv(L"/a", 1, Event::EV_MODIFY)), false,
       LocalEv(L"/a", 2, Event::EV_REMOVE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OnceFactory factory;
    LateExcepList excep(&factory);
    excep.stored = {c.record};
    const Event newer = c.newer;
    if (c.pushed_by_puller) {
      // The syncer's one-off action pushes the newer server event for /a before the record of the
      // older one is loaded.
      factory.syncer_once = [newer](Task* t) { t->owner()->PushServerEvent(newer); };
    } else {
      // The worker's one-off action pushes a newer local event and pulls it, so the worker already
      // holds /a when the record arrives.
      factory.worker_once = [newer](Task* t) {
        t->owner()->PushLocalEvent(newer);
        Event l, s;
        t->owner()->PullEvent(&l, &s, t);
      };
    }
    TaskManagerServices services;
    services.tasks = &factory;
    services.excep_list = &excep;
    TaskManager tm(2, 40, services);
    tm.Start();
    factory.AwaitRunningTasks();
    TaskManager::Snapshot snap = tm.GetSnapshot();
    if (c.pushed_by_puller) {
      // The newer server event stays queued and owed; the record it
      // supersedes is erased.
      EXPECT_EQ(snap.pending, 1);
      Event l, s;
      // A fresh pull gets event 9 as a removal, not the recorded creation 5, and the record of /a
      // is erased exactly once.
      ASSERT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(1)), 1);
      EXPECT_EQ(s.m_syncID, 9u);
      EXPECT_EQ(s.m_type, Event::EV_REMOVE);
      EXPECT_EQ(std::count(excep.ops.begin(), excep.ops.end(), L"erase /a"), 1);
    } else {
      // The worker keeps the path and nothing for it is queued behind its
      // back; what it holds is the newer event, marked so that its success
      // clears the record.
      EXPECT_EQ(snap.registered, 1);
      EXPECT_EQ(snap.local_queued, 0);
      // Worker 1 can pull /b, and nothing for /a was queued, so the record did not take /a from
      // worker 0.
      tm.PushLocalEvent(LocalEv(L"/b"));
      Event l, s;
      ASSERT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(1)), 1);
      EXPECT_EQ(l.m_path, L"/b");
    }
    tm.Stop();
  }
}

}  // namespace
