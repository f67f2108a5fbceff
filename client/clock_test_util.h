// A clock that tests move by hand.
#ifndef DODORUZAVE_CLIENT_CLOCK_TEST_UTIL_H_
#define DODORUZAVE_CLIENT_CLOCK_TEST_UTIL_H_

#include <functional>
#include <vector>

#include "client/clock.h"
#include "client/task.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// Never sleeps: SleepMs and Wait advance the time at once and then call the
// test's hooks, which may change the world (stop the task, start a server,
// finish events). Wait keeps Task::Wait's contract: -1 when the task is not
// RUN at entry or after the hook.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_t start = 1000000) : m_now_ms(static_cast<long long>(start) * 1000) {}

  time_t Now() override {
    MutexLock hold(&m_mutex);
    return static_cast<time_t>(m_now_ms / 1000);
  }
  void SleepMs(int ms) override {
    Advance(ms);
    if (on_sleep) {
      on_sleep();
    }
  }
  int Wait(Task* task, int seconds) override {
    if (task->GetState() != Task::RUN) {
      return -1;
    }
    {
      MutexLock hold(&m_mutex);
      waits.push_back({static_cast<time_t>(m_now_ms / 1000), seconds});
    }
    Advance(seconds * 1000);
    if (on_wait) {
      on_wait(seconds);
    }
    return task->GetState() == Task::RUN ? 0 : -1;
  }
  void Advance(long long ms) {
    MutexLock hold(&m_mutex);
    m_now_ms += ms;
  }

  struct WaitCall {
    time_t at;  // seconds since 1970, when the wait began
    int seconds;
  };
  // Appended under m_mutex; the test reads it once the waiting task has
  // stopped, so it is not marked as guarded.
  std::vector<WaitCall> waits;
  std::function<void(int seconds)> on_wait;
  std::function<void()> on_sleep;

 private:
  Mutex m_mutex;
  long long m_now_ms GUARDED_BY(m_mutex);
};

#endif  // DODORUZAVE_CLIENT_CLOCK_TEST_UTIL_H_
