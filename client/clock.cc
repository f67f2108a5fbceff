/*
 * The real Clock: time() for Now, nanosleep for SleepMs and Task::Wait for Wait, served from one
 * static instance.
 */
#include "client/clock.h"

#include <errno.h>
#include <time.h>

#include "client/task.h"

namespace {

class SystemClock : public Clock {
 public:
  time_t Now() override { return time(nullptr); }
  void SleepMs(int ms) override {
    if (ms <= 0) {
      return;
    }
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so after a signal only the remainder is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  int Wait(Task* task, int seconds) override { return task->Wait(seconds); }
};

}  // namespace

Clock* Clock::System() {
  static SystemClock clock;
  return &clock;
}
