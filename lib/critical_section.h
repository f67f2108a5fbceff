// A scoped guard on a mutex.
#ifndef DODORUZAVE_LIB_CRITICAL_SECTION_H_
#define DODORUZAVE_LIB_CRITICAL_SECTION_H_

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// Holds `mutex` between start and end (or destruction). start and end are
// idempotent, so a scope may leave early with end and let the destructor do
// nothing. A null mutex makes a guard that locks nothing. The file-lock form
// exists for the shared layer's interface and supports no locking.
//
// The lock analysis follows the guard: what `mutex` guards may be touched
// between start and end. It does not know the idempotence: a second start or
// end in a row, harmless at run time, is reported as a double lock or
// unlock. The file-lock form guards nothing and is not followed.
//
// Used by one thread; the mutex must outlive the guard.
class SCOPED_CAPABILITY CriticalSection {
 public:
  explicit CriticalSection(Mutex* mutex) EXCLUDES(mutex);
  explicit CriticalSection(int fd) NO_THREAD_SAFETY_ANALYSIS;
  ~CriticalSection() RELEASE();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void start() ACQUIRE();
  void end() RELEASE();

  // File locks are not supported: both return -1.
  int lock(int type);
  int unlock(int type);

 private:
  Mutex* m_lock_mutex;
  [[maybe_unused]] int m_lock_fd;  // -1 when a mutex is used
  bool m_in_lock = false;
};

#endif  // DODORUZAVE_LIB_CRITICAL_SECTION_H_
