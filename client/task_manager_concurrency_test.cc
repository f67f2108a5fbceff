// Real threads: two producers and three workers that follow the worker
// loop (pull, conflict pairing, context take-over, done) against one task
// manager, checking that a path is never held twice, that the newest event
// of every path is carried out, never overtaken by an older one, and that
// the pending server count never reaches 0 while a server event is owed.
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/task.h"
#include "client/task_context.h"
#include "client/task_manager.h"
#include "client/task_services.h"

namespace {

constexpr int kPaths = 300;
constexpr int kEventsPerProducer = 12000;
constexpr int kWorkers = 3;

std::wstring PathOf(int p) {
  return L"/dir" + std::to_wstring(p % 7) + L"/f" + std::to_wstring(p);
}

int IndexOfPath(const std::wstring& path) {
  return std::stoi(path.substr(path.rfind(L"/f") + 2));
}

// What every thread records; one slot per path. Sequence numbers start at 1
// per path and side: local events carry theirs in m_size, server events in
// m_syncID.
struct Ledger {
  std::atomic<int> owner[kPaths];
  std::atomic<uint64_t> pushed[2][kPaths];   // [TaskContext side][path]
  std::atomic<uint64_t> handled[2][kPaths];  // carried out, absorbed or given up
  std::atomic<int> violations{0};
  std::atomic<int> zero_checks{0};
  std::atomic<int> recent_local{0};  // the path of the latest local push
  std::string first_violation;
  std::atomic<bool> violation_noted{false};

  Ledger() {
    for (int p = 0; p < kPaths; ++p) {
      owner[p] = -1;
      for (int side = 0; side < 2; ++side) {
        pushed[side][p] = 0;
        handled[side][p] = 0;
      }
    }
  }
  void Violation(const std::string& what) {
    if (!violation_noted.exchange(true)) {
      first_violation = what;
    }
    ++violations;
  }
};

void CheckZero(TaskManager* tm, Ledger* ledger);

int SideOf(const Event& e) {
  return e.isServerEvent() ? TaskContext::SERVER : TaskContext::LOCAL;
}
uint64_t SeqOf(const Event& e) {
  return e.isServerEvent() ? e.m_syncID : e.m_size;
}

// A worker that plays the worker loop, with an attempt interrupted now and
// then (as by a pause) so that newer events also take over from an event
// that was never concluded.
class PlayWorker : public Task {
 public:
  PlayWorker(TaskManager* owner, TaskContext* ctx, Ledger* ledger, int seed)
      : Task(owner, ctx), m_ledger(ledger), m_rng(seed) {}
  ~PlayWorker() override { Stop(); }

