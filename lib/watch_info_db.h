// The watch-info database: the watched folder and whether the daemon runs,
// published for other processes on the machine.
#ifndef DODORUZAVE_LIB_WATCH_INFO_DB_H_
#define DODORUZAVE_LIB_WATCH_INFO_DB_H_

#include <string>

// The one row: the watched folder (UTF-8, "/" separators) and the daemon's
// status, 1 while it runs, 0 once it has stopped or before it has started.
struct WatchInfo {
  int daeStatus = 0;
  std::wstring watchPath;
  void clear() { *this = WatchInfo(); }
};

// Process-wide operations on one SQLite file, table `watchinfo`, opened and
// closed by every operation (other processes open it too), each waiting for
// a reader's lock up to its busy time-out. The main thread calls them at
// start-up and shutdown; readers may call getWatchInfo from any thread.
//
// Results: 0, or ERR_INVAL (empty path, text that is not Unicode),
// ERR_TIMEOUT (a reader's lock outlasted the wait), ERR_NOENT (getWatchInfo
// with no row), another negative code when SQLite failed; logged here under
// "watchinfo_db_debug".
class WatchInfoDB {
 public:
  static constexpr int kBusyTimeoutMs = 300000;

  // Stores the path and creates the table.
  static int initialize(const std::wstring& db_path);
  // Makes `folder` the one row, with status 0. A folder recorded by an
  // earlier run under another configuration goes: a reader takes the first
  // row for the daemon's folder.
  static int setWatchPath(const std::wstring& folder);
  // Sets the status of the row: 1 once the daemon has started, 0 when it
  // stops. `busy_ms` bounds the wait for a reader's lock.
  static int updateDaemonStatus(int status, int busy_ms = kBusyTimeoutMs);
  static int getWatchInfo(WatchInfo* info);
};

#endif  // DODORUZAVE_LIB_WATCH_INFO_DB_H_
