// How often a directory whose removal the server refused may be rescanned.
#ifndef DODORUZAVE_CLIENT_WORKER_REMOVE_RESCAN_H_
#define DODORUZAVE_CLIENT_WORKER_REMOVE_RESCAN_H_

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// The server refuses to remove a directory (SPROTO_RES_WAIT) while it holds
// a change below it that this client has not seen yet. The removal then
// queues a rescan of the directory, which sorts out what below it still has
// to go. But a rescan of a directory that is missing here brings the same
// removal back at once, and the server refuses it again for as long as its
// change has not arrived: without a limit the two would chase each other.
//
// A rescan of one path may be queued once per delay; the delay starts at
// kFirstDelaySec and doubles with each rescan of the path up to
// kMaxDelaySec. A removal refused again within the delay is left to the
// worker's own retries and setting aside, which back off too. Forget ends a
// path's schedule once its removal has settled (done, or moot because the
// directory is back).
//
// A pure core: the time is passed in. Any thread; the workers share one
// instance (RemoveRescans).
class RescanSchedule {
 public:
  static constexpr time_t kFirstDelaySec = 30;
  static constexpr time_t kMaxDelaySec = 30 * 60;

  // True when a rescan of `path` may be queued at `now`; the path's next
  // rescan then waits for the next delay.
  bool Take(const std::wstring& path, time_t now) EXCLUDES(m_mutex);
  void Forget(const std::wstring& path) EXCLUDES(m_mutex);
  // Paths with a schedule.
  size_t size() const EXCLUDES(m_mutex);

 private:
  struct Entry {
    time_t next = 0;  // seconds since 1970: no rescan before
    time_t delay = 0;
  };
  mutable Mutex m_mutex;
  std::map<std::wstring, Entry> m_entries GUARDED_BY(m_mutex);
};

// The process-wide schedule of the removals; lives until exit.
RescanSchedule& RemoveRescans();

#endif  // DODORUZAVE_CLIENT_WORKER_REMOVE_RESCAN_H_
