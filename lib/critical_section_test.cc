#include "lib/critical_section.h"

#include <gtest/gtest.h>

#include "lib/base/mutex.h"

namespace {

// Whether another holder could take `mu` now. Kept from the analysis: it
// probes a mutex that the guard under test may hold.
bool Free(Mutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  if (!mu->try_lock()) {
    return false;
  }
  mu->unlock();
  return true;
}

// A second start or end in a row: the analysis reports it, the guard must
// take it in its stride.
void Again(CriticalSection* cs, void (CriticalSection::*step)()) NO_THREAD_SAFETY_ANALYSIS {
  (cs->*step)();
}

}  // namespace

TEST(CriticalSectionTest, HoldsTheMutexFromStartToEnd) {
  Mutex mu;
  {
    CriticalSection cs(&mu);
    EXPECT_TRUE(Free(&mu));  // not locked before start
    cs.start();
    Again(&cs, &CriticalSection::start);  // must not deadlock or lock twice
    EXPECT_FALSE(Free(&mu));
    cs.end();
    EXPECT_TRUE(Free(&mu));
    Again(&cs, &CriticalSection::end);  // must not unlock someone else's hold
    cs.start();
  }
  // The destructor released it.
  EXPECT_TRUE(Free(&mu));

  CriticalSection none(static_cast<Mutex*>(nullptr));
  none.start();
  none.end();
  CriticalSection file(3);
  EXPECT_EQ(file.lock(1), -1);
  EXPECT_EQ(file.unlock(1), -1);
}
