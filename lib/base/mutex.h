// A mutex and its scoped holder that the compiler's lock analysis knows
// (std::mutex carries no marks in libstdc++). Waits on a condition go
// through std::condition_variable_any with the holder, which releases and
// retakes the mutex inside the wait.
#ifndef DODORUZAVE_LIB_BASE_MUTEX_H_
#define DODORUZAVE_LIB_BASE_MUTEX_H_

#include <mutex>

#include "lib/base/thread_annotations.h"

// Not recursive. Neither copyable nor movable; shared by the threads of the
// object that owns it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // For code that states a contract it cannot show to the analysis.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_mutex;
};

// Holds a mutex for its scope. lock()/unlock() exist for
// std::condition_variable_any, which leaves the mutex held on return.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->lock(); }
  ~MutexLock() RELEASE() { m_mutex->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { m_mutex->lock(); }
  void unlock() RELEASE() { m_mutex->unlock(); }

 private:
  Mutex* m_mutex;
};

#endif  // DODORUZAVE_LIB_BASE_MUTEX_H_
