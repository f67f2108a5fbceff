// The mailbox through which the task manager hands a worker the events that
// arrive for the path it is working on.
#ifndef DODORUZAVE_CLIENT_TASK_CONTEXT_H_
#define DODORUZAVE_CLIENT_TASK_CONTEXT_H_

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

// Holds the latest server event and the latest local event for one worker's
// path, and how many of each have arrived since the worker last emptied it.
//
// Owned by the task manager, one per worker, for the task manager's life.
// Written by the task manager (under its own mutex, then m_lock) and read and
// emptied by the owning worker without the task manager's mutex; m_lock makes
// every event that a reader sees whole.
class TaskContext {
 public:
  enum Side { SERVER = 0, LOCAL = 1 };

  TaskContext() = default;
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // Stores `e` in its side's slot (replacing what was there), counts it and
  // sets the notify flag.
  void PushEvent(const Event& e) EXCLUDES(m_lock);
  void SetNotify() EXCLUDES(m_lock);
  int GetNotify() const EXCLUDES(m_lock);
  bool IsEmpty() const EXCLUDES(m_lock);
  int GetServerEventCount() const EXCLUDES(m_lock);
  int GetLocalEventCount() const EXCLUDES(m_lock);

  // Copies both slots out and empties the context in one hold of the lock,
  // so the next event starts a fresh count. Returns how many of the two
  // copies are events (not EV_EMPTY).
  int GetEvents(Event* server, Event* local) EXCLUDES(m_lock);

  // Both counts from one hold of the lock, so that they belong together.
  void GetCounts(int* server, int* local) const EXCLUDES(m_lock);

  void Clear() EXCLUDES(m_lock);

 private:
  // Names m_lock in its lock order (its own mutex first).
  friend class TaskManager;

  void ClearLocked() REQUIRES(m_lock);

  mutable Mutex m_lock;
  int m_notify GUARDED_BY(m_lock) = 0;
  Event m_event[2] GUARDED_BY(m_lock);
  int m_count[2] GUARDED_BY(m_lock) = {0, 0};
};

#endif  // DODORUZAVE_CLIENT_TASK_CONTEXT_H_
