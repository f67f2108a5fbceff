/*
 * Turns each attempt's result into a pause before the same path is tried again, and sleeps that
 * pause in slices that a paused or stopped task cuts short.
 */
#include "client/worker_upload_settle.h"

#include <algorithm>

#include "client/clock.h"
#include "client/task.h"
#include "lib/base/errors.h"
#include "lib/event.h"

int UploadSettle::After(const Event& e, int code) {
  const bool upload = e.isLocalEvent() && e.m_type != Event::EV_REMOVE;
  if (!upload || code != ERR_INT) {
    m_path.clear();
    m_delay_ms = 0;
    return 0;
  }
  if (e.m_path != m_path || m_delay_ms == 0) {
    m_path = e.m_path;
    m_delay_ms = kFirstMs;
  } else {
    // Example for one path: 500, 1000, 2000, 4000, then 4000 again.
    m_delay_ms = std::min(m_delay_ms * 2, kMaxMs);
  }
  return m_delay_ms;
}

void UploadSettle::Wait(Clock* clock, const Task& task, int ms) {
  for (int left = ms; left > 0 && task.GetState() == Task::RUN; left -= Task::kWaitStepMs) {
    clock->SleepMs(std::min(left, Task::kWaitStepMs));
  }
}
