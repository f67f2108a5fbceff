// Fakes for the workers' tests: scripted operations and an in-memory
// exception list.
#ifndef DODORUZAVE_CLIENT_WORKER_TEST_UTIL_H_
#define DODORUZAVE_CLIENT_WORKER_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/task_services.h"
#include "client/worker.h"
#include "client/worker_ops.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

// Operations that answer from a script: each call takes the next step (the
// last step repeats; no steps: success), records itself, runs the step's
// hook on the calling (worker) thread, and returns the step's code.
class ScriptedOps : public WorkerOps {
 public:
  struct Step {
    int rc = 0;
    NotifyEventType notify = NOTIFY_NONE;
    bool patch_failed = false;
    // Runs inside the call, after the outputs above are set and before it
    // returns; it may change them.
    std::function<void(WorkerAttempt&)> during;
  };
  struct Call {
    std::string op;
    Event event;
    bool whole_content = false;
    std::chrono::steady_clock::time_point at;
  };

  explicit ScriptedOps(std::vector<Step> steps = {}) : m_steps(std::move(steps)) {}

  int RemoveLocal(WorkerAttempt& a, const std::wstring&) override { return Run("RemoveLocal", a); }
  int RemoveRemote(WorkerAttempt& a, const std::wstring&) override {
    return Run("RemoveRemote", a);
  }
  int UploadLocal(WorkerAttempt& a, const std::wstring&) override { return Run("UploadLocal", a); }
  int DownloadRemote(WorkerAttempt& a, uint64_t, const std::wstring&) override {
    return Run("DownloadRemote", a);
  }

  void SetSteps(std::vector<Step> steps) {
    MutexLock hold(&m_mutex);
    m_steps = std::move(steps);
    m_next = 0;
  }
  std::vector<Call> Calls() {
    MutexLock hold(&m_mutex);
    return m_calls;
  }
  int CallCount() {
    MutexLock hold(&m_mutex);
    return static_cast<int>(m_calls.size());
  }

 private:
  int Run(const char* op, WorkerAttempt& a) {
    Step step;
    {
      MutexLock hold(&m_mutex);
      m_calls.push_back({op, *a.event, a.whole_content, std::chrono::steady_clock::now()});
      if (!m_steps.empty()) {
        step = m_steps[m_next < m_steps.size() ? m_next : m_steps.size() - 1];
        ++m_next;
      }
    }
    a.notify = step.notify;
    a.patch_failed = step.patch_failed;
    if (step.during) {
      step.during(a);
    }
    return step.rc;
  }

  Mutex m_mutex;
  std::vector<Step> m_steps GUARDED_BY(m_mutex);
  size_t m_next GUARDED_BY(m_mutex) = 0;
  std::vector<Call> m_calls GUARDED_BY(m_mutex);
};

// The exception list in memory, safe for the worker threads.
class MemoryExcepList : public ExcepListStore {
 public:
  void Add(const Event& e) override {
    MutexLock hold(&m_mutex);
    m_records[e.m_path] = e;
    ++m_adds;
  }
  void Erase(const Event& e) override {
    MutexLock hold(&m_mutex);
    m_records.erase(e.m_path);
  }
  std::vector<Event> Load() override {
    MutexLock hold(&m_mutex);
    std::vector<Event> out;
    for (const auto& r : m_records) {
      out.push_back(r.second);
    }
    return out;
  }
  bool Has(const std::wstring& path) {
    MutexLock hold(&m_mutex);
    return m_records.count(path) != 0;
  }
  int Adds() {
    MutexLock hold(&m_mutex);
    return m_adds;
  }

 private:
  Mutex m_mutex;
  std::map<std::wstring, Event> m_records GUARDED_BY(m_mutex);
  int m_adds GUARDED_BY(m_mutex) = 0;
};

// Makes Worker4s with `env` and no other task.
class WorkerOnlyFactory : public TaskFactory {
 public:
  explicit WorkerOnlyFactory(const WorkerEnv& env) : m_env(env) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    return new Worker4(owner, ctx, m_env);
  }

 private:
  WorkerEnv m_env;
};

// Polls `done` every 2 ms for at most `max_ms`; whether it came true.
inline bool WaitUntil(const std::function<bool()>& done, int max_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#endif  // DODORUZAVE_CLIENT_WORKER_TEST_UTIL_H_
