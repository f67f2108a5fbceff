// The mailbox through which the task manager hands a worker the events that
// arrive for the path it is working on.
#ifndef DODORUZAVE_CLIENT_TASK_CONTEXT_H_
#define DODORUZAVE_CLIENT_TASK_CONTEXT_H_

#include <mutex>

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
  void PushEvent(const Event& e);
  void SetNotify();
  int GetNotify() const;
  bool IsEmpty() const;
  int GetServerEventCount() const;
  int GetLocalEventCount() const;

  // Copies both slots out and empties the context in one hold of the lock,
  // so the next event starts a fresh count. Returns how many of the two
  // copies are events (not EV_EMPTY).
  int GetEvents(Event* server, Event* local);

  void Clear();

  // For a caller that reads several fields at once (the task manager): lock,
  // then the *_nolock accessors, then unlock.
  void lock() { m_lock.lock(); }
  void unlock() { m_lock.unlock(); }
  void clear_nolock();
  int server_count_nolock() const { return m_count[SERVER]; }
  int local_count_nolock() const { return m_count[LOCAL]; }
  const Event& event_nolock(Side side) const { return m_event[side]; }

 private:
  int m_notify = 0;
  Event m_event[2];
  int m_count[2] = {0, 0};
  mutable std::mutex m_lock;
};

#endif  // DODORUZAVE_CLIENT_TASK_CONTEXT_H_
