// The path-keyed first-in first-out event queue.
#ifndef DODORUZAVE_CLIENT_EVENT_LIST_H_
#define DODORUZAVE_CLIENT_EVENT_LIST_H_

#include <list>
#include <map>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

// A queue of events, oldest first, holding at most one event per path: a
// newer event for a queued path takes the older one's place (and keeps its
// position), so a path that changes often is not starved by later paths.
// Paths compare exactly, code unit by code unit; a rename is keyed by its
// source path.
//
// Owns its events. Every operation takes the list's own mutex for its whole
// run, so any thread may call them; callers that hold the task manager's
// mutex take it first (lock order: task manager, then list).
class EventList {
 public:
  using const_iterator = std::list<Event>::const_iterator;

  // `capacity` is recorded only: no event is ever refused because of it,
  // since refusing one would lose a change.
  explicit EventList(int capacity);
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  // 1: appended at the tail. 0: an event with the same path was queued; it
  // is copied to `replaced` and overwritten whole (flags included) in place.
  int Push(const Event& e, Event* replaced) EXCLUDES(m_mutex);
  int Push(const Event& e) EXCLUDES(m_mutex);

  // 0: the head event is removed into `out`; -1: empty (`out` untouched).
  int Pop(Event* out) EXCLUDES(m_mutex);
  // 0: the event queued under exactly `path` is removed into `out`; -1: none.
  int Pop(const std::wstring& path, Event* out) EXCLUDES(m_mutex);
  // 0: the event queued under exactly `path` is copied to `out` and stays
  // queued; -1: none.
  int Get(const std::wstring& path, Event* out) const EXCLUDES(m_mutex);

  int Size() const EXCLUDES(m_mutex);
  bool IsEmpty() const EXCLUDES(m_mutex);
  void Clear() EXCLUDES(m_mutex);
  int max_size() const { return m_max_size; }

  // A read-only walk from oldest to newest. Not guarded: only for a caller
  // that keeps every writer of this list out (e.g. by holding the task
  // manager's mutex, under which all of them run). That lock is the
  // caller's, which the list cannot name, so the analysis is off here.
  const_iterator cbegin() const NO_THREAD_SAFETY_ANALYSIS { return m_queue.cbegin(); }
  const_iterator cend() const NO_THREAD_SAFETY_ANALYSIS { return m_queue.cend(); }

 private:
  // Names m_mutex in its lock order (its own mutex first).
  friend class TaskManager;

  const int m_max_size;
  mutable Mutex m_mutex;
  // Invariant: one entry per queued event, under its m_path; no two queued
  // events share a path.
  std::map<std::wstring, std::list<Event>::iterator> m_index GUARDED_BY(m_mutex);
  std::list<Event> m_queue GUARDED_BY(m_mutex);
};

#endif  // DODORUZAVE_CLIENT_EVENT_LIST_H_
