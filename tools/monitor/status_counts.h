// The counts of the daemon's file status database that the monitor shows:
// how many paths are SYNCING and how many UNSUPPORTED.
#ifndef DODORUZAVE_TOOLS_MONITOR_STATUS_COUNTS_H_
#define DODORUZAVE_TOOLS_MONITOR_STATUS_COUNTS_H_

#include <string>

struct StatusCounts {
  int syncing = 0;
  int unsupported = 0;
};

// Reads the counts from the database at `db_path` (UTF-8), opened read-only
// (it is never created or changed here), waiting at most `busy_ms` for a
// writer's lock: the daemon must never wait for its monitor, and the
// monitor must not hang on a reader that holds a lock. 0 with `counts`
// filled; ERR_NOENT when there is no database (or no table) yet,
// ERR_TIMEOUT when the lock outlasted the wait, another negative code when
// SQLite failed. Any thread; nothing is kept open.
int ReadStatusCounts(const std::string& db_path, int busy_ms, StatusCounts* counts);

#endif  // DODORUZAVE_TOOLS_MONITOR_STATUS_COUNTS_H_
