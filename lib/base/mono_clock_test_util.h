// A monotonic clock that tests move by hand.
#ifndef DODORUZAVE_LIB_BASE_MONO_CLOCK_TEST_UTIL_H_
#define DODORUZAVE_LIB_BASE_MONO_CLOCK_TEST_UTIL_H_

#include <atomic>
#include <cstdint>

#include "lib/base/mono_clock.h"

// Stands still but for Advance, and for `step_ms` after every reading: a
// step lets a loop that waits for time to pass run through its waits at
// once. Any thread may read or move it.
class FakeMonoClock : public MonoClock {
 public:
  explicit FakeMonoClock(int64_t start_ms = 1000000, int64_t step_ms = 0)
      : m_now_ms(start_ms), m_step_ms(step_ms) {}

  int64_t NowMs() override { return m_now_ms.fetch_add(m_step_ms); }
  void Advance(int64_t ms) { m_now_ms.fetch_add(ms); }
  // The time without reading it (no step).
  int64_t Peek() const { return m_now_ms.load(); }

 private:
  std::atomic<int64_t> m_now_ms;
  const int64_t m_step_ms;
};

#endif  // DODORUZAVE_LIB_BASE_MONO_CLOCK_TEST_UTIL_H_
