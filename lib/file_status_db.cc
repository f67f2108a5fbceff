/*
 * Reads and writes the file status table of an SQLite database that other processes share;
 * initialize creates the table and index and records the path. Each call opens its own connection
 * with a busy wait, binds every value and logs failures. Paths are stored as UTF-8 keys, and a
 * subtree is matched as the path itself plus a GLOB pattern for what lies below it. Writes go
 * through ApplyBatch, which runs set and remove changes in one write transaction and stops at the
 * first failure; the single set and remove calls are one-change batches.
 */
#include "lib/file_status_db.h"

#include <sqlite3.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/sqlite_util.h"

namespace {

const char kTag[] = "fstat_db_debug";

// The layout other processes read; the text is theirs as much as ours.
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS fstatinfo (        id   INTEGER PRIMARY KEY AUTOINCREMENT, "
    "\t\tpath text unique NOT NULL,  \t\tfileType integer NOT NULL,  \t\tsyncStatus integer NOT "
    "NULL  ); ";
const char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";

// Every value is bound; a subtree is :path and, through :below (the path as
// a literal GLOB pattern followed by "/*"), what lies under it. "=" and GLOB
// compare bytes: LIKE would give two names that differ in the case of an
// ASCII letter one record.
const char kSyncingToSynced[] = "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2";
// Because id is NULL and path is unique, setting an existing path deletes its row and inserts a
// new one, which AUTOINCREMENT gives a new id.
const char kSet[] =
    "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, :path, "
    ":type, :status);";
const char kRemove[] = "delete from fstatinfo where (path = :path OR path GLOB :below)";
const char kRemoveByStatus[] = "delete from fstatinfo where syncStatus=:status";
const char kAnyBelowSyncing[] =
    "select id from fstatinfo where path GLOB :below and syncStatus=2 limit 1";
const char kAnySyncing[] = "select id from fstatinfo where syncStatus=2 limit 1";
const char kGet[] = "select * from fstatinfo where path = :path";

// Empty until initialize succeeds; until then every call that opens g_path fails in Open with
// ERR_INVAL.
std::string g_path;  // UTF-8; written by initialize before any other use

const SQLiteStoreLog kLog = {kTag, "file-status-db", true};

// Opens `path` with a busy wait of `busy_ms`. 0 or a negative code (logged).
int Open(const std::string& path, int busy_ms, SQLiteHandle* db) {
  if (path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] file-status-db(%d): fstat-db path is empty.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  return SQLiteOpenShared(kLog, path, busy_ms, db);
}

// Runs a statement to its end. 0 or a negative code (logged; a busy
// database at debug level only: the caller decides whether that is a
// failure, and the batch writer tries again).
int Run(sqlite3* db, SQLiteStatement& st, int line) {
  return SQLiteRunLogged(kLog, db, st, line);
}

// Rejects an empty path, text that does not convert to UTF-8, and a key containing a zero byte.
int Key(const std::wstring& path, std::string* key, int line) {
  if (path.empty() || NativeStrToUTF8(path, *key) != 0 || key->find('\0') != std::string::npos) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] file-status-db(%d): filepath is empty or not Unicode.\n", line);
    return ERR_INVAL;
  }
  return 0;
}

std::string Below(const std::string& key) {
  // For "/w/a" the pattern matches "/w/a/x" and deeper paths, but not "/w/ab" or "/w/a b".
  return SQLiteGlobLiteral(key) + "/*";
}

// Opens its own connection and runs `sql` with nothing bound.
int RunOne(const char* sql, const std::string& path, int busy_ms, int line) {
  SQLiteHandle db;
  int rc = Open(path, busy_ms, &db);
  if (rc == 0) {
    SQLiteStatement st(db.get(), sql);
    rc = Run(db.get(), st, line);
  }
  return rc;
}

int Apply(sqlite3* db, const FileStatusChange& c) {
  if (c.remove) {
    SQLiteStatement st(db, kRemove);
    // One statement removes the path and everything below it.
    st.Bind(":path", c.path).Bind(":below", Below(c.path));
    return Run(db, st, __LINE__);
  }
  SQLiteStatement st(db, kSet);
  st.Bind(":path", c.path)
      .Bind(":type", static_cast<int64_t>(c.file_type))
      .Bind(":status", static_cast<int64_t>(c.sync_status));
  return Run(db, st, __LINE__);
}

// Whether `sql` with :below bound (when given) yields a row.
bool AnyRow(const char* sql, const std::string* below) {
  SQLiteHandle db;
  if (Open(g_path, FileStatusDB::kBusyTimeoutMs, &db) != 0) {
    return false;
  }
  SQLiteStatement st(db.get(), sql);
  if (below != nullptr) {
    st.Bind(":below", *below);
  }
  // Only the first step matters: a row means yes, and a failure is logged and counts as no.
  const int rc = st.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] file-status-db(%d): get_table error. sql:[%s] errCode:[%d] "
                   "errmsg:[%s]\n",
                   __LINE__, sql, rc, sqlite3_errmsg(db.get()));
  }
  return rc == SQLITE_ROW;
}

}  // namespace

