// Fakes of the task manager's collaborators, for its tests.
#ifndef DODORUZAVE_CLIENT_TASK_MANAGER_TEST_UTIL_H_
#define DODORUZAVE_CLIENT_TASK_MANAGER_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/task.h"
#include "client/task_manager.h"
#include "client/task_services.h"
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
  std::vector<Call> calls;
  int fail_call = 0;

 private:
  int Record(const Call& c) {
    std::lock_guard<std::mutex> hold(m_mutex);
    calls.push_back(c);
    return static_cast<int>(calls.size()) == fail_call ? -3 : 0;
  }
  std::mutex m_mutex;
};

class FakeNotifier : public UserNotifier {
 public:
  int WriteEvent(int code) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    codes.push_back(code);
    return 0;
  }
  int WriteFileEvent(const Event& e) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    files.push_back(e);
    return 0;
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return codes;
  }
  std::vector<int> codes;
  std::vector<Event> files;

 private:
  std::mutex m_mutex;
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
