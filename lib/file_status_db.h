// The file status database: for each local path that is queued, being
// synchronised or not supported, its status, published for other processes
// on the machine (the user interface, file manager overlays) to read.
#ifndef DODORUZAVE_LIB_FILE_STATUS_DB_H_
#define DODORUZAVE_LIB_FILE_STATUS_DB_H_

#include <string>
#include <vector>

// One row: `path` is the full local path (the watched folder followed by the
// path below it, "/" separators), `fileType` 0 file or 1 directory,
// `syncStatus` one of FileStatusDB's statuses.
struct FileStatusInfo {
  int fileType = 0;
  int syncStatus = 0;
  std::wstring path;
  void clear() { *this = FileStatusInfo(); }
};

// One queued write of a batch (ApplyBatch): the record of `path` (UTF-8) set
// to `file_type` and `sync_status`, or, with `remove`, the records of `path`
// and of everything below it removed.
struct FileStatusChange {
  std::string path;
  bool remove = false;
  int file_type = 0;
  int sync_status = 0;
};

// Process-wide operations on one SQLite file, table `fstatinfo`. Other
// processes open the same file, so no connection is kept: every operation
// opens the database, waits for a reader's lock up to its busy time-out,
// runs and closes. initialize runs once on the main thread before any other
// operation (they use the path it stored); after that every operation may
// be called from any thread.
//
// Paths are compared exactly (byte for byte, case included). A subtree is a
// path's own row and the rows below it ("path/..."), whatever "*", "?" or
// "[" the path holds.
//
// Results: 0 (or the stated value) on success; ERR_INVAL for an empty path
// or one that is not Unicode, ERR_TIMEOUT when a reader's lock outlasted the
// busy time-out, another negative code when SQLite failed. Each failure is
// logged here under "fstat_db_debug".
class FileStatusDB {
 public:
  enum Status { UNKNOWN = 0, SYNCED = 1, SYNCING = 2, UNSUPPORT = 3 };
  // How long an operation waits for another process's lock.
  static constexpr int kBusyTimeoutMs = 300000;

  // Stores the path and creates the table and its index.
  static int initialize(const std::wstring& db_path);
  // Every SYNCING record becomes SYNCED: called at start-up and at shutdown,
  // so no record says syncing while no daemon runs. `busy_ms` bounds the
  // wait for a reader's lock.
  static int updateAllSyncingEntry(int busy_ms = kBusyTimeoutMs);
  // Inserts or replaces the record of info.path.
  static int setFileSyncStat(const FileStatusInfo& info);
  // Removes the record of info.path and of everything below it.
  static int rmFileSyncStat(const FileStatusInfo& info);
  // Removes every record with `status` from the database at `db_path`.
  static int rmEntryBySyncStatus(const std::wstring& db_path, int status);
  // Whether some record strictly below `dir` is SYNCING; false on failure.
  static bool isAnySubFileDirSyncing(const std::wstring& dir);
  // Whether any record is SYNCING; false on failure.
  static bool isAnyFileSyncing();
  // The record of exactly `path`: 0 with `info` filled, ERR_NOENT when there
  // is none (`info` cleared).
  static int getFileSyncStat(const std::wstring& path, FileStatusInfo* info);

  // Applies `changes` in order in one transaction, waiting at most `busy_ms`
  // for a reader's lock: all of them or, on failure, none.
  static int ApplyBatch(const std::vector<FileStatusChange>& changes, int busy_ms);

  // The stored database path (UTF-8); empty before initialize.
  static const std::string& Path();
};

#endif  // DODORUZAVE_LIB_FILE_STATUS_DB_H_
