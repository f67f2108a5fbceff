// The file event database: the synchronised state of every path and the
// sync id up to which server events have been applied.
#ifndef DODORUZAVE_CLIENT_FILE_EVENT_DB_H_
#define DODORUZAVE_CLIENT_FILE_EVENT_DB_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/file_event_info.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/sqlite_util.h"

struct sqlite3_context;
struct sqlite3_value;

// One existing row below a directory, as getFileList hands it on. `path` is
// the stored form: relative, without a leading "/".
struct FileEventEntry {
  bool isDir = false;
  uint32_t mtime = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;   // bytes
  std::wstring path;
};

// Process-wide store over one SQLite file, opened by the main thread at
// start-up (initialize) and closed at shutdown (destroy); no operation runs
// before or after. The connection, its path and m_dbMutex are static; every
// static operation may be called from any thread. m_dbMutex is a leaf lock,
// held from building a statement to the end of reading its result and never
// while calling out (the only code run under it is SQLite's, and the
// removal of signature files after a commit, which touches only the file
// system).
//
// Paths in memory carry a leading "/", keys in the table do not. A key is
// at most kMaxKeyBytes of UTF-8: longer paths, empty ones, text that is
// not Unicode and text holding a zero character are refused with ERR_INVAL
// before any SQL, never cut, so two paths can never share a row.
//
// Results: 0 on success, a negative ERR_* code on failure; SQLite codes are
// translated where SQLite is called. Subtree clauses match the directory's
// own row and what lies below it, and nothing else, whatever characters
// ("*", "?", "[", "'") its name holds.
//
// Instances only carry m_eventInfo for the pointer form of getEventInfo and
// contains; an instance is used by one thread at a time.
class FileEventDB {
 public:
  static constexpr size_t kMaxKeyBytes = 1023;

  // Opens (creating when new) the database at `path` and its schema. 0, also
  // when already open; a negative code with the store left closed.
  static int initialize(const std::wstring& path) EXCLUDES(m_dbMutex);
  static void destroy() EXCLUDES(m_dbMutex);

  // The row of `path`: 0 and `info` filled; ERR_NOENT when there is none
  // (`info.path` emptied, the rest untouched); another negative code on
  // failure. For a directory, syncID is the largest of the directory's and
  // all rows below it, tombstones included.
  static int getEventInfo(const std::wstring& path, ClientFileEventInfo& info) EXCLUDES(m_dbMutex);
  // The row in m_eventInfo, or null when the form above fails.
  EVENTINFO* getEventInfo(const std::wstring& path);
  bool contains(const std::wstring& path);

  // Inserts or replaces the row of info.path. A removed directory
  // (SFT_DIR, FS_DEL) instead turns its row and every existing row below it
  // whose syncID is not newer than info.syncID into tombstones; newer rows
  // stay, and a directory without a row gets none. A replace does not remove
  // the old row's signature file; the tombstones' signature files are
  // removed once the update has committed.
  static int setEventInfo(const ClientFileEventInfo& info) EXCLUDES(m_dbMutex);

  // Deletes the row of `path` and every row below it in one transaction, and
  // once it has committed their signature files (named through the delete
  // trigger). rmEventInfoV3 first raises the parent directory's syncID to
  // the removed row's when that is newer, in the same transaction. A
  // failure rolls the whole of it back and leaves every file.
  static int rmEventInfoV3(const std::wstring& path);
  static int rmEventInfo(const std::wstring& path);

  static int getSyncId(uint64_t& syncId) EXCLUDES(m_dbMutex);
  static int setSyncId(uint64_t syncId) EXCLUDES(m_dbMutex);

  // The path ("/a/b") and signature file of every existing file row that
  // names one, in one read: the start-up check visits them all. 0 or a
  // negative code; `out` is appended to.
  static int listSignPaths(std::vector<std::pair<std::wstring, std::wstring>>& out)
      EXCLUDES(m_dbMutex);

  // Every existing (non-tombstone) row strictly below `dir`, or every
  // existing row when `dir` is empty or "/", in the database's order.
  static int listEntries(const std::wstring& dir, std::vector<FileEventEntry>& entries)
      EXCLUDES(m_dbMutex);

  // The rows listEntries(dir) gives whose row id is above *after, at most
  // `max_rows` of them, in row-id order, appended to `entries`; *after
  // becomes the last one's id. Pages through a large table without holding
  // the lock for all of it: a row rewritten meanwhile comes again later,
  // under its new id. 0 (also when none is left); a negative code.
  static int listEntriesPage(const std::wstring& dir, int64_t* after, size_t max_rows,
                             std::vector<FileEventEntry>& entries) EXCLUDES(m_dbMutex);

  // Adds listEntries(dir) to `list` with its AddDirectory(path, mtime) and
  // AddFile(path, mtime, size). The rows are read first and the lock is
  // released before the list is touched.
  template <class List>
  static int getFileList(List* list, const std::wstring& dir);

  // Fault switch for tests: the `nth` commit from now (1: the next one) is
  // refused and its transaction rolled back, as when the commit cannot be
  // written; 0 disarms it. Any thread.
  static void FailCommit(int nth) EXCLUDES(m_dbMutex);

  // The SQL function remove_signature(path), run by the delete trigger inside
  // a statement, so with m_dbMutex held: adds the path to the list given as
  // the function's user data (m_pendingSigns) and always yields 0. The file itself goes only once
  // the deletion has committed (SettleSigns); removing it here would leave a row that names a
  // missing file whenever the commit then fails.
  static void SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

 private:
  // rmEventInfo, and with `raise_parent` rmEventInfoV3.
  static int RemoveSubtree(const std::wstring& path, bool raise_parent) EXCLUDES(m_dbMutex);
  // Adds to m_pendingSigns the signature paths of the live rows at and
  // below `key` (UTF-8, no leading "/") whose sync id is at most `sync_id`.
  static void CollectSignPaths(const std::string& key, uint64_t sync_id) REQUIRES(m_dbMutex);
  // Ends a statement or transaction that named signature files for removal:
  // when `rc` (its SQLite result) is SQLITE_OK it committed and the files
  // go; otherwise its rows are still there, still name them, and they stay.
  // Empties m_pendingSigns either way; returns SQLiteToErr(rc).
  static int SettleSigns(int rc) REQUIRES(m_dbMutex);

  static Mutex m_dbMutex;
  static SQLiteHandle m_db GUARDED_BY(m_dbMutex);
  static std::string m_eventDBPath GUARDED_BY(m_dbMutex);  // UTF-8
  static int m_failCommit GUARDED_BY(m_dbMutex);           // FailCommit's count
  // Signature files of rows deleted or tombstoned by the statement under
  // way, in UTF-8; empty between operations.
  static std::vector<std::string> m_pendingSigns GUARDED_BY(m_dbMutex);

  EVENTINFO m_eventInfo;
};

template <class List>
int FileEventDB::getFileList(List* list, const std::wstring& dir) {
  std::vector<FileEventEntry> entries;
  const int rc = listEntries(dir, entries);
  if (rc < 0) {
    return rc;
  }
  // The list's own refusals (a name it already holds) do not stop the rest.
  for (const FileEventEntry& e : entries) {
    if (e.isDir) {
      list->AddDirectory(e.path, e.mtime);
    } else {
      list->AddFile(e.path, e.mtime, e.size);
    }
  }
  return 0;
}

#endif  // DODORUZAVE_CLIENT_FILE_EVENT_DB_H_
