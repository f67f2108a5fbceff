// A scoped guard on a mutex.
#ifndef DODORUZAVE_LIB_CRITICAL_SECTION_H_
#define DODORUZAVE_LIB_CRITICAL_SECTION_H_

#include <mutex>

// Holds `mutex` between start and end (or destruction). start and end are
// idempotent, so a scope may leave early with end and let the destructor do
// nothing. A null mutex makes a guard that locks nothing. The file-lock form
// exists for the shared layer's interface and supports no locking.
//
// Used by one thread; the mutex must outlive the guard.
class CriticalSection {
 public:
  explicit CriticalSection(std::mutex* mutex);
  explicit CriticalSection(int fd);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void start();
  void end();

  // File locks are not supported: both return -1.
  int lock(int type);
  int unlock(int type);

 private:
  std::mutex* m_lock_mutex;
  int m_lock_fd;  // -1 when a mutex is used
  bool m_in_lock = false;
};

#endif  // DODORUZAVE_LIB_CRITICAL_SECTION_H_
