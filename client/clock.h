// Wall-clock time and sleeping as the connection pool and the puller see
// them, so that their keep-alive and retry rules can be tested without
// waiting.
#ifndef DODORUZAVE_CLIENT_CLOCK_H_
#define DODORUZAVE_CLIENT_CLOCK_H_

#include <ctime>

class Task;

// Implementations are shared by several threads and must be safe for that.
class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since 1970.
  virtual time_t Now() = 0;
  // Sleeps `ms` milliseconds whatever the caller's state.
  virtual void SleepMs(int ms) = 0;
  // Task::Wait on `task`: sleeps `seconds` while its state stays RUN; 0
  // after the whole time, -1 as soon as the state is not RUN.
  virtual int Wait(Task* task, int seconds) = 0;

  // The real clock; a process-wide object that lives until exit.
  static Clock* System();
};

#endif  // DODORUZAVE_CLIENT_CLOCK_H_
