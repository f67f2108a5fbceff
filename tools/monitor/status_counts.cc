/*
 * Counts SYNCING and UNSUPPORTED rows in the daemon's status database through a short-lived
 * read-only SQLite connection, mapping SQLite's failures to the project's error codes.
 */
#include "tools/monitor/status_counts.h"

#include <sqlite3.h>

#include "lib/base/errors.h"
#include "lib/file_status_db.h"
#include "lib/sqlite_util.h"

int ReadStatusCounts(const std::string& db_path, int busy_ms, StatusCounts* counts) {
  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before any check so the handle is closed on every return, including a failed open.
  SQLiteHandle db(raw);
  // A read-only open never creates the file, so a missing database shows up here.
  if (open_rc == SQLITE_CANTOPEN) {
    return ERR_NOENT;
  }
  if (open_rc != SQLITE_OK) {
    return SQLiteToErr(open_rc);
  }
  sqlite3_busy_timeout(raw, busy_ms);
  // Each comparison yields 0 or 1, so SUM counts matches; COALESCE turns the NULL sum of an empty
  // table into 0.
  SQLiteStatement st(raw,
                     "SELECT COALESCE(SUM(syncStatus = ?), 0), COALESCE(SUM(syncStatus = ?), 0) "
                     "FROM fstatinfo");
  st.Bind(1, int64_t{FileStatusDB::SYNCING}).Bind(2, int64_t{FileStatusDB::UNSUPPORT});
  const int rc = st.Step();
  if (rc != SQLITE_ROW) {
    // A database the daemon has not set up yet has no table.
    if (!st.ok() && sqlite3_errcode(raw) == SQLITE_ERROR) {
      return ERR_NOENT;
    }
    return rc == SQLITE_BUSY ? ERR_TIMEOUT : SQLiteToErr(rc);
  }
  counts->syncing = static_cast<int>(st.I64(0));
  counts->unsupported = static_cast<int>(st.I64(1));
  return 0;
}
