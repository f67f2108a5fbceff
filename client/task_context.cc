/*
 * Keeps only the newest event of each side and a count of arrivals, all under m_lock. GetEvents
 * hands both over and resets them in one step.
 */
#include "client/task_context.h"

void TaskContext::PushEvent(const Event& e) {
  MutexLock hold(&m_lock);
  // The slot is overwritten, so two local events leave only the second, with a count of 2.
  int side = e.isServerEvent() ? SERVER : LOCAL;
  m_event[side] = e;
  ++m_count[side];
  m_notify = 1;
}

void TaskContext::SetNotify() {
  MutexLock hold(&m_lock);
  m_notify = 1;
}

int TaskContext::GetNotify() const {
  MutexLock hold(&m_lock);
  return m_notify;
}

bool TaskContext::IsEmpty() const {
  MutexLock hold(&m_lock);
  return m_count[SERVER] == 0 && m_count[LOCAL] == 0;
}

int TaskContext::GetServerEventCount() const {
  MutexLock hold(&m_lock);
  return m_count[SERVER];
}

int TaskContext::GetLocalEventCount() const {
  MutexLock hold(&m_lock);
  return m_count[LOCAL];
}

int TaskContext::GetEvents(Event* server, Event* local) {
  MutexLock hold(&m_lock);
  *server = m_event[SERVER];
  *local = m_event[LOCAL];
  // Clearing in the same hold means no event pushed between the copy and the reset is lost.
  ClearLocked();
  return (server->isValid() ? 1 : 0) + (local->isValid() ? 1 : 0);
}

void TaskContext::GetCounts(int* server, int* local) const {
  MutexLock hold(&m_lock);
  *server = m_count[SERVER];
  *local = m_count[LOCAL];
}

void TaskContext::Clear() {
  MutexLock hold(&m_lock);
  ClearLocked();
}

void TaskContext::ClearLocked() {
  m_notify = 0;
  m_event[SERVER] = Event();
  m_event[LOCAL] = Event();
  m_count[SERVER] = 0;
  m_count[LOCAL] = 0;
}
