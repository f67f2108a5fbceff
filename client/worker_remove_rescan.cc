/*
 * Tracks, per path and under one mutex, the earliest time a directory rescan may be queued again;
 * Forget drops a path, so its next Take is granted at once.
 */
#include "client/worker_remove_rescan.h"

bool RescanSchedule::Take(const std::wstring& path, time_t now) {
  MutexLock hold(&m_mutex);
  auto it = m_entries.find(path);
  if (it == m_entries.end()) {
    Entry& e = m_entries[path];
    e.delay = kFirstDelaySec;
    e.next = now + e.delay;
    return true;
  }
  Entry& e = it->second;
  if (now < e.next) {
    return false;
  }
  // For example, Takes at 0, 30 and 90 succeed with delays of 30, 60 and then 120, capped at
  // kMaxDelaySec.
  e.delay = e.delay * 2 < kMaxDelaySec ? e.delay * 2 : kMaxDelaySec;
  e.next = now + e.delay;
  return true;
}

void RescanSchedule::Forget(const std::wstring& path) {
  MutexLock hold(&m_mutex);
  m_entries.erase(path);
}

size_t RescanSchedule::size() const {
  MutexLock hold(&m_mutex);
  return m_entries.size();
}

RescanSchedule& RemoveRescans() {
  static RescanSchedule schedule;
  return schedule;
}
