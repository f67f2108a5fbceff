/*
 * Stores the watched folder and the daemon status in a one-table SQLite file. initialize() must
 * run first: it records the file path in g_path, and Open refuses every operation while that is
 * empty. Each operation opens its own shared connection through Open and runs its statements
 * through the logged helpers. It then lets the handle close the connection when it leaves scope.
 */
#include "lib/watch_info_db.h"

#include <sqlite3.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/sqlite_util.h"

namespace {

// Log tag used for every message from this file.
const char kTag[] = "watchinfo_db_debug";

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS watchinfo ( \t\twatchpath text unique NOT NULL,  \t\tdaestatus "
    "integer NOT NULL  ); ";
const char kClear[] = "delete from watchinfo;";
const char kInsert[] =
    "insert or replace into watchinfo  (watchpath, daestatus)  values(:path, :status);";
const char kUpdate[] = "update watchinfo  set daestatus=:status; ";
const char kSelect[] = "select * from watchinfo limit 1";

std::string g_path;  // UTF-8; written by initialize before any other use

// A busy database is an error here: the daemon does not try again.
const SQLiteStoreLog kLog = {kTag, "watchinfo-db", false};

// Returns ERR_INVAL before initialize has succeeded, because a failed initialize clears g_path
// again.
int Open(int busy_ms, SQLiteHandle* db) {
  if (g_path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] watchinfo-db(%d): watchinfo-db path is empty.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  return SQLiteOpenShared(kLog, g_path, busy_ms, db);
}

// Passes the caller's line number so the shared logging helper reports where the statement was
// run.
int Run(sqlite3* db, SQLiteStatement& st, int line) {
  return SQLiteRunLogged(kLog, db, st, line);
}

}  // namespace

int WatchInfoDB::initialize(const std::wstring& db_path) {
  std::string path;
  // A failed conversion is reported like an empty path, and g_path keeps its previous value.
  if (db_path.empty() || NativeStrToUTF8(db_path, path) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] watchinfo-db(%d): watchinfo-db path is empty.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  // Set before Open, which reads g_path.
  g_path = path;
  SQLiteHandle db;
  int rc = Open(kBusyTimeoutMs, &db);
  if (rc == 0) {
    rc = SQLiteExecLogged(kLog, db.get(), kCreateTable);
  }
  // Clearing on failure keeps later calls from using a file whose table may not exist.
  if (rc != 0) {
    g_path.clear();
  }
  return rc;
}

int WatchInfoDB::setWatchPath(const std::wstring& folder) {
  std::string key;
  if (folder.empty() || NativeStrToUTF8(folder, key) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] watchinfo-db(%d): sqlite3_mprintf error. folder:(%s)\n", __LINE__,
                   ToUTF8(folder).c_str());
    return ERR_INVAL;
  }
  SQLiteHandle db;
  int rc = Open(kBusyTimeoutMs, &db);
  if (rc != 0) {
    return rc;
  }
  // The delete and the insert run inside one write transaction, and the insert only runs when the
  // delete succeeded.
  return SQLiteWriteTransaction(kLog, db.get(), [&] {
    SQLiteStatement clear(db.get(), kClear);
    int done = Run(db.get(), clear, __LINE__);
    if (done == 0) {
      SQLiteStatement insert(db.get(), kInsert);
      insert.Bind(":path", key).Bind(":status", static_cast<int64_t>(0));
      done = Run(db.get(), insert, __LINE__);
    }
    return done;
  });
}

// The UPDATE has no WHERE clause, so it sets the status of every row in the table.
int WatchInfoDB::updateDaemonStatus(int status, int busy_ms) {
  SQLiteHandle db;
  int rc = Open(busy_ms, &db);
  if (rc == 0) {
    SQLiteStatement st(db.get(), kUpdate);
    st.Bind(":status", static_cast<int64_t>(status));
    rc = Run(db.get(), st, __LINE__);
  }
  return rc;
}

int WatchInfoDB::getWatchInfo(WatchInfo* info) {
  if (info == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] watchinfo-db(%d): input parameter of pwatchInfo is NULL.\n", __LINE__);
    return ERR_INVAL;
  }
  // Cleared first, so every failure path below returns with `info` at its defaults.
  info->clear();
  SQLiteHandle db;
  int rc = Open(kBusyTimeoutMs, &db);
  if (rc != 0) {
    return rc;
  }
  SQLiteStatement st(db.get(), kSelect);
  const int step = st.Step();
  // SQLITE_DONE on the first step means the table has no row.
  if (step == SQLITE_DONE) {
    return ERR_NOENT;
  }
  if (step != SQLITE_ROW) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] watchinfo-db(%d): get fstat info failed. file-path:[%s] errCode:[%d] "
                   "errmsg:[%s]\n",
                   __LINE__, g_path.c_str(), step, sqlite3_errmsg(db.get()));
    return SQLiteSharedToErr(step);
  }
  info->daeStatus = static_cast<int>(st.I64("daestatus"));
  // The stored UTF-8 text is converted back to the native wide form; if that fails, the
  // half-filled result is cleared and ERR_IO returned.
  if (UTF8ToNativeStr(st.Text("watchpath"), info->watchPath) != 0) {
    info->clear();
    return ERR_IO;
  }
  return 0;
}
