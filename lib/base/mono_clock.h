// Monotonic time for deadlines and time-outs. A test puts a clock of its own
// in the place of the system's, so that what a time-out decides can be
// checked without waiting for it. Wall-clock time (seconds since 1970) is
// another matter: see client/clock.h.
#ifndef DODORUZAVE_LIB_BASE_MONO_CLOCK_H_
#define DODORUZAVE_LIB_BASE_MONO_CLOCK_H_

#include <cstdint>

// Implementations are shared by several threads and must be safe for that.
// Users hold a pointer they do not own; the clock outlives them.
class MonoClock {
 public:
  virtual ~MonoClock() = default;

  // Milliseconds since an unspecified start; never decreases.
  virtual int64_t NowMs() = 0;

  // The system's steady clock; a process-wide object that lives until exit.
  static MonoClock* System();
};

#endif  // DODORUZAVE_LIB_BASE_MONO_CLOCK_H_
