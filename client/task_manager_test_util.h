// Fakes of the task manager's collaborators, for its tests.
#ifndef DODORUZAVE_CLIENT_TASK_MANAGER_TEST_UTIL_H_
#define DODORUZAVE_CLIENT_TASK_MANAGER_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/task.h"
#include "client/task_manager.h"
#include "client/task_services.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

// A task whose loop only idles; its connection state is set by the test.
class FakeTask : public Task {
 public:
  FakeTask(TaskManager* owner, TaskContext* ctx, char kind) : Task(owner, ctx), m_kind(kind) {}
  ~FakeTask() override { Stop(); }
  int Init() override {
    ++inits;
    return 0;
  }
  void DoTask() override {
    ++runs;
    while (GetState() != STOP) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool IsConnected() const override { return connected.load(); }
  char kind() const { return m_kind; }

  std::atomic<bool> connected{false};
  std::atomic<int> inits{0};
  std::atomic<int> runs{0};

 private:
  const char m_kind;  // 'E' expander, 'S' puller, 'W' worker
};

class FakeTaskFactory : public TaskFactory {
 public:
  Task* NewExpander(TaskManager* owner) override { return Make(owner, nullptr, 'E'); }
  Task* NewSyncer(TaskManager* owner, int proto) override {
    proto_seen = proto;
    return Make(owner, nullptr, 'S');
  }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto) override {
    proto_seen = proto;
    return Make(owner, ctx, 'W');
  }
  std::vector<FakeTask*> made;  // owned by the task manager
  int proto_seen = 0;

 private:
  Task* Make(TaskManager* owner, TaskContext* ctx, char kind) {
    auto* t = new FakeTask(owner, ctx, kind);
    made.push_back(t);
    return t;
  }
};

// A task that does `once` (if any) when its thread starts, then idles until
// stopped.
class OnceTask : public Task {
 public:
  OnceTask(TaskManager* owner, TaskContext* ctx, std::function<void(Task*)> once)
      : Task(owner, ctx), m_once(std::move(once)) {}
  ~OnceTask() override { Stop(); }
  void DoTask() override {
    if (m_once) {
      m_once(this);
    }
    done.store(true);
    while (GetState() != STOP) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> done{false};

 private:
  std::function<void(Task*)> m_once;
};

// Makes OnceTasks: the expander (only when expander_once is set), the
// puller with syncer_once, the first worker with worker_once and the other
// workers with nothing to do. Set the functions before the task manager is
// made.
class OnceFactory : public TaskFactory {
 public:
  Task* NewExpander(TaskManager* owner) override {
    return expander_once ? Keep(new OnceTask(owner, nullptr, expander_once)) : nullptr;
  }
  Task* NewSyncer(TaskManager* owner, int) override {
    return Keep(new OnceTask(owner, nullptr, syncer_once));
  }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    const bool first = m_workers++ == 0;
    return Keep(new OnceTask(owner, ctx, first ? worker_once : nullptr));
  }
  // Every task has done its part.
  bool AllDone() const {
    for (const OnceTask* t : made) {
      if (!t->done.load()) {
        return false;
      }
    }
    return true;
  }
  // Every running task that has something to do has done it (bounded wait).
  void AwaitRunningTasks() {
    for (int i = 0; i < 500; ++i) {
      bool busy = false;
      for (OnceTask* t : made) {
        busy = busy || (t->GetState() == Task::RUN && !t->done.load());
      }
      if (!busy) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::function<void(Task*)> expander_once, syncer_once, worker_once;
  std::vector<OnceTask*> made;  // owned by the task manager

 private:
  Task* Keep(OnceTask* t) {
    made.push_back(t);
    return t;
  }
  int m_workers = 0;
};

// Records every write; fails the call numbered fail_call (1-based, 0: never).
class FakeFileStatusStore : public FileStatusStore {
 public:
  struct Call {
    std::wstring op;  // L"set" or L"rm"
    std::wstring path;
    int file_type;
    int status;
  };
  int SetFileSyncStat(const std::wstring& p, int type, int status) override {
    return Record({L"set", p, type, status});
  }
  int RmFileSyncStat(const std::wstring& p) override { return Record({L"rm", p, -1, -1}); }
  // Appended under m_mutex; the test reads it once the writers have
  // stopped, so it is not marked as guarded.
  std::vector<Call> calls;
  int fail_call = 0;

 private:
  int Record(const Call& c) {
    MutexLock hold(&m_mutex);
    calls.push_back(c);
    return static_cast<int>(calls.size()) == fail_call ? -3 : 0;
  }
  Mutex m_mutex;
};

class FakeNotifier : public UserNotifier {
 public:
  int WriteEvent(int code) override {
    MutexLock hold(&m_mutex);
    codes.push_back(code);
    return 0;
  }
  int WriteFileEvent(const Event& e) override {
    MutexLock hold(&m_mutex);
    files.push_back(e);
    return 0;
  }
  std::vector<int> Codes() {
    MutexLock hold(&m_mutex);
    return codes;
  }
  // Appended under m_mutex; the test reads them directly (or through
  // Codes()) once the writers have stopped, so they are not marked.
  std::vector<int> codes;
  std::vector<Event> files;

 private:
  Mutex m_mutex;
};

class FakeExcepList : public ExcepListStore {
 public:
  void Add(const Event& e) override { ops.push_back(L"add " + e.m_path); }
  void Erase(const Event& e) override { ops.push_back(L"erase " + e.m_path); }
  std::vector<Event> Load() override { return stored; }
  std::vector<std::wstring> ops;
  std::vector<Event> stored;
};

inline Event LocalEv(const std::wstring& path, uint64_t tag = 0,
                     Event::Type type = Event::EV_MODIFY) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_size = tag;  // lets a test tell events of one path apart
  return e;
}

inline Event ServerEv(const std::wstring& path, uint64_t sync_id = 1,
                      Event::Type type = Event::EV_MODIFY) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = sync_id;
  e.setServerEvent();
  return e;
}

inline Event Excep(Event e) {
  e.setExcep();
  return e;
}

#endif  // DODORUZAVE_CLIENT_TASK_MANAGER_TEST_UTIL_H_
