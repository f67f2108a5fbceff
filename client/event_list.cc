/*
 * Implements EventList with a std::list holding events in arrival order and a map from each queued
 * path to its list iterator, so a lookup by path needs no walk. Each method locks m_mutex for its
 * whole body and changes the map and the list together.
 */
#include "client/event_list.h"

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {
const char kTag[] = "event_list_debug";
}  // namespace

EventList::EventList(int capacity) : m_max_size(capacity) {}

int EventList::Push(const Event& e, Event* replaced) {
  MutexLock hold(&m_mutex);
  auto found = m_index.find(e.m_path);
  if (found == m_index.end()) {
    m_queue.push_back(e);
    // std::prev(end()) is the element just appended; list iterators stay valid while other
    // elements come and go, so the stored one remains good until this event leaves the queue.
    m_index.emplace(e.m_path, std::prev(m_queue.end()));
    return 1;
  }
  Event& queued = *found->second;
  if (replaced != nullptr) {
    *replaced = queued;
  }
  if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] event-list(%d): old event (%s) replaced by new event (%s)...\n",
                   __LINE__, ToUTF8(queued.toString()).c_str(), ToUTF8(e.toString()).c_str());
  }
  queued = e;
  return 0;
}

int EventList::Push(const Event& e) {
  return Push(e, nullptr);
}

int EventList::Pop(Event* out) {
  MutexLock hold(&m_mutex);
  if (m_queue.empty()) {
    return -1;
  }
  // The key is read before the event is moved out, since a moved-from path holds an unspecified
  // value.
  m_index.erase(m_queue.front().m_path);
  *out = std::move(m_queue.front());
  m_queue.pop_front();
  return 0;
}

int EventList::Pop(const std::wstring& path, Event* out) {
  MutexLock hold(&m_mutex);
  auto found = m_index.find(path);
  if (found == m_index.end()) {
    return -1;
  }
  auto pos = found->second;
  m_index.erase(found);
  *out = std::move(*pos);
  m_queue.erase(pos);
  return 0;
}

int EventList::Get(const std::wstring& path, Event* out) const {
  MutexLock hold(&m_mutex);
  auto found = m_index.find(path);
  if (found == m_index.end()) {
    return -1;
  }
  *out = *found->second;
  return 0;
}

int EventList::Size() const {
  MutexLock hold(&m_mutex);
  return static_cast<int>(m_queue.size());
}

bool EventList::IsEmpty() const {
  MutexLock hold(&m_mutex);
  return m_queue.empty();
}

void EventList::Clear() {
  MutexLock hold(&m_mutex);
  m_index.clear();
  m_queue.clear();
}