  void DoTask() override {
    bool fresh = true;
    Event cur, oth;
    while (GetState() != STOP) {
      if (GetState() == PAUSE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      int count = 0;
      if (fresh) {
        Event l, s;
        int n = m_owner->PullEvent(&l, &s, this);
        if (n == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        cur = l.isValid() ? l : s;
        oth = l.isValid() ? s : Event();
        Acquire(cur);
      } else {
        Event sv, lc;
        m_ctx->GetEvents(&sv, &lc);
        Event& same = cur.isServerEvent() ? sv : lc;
        Event& other = cur.isServerEvent() ? lc : sv;
        if (same.isValid()) {
          cur = same;
        }
        oth = other;
        if (cur.isLocalEvent()) {
          cur.swap(oth);
        }
      }
      if (!cur.isValid()) {
        cur.swap(oth);
      }
      count = (cur.isValid() ? 1 : 0) + (oth.isValid() ? 1 : 0);
      if (count == 2) {
        Pair(&cur, &oth);
      }
      if (m_rng() % 40 == 0) {
        fresh = false;  // interrupted: take the context up again
        continue;
      }
      Handle(cur);
      // A transfer takes a while now and then; the path stays held.
      if (m_rng() % 8 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (!m_ctx->IsEmpty()) {
        fresh = false;
        continue;
      }
      Release(cur);
      // Slow now and then between its last look at the context and the
      // report: events that arrive in that gap must not be lost.
      if (m_rng() % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      int rc = m_owner->DoneEvent(cur);
      CheckZero(m_owner, m_ledger);
      fresh = rc == 0;
      if (!fresh) {
        Acquire(cur);
      }
    }
  }

 private:
  // A local and a server event of one path: either the local change wins
  // and the server event is given up, or the server event is carried out
  // and the local one goes with it.
  void Pair(Event* cur, Event* oth) {
    Event& server = cur->isServerEvent() ? *cur : *oth;
    Event& local = cur->isServerEvent() ? *oth : *cur;
    if (m_rng() % 3 == 0) {
      Handle(server);
      m_owner->DecPendingServerEvent(server);
      CheckZero(m_owner, m_ledger);
      *cur = local;
    } else {
      Handle(local);
      *cur = server;
    }
    *oth = Event();
  }

  void Handle(const Event& e) {
    int p = IndexOfPath(e.m_path);
    if (m_ledger->owner[p].load() != GetId()) {
      m_ledger->Violation("handled a path it does not hold: " + std::to_string(p));
    }
    std::atomic<uint64_t>& last = m_ledger->handled[SideOf(e)][p];
    if (SeqOf(e) < last.load()) {
      m_ledger->Violation("older event carried out after a newer one on path " + std::to_string(p));
    }
    last.store(SeqOf(e));
  }

  void Acquire(const Event& e) {
    int expected = -1;
    int p = IndexOfPath(e.m_path);
    if (!m_ledger->owner[p].compare_exchange_strong(expected, GetId())) {
      m_ledger->Violation("path " + std::to_string(p) + " held by two workers");
    }
  }

  void Release(const Event& e) { m_ledger->owner[IndexOfPath(e.m_path)].store(-1); }

  Ledger* m_ledger;
  std::minstd_rand m_rng;
};

class PlayFactory : public TaskFactory {
 public:
  explicit PlayFactory(Ledger* ledger) : m_ledger(ledger) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    return new PlayWorker(owner, ctx, m_ledger, 1000 + m_made++);
  }

 private:
  Ledger* m_ledger;
  int m_made = 0;
};

// Alternates fast bursts (queued events replaced in place) with slow
// phases in which events trickle in; slow server events often go to a path
// that a local event has just been pushed for and that a worker is likely
// to hold.
void Produce(TaskManager* tm, Ledger* ledger, bool server, unsigned seed, int events) {
  std::minstd_rand rng(seed);
  const int side = server ? TaskContext::SERVER : TaskContext::LOCAL;
  std::vector<uint64_t> seq(kPaths, 0);
  for (int i = 0; i < events; ++i) {
    // The two producers take turns at being slow.
    const bool slow = (i / 500) % 2 == (server ? 1 : 0);
    int p = static_cast<int>(rng() % kPaths);
    if (server && slow && rng() % 2 == 0) {
      p = ledger->recent_local.load();
    }
    Event e;
    e.m_type = (rng() % 5 == 0) ? Event::EV_REMOVE : Event::EV_MODIFY;
    e.m_path = PathOf(p);
    if (server) {
      e.setServerEvent();
      e.m_syncID = ++seq[p];
      tm->PushServerEvent(e);
    } else {
      e.m_size = ++seq[p];
      tm->PushLocalEvent(e);
      ledger->recent_local.store(p);
    }
    ledger->pushed[side][p].store(seq[p]);
    if (slow) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

// Whenever the count is seen at 0, every server event pushed before that
// moment must have been carried out or given up (or superseded by one that
// was).
void CheckZero(TaskManager* tm, Ledger* ledger) {
  std::vector<uint64_t> before(kPaths);
  for (int p = 0; p < kPaths; ++p) {
    before[p] = ledger->pushed[TaskContext::SERVER][p].load();
  }
  TaskManager::Snapshot snap = tm->GetSnapshot();
  if (snap.pending != snap.server_queued_counted + snap.registered_counted || snap.pending < 0) {
    ledger->Violation("pending count " + std::to_string(snap.pending) + " out of step");
  }
  if (snap.pending != 0) {
    return;
  }
  ++ledger->zero_checks;
  for (int p = 0; p < kPaths; ++p) {
    if (ledger->handled[TaskContext::SERVER][p].load() < before[p]) {
      ledger->Violation("count 0 while server event " + std::to_string(before[p]) + " of path " +
                        std::to_string(p) + " is owed");
      return;
    }
  }
}

// Waits (bounded) until the workers have finished everything, stops the
// task manager and checks what the ledger saw.
void DrainAndCheck(TaskManager* tm, Ledger* ledger) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  TaskManager::Snapshot snap = tm->GetSnapshot();
  while (snap.local_queued + snap.server_queued + snap.registered > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snap = tm->GetSnapshot();
  }
  CheckZero(tm, ledger);
  EXPECT_EQ(tm->GetStatus(), TaskManager::IDLE);
  tm->Stop();

  EXPECT_EQ(ledger->violations.load(), 0) << ledger->first_violation;
  EXPECT_EQ(snap.local_queued + snap.server_queued + snap.registered, 0);
  EXPECT_EQ(snap.pending, 0);
  int missed = 0;
  for (int p = 0; p < kPaths; ++p) {
    for (int side = 0; side < 2; ++side) {
      if (ledger->handled[side][p].load() != ledger->pushed[side][p].load()) {
        ++missed;
      }
    }
  }
  EXPECT_EQ(missed, 0) << "paths whose last event was not carried out";
}

TEST(TaskManagerConcurrencyTest, ProducersAndWorkersKeepEveryRule) {
  Ledger ledger;
  PlayFactory factory(&ledger);
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(kWorkers, 40, services);
  tm.Start();
  // Start queues the start-up rescan for an expander that does not exist.
  Event rescan;
  ASSERT_EQ(tm.GetExpandEvent(&rescan), 1);

  std::atomic<bool> producing{true};
  std::thread monitor([&] {
    while (producing.load()) {
      CheckZero(&tm, &ledger);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread local_producer(Produce, &tm, &ledger, false, 7u, kEventsPerProducer);
  std::thread server_producer(Produce, &tm, &ledger, true, 11u, kEventsPerProducer);
  local_producer.join();
  server_producer.join();
  producing.store(false);
  monitor.join();

  DrainAndCheck(&tm, &ledger);
  EXPECT_GT(ledger.zero_checks.load(), 0);
}

// Pause and Resume read the queues and the registry while producers and
// workers change them; while paused the status stays PAUSE.
TEST(TaskManagerConcurrencyTest, PauseAndResumeWhileEventsFlow) {
  Ledger ledger;
  PlayFactory factory(&ledger);
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(kWorkers, 40, services);
  tm.Start();
  Event rescan;
  ASSERT_EQ(tm.GetExpandEvent(&rescan), 1);

  std::atomic<int> running{2};
  auto produce = [&](bool server, unsigned seed) {
    Produce(&tm, &ledger, server, seed, 3000);
    --running;
  };
  std::thread local_producer(produce, false, 3u);
  std::thread server_producer(produce, true, 5u);
  int wrong = 0;
  for (int i = 0; i < 2000 && running.load() > 0; ++i) {
    tm.Pause();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (tm.GetStatus() != TaskManager::PAUSE) {
      ++wrong;
    }
    tm.Resume();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  local_producer.join();
  server_producer.join();
  EXPECT_EQ(wrong, 0);
  tm.Resume();
  DrainAndCheck(&tm, &ledger);
}

}  // namespace
