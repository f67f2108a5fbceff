/*
 * Keeps a guard that holds an optional mutex from start to end; m_in_lock makes repeated calls do
 * nothing and lets the destructor release only a hold that is still open. The descriptor form
 * stores the fd but locks nothing.
 */
#include "lib/critical_section.h"

#include "lib/base/log.h"

CriticalSection::CriticalSection(Mutex* mutex) : m_lock_mutex(mutex), m_lock_fd(-1) {}

CriticalSection::CriticalSection(int fd) : m_lock_mutex(nullptr), m_lock_fd(fd) {}

CriticalSection::~CriticalSection() {
  end();
}

void CriticalSection::start() {
  if (m_in_lock) {
    return;
  }
  if (m_lock_mutex != nullptr) {
    m_lock_mutex->lock();
  }
  m_in_lock = true;
  Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                 "[DEBUG] utility(%d): entering critical section\n", __LINE__);
}

void CriticalSection::end() {
  if (!m_in_lock) {
    return;
  }
  Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                 "[DEBUG] utility(%d): leaving critical section\n", __LINE__);
  // A null mutex still toggles m_in_lock, so start and end pair up as usual.
  if (m_lock_mutex != nullptr) {
    m_lock_mutex->unlock();
  }
  m_in_lock = false;
}

int CriticalSection::lock(int type) {
  (void)type;
  return -1;
}

int CriticalSection::unlock(int type) {
  (void)type;
  return -1;
}
