// How long a worker lets a file settle before it prepares its upload again,
// after an attempt found the file changing while it was prepared.
#ifndef DODORUZAVE_CLIENT_WORKER_UPLOAD_SETTLE_H_
#define DODORUZAVE_CLIENT_WORKER_UPLOAD_SETTLE_H_

#include <string>

class Clock;
class Event;
class Task;

// A file being written (a download of another program, a recording, a log)
// changes again and again, and each attempt to upload it hashes, copies and
// signs all of it before it notices. So after each such attempt (ERR_INT
// from an upload) the next one waits longer: kFirstMs, doubling up to
// kMaxMs. The first attempt that finds the file still sends it, so a file
// is sent at most kMaxMs after its last write. Any other result, another
// path, or an event that is not an upload starts over.
//
// A value of one worker's loop, used by its thread only.
class UploadSettle {
 public:
  static constexpr int kFirstMs = 500;
  static constexpr int kMaxMs = 4000;

  // After an attempt at `e` that ended with `code`: how many milliseconds
  // to wait before the next attempt at its path (0: none).
  int After(const Event& e, int code);

  // Sleeps `ms` on `clock` in steps of Task::kWaitStepMs while `task` runs;
  // a pause or a stop ends it within one step.
  static void Wait(Clock* clock, const Task& task, int ms);

 private:
  std::wstring m_path;
  int m_delay_ms = 0;
};

#endif  // DODORUZAVE_CLIENT_WORKER_UPLOAD_SETTLE_H_