int FileStatusDB::initialize(const std::wstring& db_path) {
  std::string path;
  if (db_path.empty() || NativeStrToUTF8(db_path, path) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] file-status-db(%d): fstat-db path is empty.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  SQLiteHandle db;
  int rc = Open(path, kBusyTimeoutMs, &db);
  // Each statement runs only while rc is still 0, so the first failure skips the rest.
  for (const char* sql : {kCreateTable, kCreateIndex}) {
    if (rc == 0) {
      rc = SQLiteExecLogged(kLog, db.get(), sql);
    }
  }
  if (rc == 0) {
    // Set only on success, so a failed initialize leaves any earlier path in place.
    g_path = path;
  }
  return rc;
}

const std::string& FileStatusDB::Path() {
  return g_path;
}

int FileStatusDB::updateAllSyncingEntry(int busy_ms) {
  return RunOne(kSyncingToSynced, g_path, busy_ms, __LINE__);
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
  FileStatusChange c;
  // The change is filled in even when Key fails, but it is applied only when rc is 0.
  int rc = Key(info.path, &c.path, __LINE__);
  c.file_type = info.fileType;
  c.sync_status = info.syncStatus;
  return rc == 0 ? ApplyBatch({c}, kBusyTimeoutMs) : rc;
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
  FileStatusChange c;
  int rc = Key(info.path, &c.path, __LINE__);
  c.remove = true;
  return rc == 0 ? ApplyBatch({c}, kBusyTimeoutMs) : rc;
}

int FileStatusDB::rmEntryBySyncStatus(const std::wstring& db_path, int status) {
  std::string path;
  // Uses the given database path, not g_path; a path that does not convert is cleared so that Open
  // logs it and returns ERR_INVAL.
  if (NativeStrToUTF8(db_path, path) != 0) {
    path.clear();
  }
  SQLiteHandle db;
  int rc = Open(path, kBusyTimeoutMs, &db);
  if (rc == 0) {
    SQLiteStatement st(db.get(), kRemoveByStatus);
    st.Bind(":status", static_cast<int64_t>(status));
    rc = Run(db.get(), st, __LINE__);
  }
  return rc;
}

bool FileStatusDB::isAnySubFileDirSyncing(const std::wstring& dir) {
  std::string key;
  if (dir.empty() || NativeStrToUTF8(dir, key) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] file-status-db(%d): prefix dirpath is empty.\n",
                   __LINE__);
    return false;
  }
  // Trailing slashes are dropped so "/w/a/" gives the same pattern as "/w/a"; a lone "/" is kept.
  while (key.size() > 1 && key.back() == '/') {
    key.pop_back();
  }
  const std::string below = key == "/" ? "/*" : Below(key);
  return AnyRow(kAnyBelowSyncing, &below);
}

bool FileStatusDB::isAnyFileSyncing() {
  return AnyRow(kAnySyncing, nullptr);
}

int FileStatusDB::getFileSyncStat(const std::wstring& path, FileStatusInfo* info) {
  if (info == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] file-status-db(%d): FileStatusInfo  is NULL.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  // Cleared first, so every failure return leaves info empty.
  info->clear();
  std::string key;
  int rc = Key(path, &key, __LINE__);
  SQLiteHandle db;
  if (rc == 0) {
    rc = Open(g_path, kBusyTimeoutMs, &db);
  }
  if (rc != 0) {
    return rc;
  }
  SQLiteStatement st(db.get(), kGet);
  st.Bind(":path", key);
  const int step = st.Step();
  if (step == SQLITE_DONE) {
    // No row for the key gives ERR_NOENT rather than an error log.
    return ERR_NOENT;
  }
  if (step != SQLITE_ROW) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] file-status-db(%d): get fstat info failed. file-path:[%s] "
                   "errCode:[%d] errmsg:[%s]\n",
                   __LINE__, key.c_str(), step, sqlite3_errmsg(db.get()));
    return SQLiteSharedToErr(step);
  }
  info->fileType = static_cast<int>(st.I64("fileType"));
  info->syncStatus = static_cast<int>(st.I64("syncStatus"));
  // The path is read back from the row, and a row that does not convert back clears info and gives
  // ERR_IO.
  if (UTF8ToNativeStr(st.Text("path"), info->path) != 0) {
    info->clear();
    return ERR_IO;
  }
  return 0;
}

int FileStatusDB::ApplyBatch(const std::vector<FileStatusChange>& changes, int busy_ms) {
  SQLiteHandle db;
  int rc = Open(g_path, busy_ms, &db);
  if (rc != 0) {
    return rc;
  }
  return SQLiteWriteTransaction(kLog, db.get(), [&] {
    int applied = 0;
    // Stops at the first change that fails; its nonzero code becomes the lambda's result, which is
    // passed to SQLiteWriteTransaction.
    for (size_t i = 0; applied == 0 && i < changes.size(); ++i) {
      applied = Apply(db.get(), changes[i]);
    }
    return applied;
  });
}
