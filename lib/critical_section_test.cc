#include "lib/critical_section.h"

#include <mutex>

#include <gtest/gtest.h>

TEST(CriticalSectionTest, HoldsTheMutexFromStartToEnd) {
  std::mutex mu;
  {
    CriticalSection cs(&mu);
    EXPECT_TRUE(mu.try_lock());  // not locked before start
    mu.unlock();
    cs.start();
    cs.start();  // a second start must not deadlock or lock twice
    EXPECT_FALSE(mu.try_lock());
    cs.end();
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
    cs.end();  // a second end must not unlock someone else's hold
    cs.start();
  }
  // The destructor released it.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();

  CriticalSection none(static_cast<std::mutex*>(nullptr));
  none.start();
  none.end();
  CriticalSection file(3);
  EXPECT_EQ(file.lock(1), -1);
  EXPECT_EQ(file.unlock(1), -1);
}
