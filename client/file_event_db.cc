#include "client/file_event_db.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/sign_mgr.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

const char kTag[] = "event_db_debug";

// Run once per open. The table layout and the two config rows only take
// effect on a new database (config_table ignores a second insert of a key),
// so a later run keeps its stored sync id. Deleting a row calls
// remove_signature with the row's signature path; the UPDATE around it
// matches no row (rowid 0 never exists) and only serves to run it.
const char kSchema[] =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS eventinfo ( "
    "\tid integer primary key, "
    "\tfileType integer NOT NULL, "
    "\tisExist integer NOT NULL, "
    "\tsyncID NUMERIC NOT NULL, "
    "\tpDirID NUMERIC default NULL, "
    "\tfileSize NUMERIC NOT NULL, "
    "\tfileModTime NUMERIC NOT NULL, "
    "\tfileCheckSum text NOT NULL, "
    "\tbaseName text NOT NULL, "
    "\tpath text unique NOT NULL, "
    "\tfilePrivilege text default NULL, "
    "\tupdateClient text NOT NULL, "
    "\tsignPath text default NULL, "
    "\tmacHash text default NULL, "
    "\twindowsHash text default NULL, "
    "\tlinuxHash text default NULL, "
    "\tvelmHash text default NULL, "
    "\tinode INTEGER); "
    "CREATE TABLE IF NOT EXISTS config_table ( "
    "\tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "\tvalue  VARCHAR NOT NULL );"
    "CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx on eventinfo(syncID); "
    "CREATE INDEX IF NOT EXISTS eventinfo_baseName_idx on eventinfo(baseName); "
    "CREATE INDEX IF NOT EXISTS eventinfo_path_idx on eventinfo(path); "
    "CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx on eventinfo(updateClient); "
    "INSERT INTO config_table VALUES ('sync_id', '0'); "
    "INSERT INTO config_table VALUES ('version', 2); "
    "CREATE TRIGGER IF NOT EXISTS eventinfo_delete_trigger AFTER DELETE ON eventinfo BEGIN "
    "\tUPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.signPath); END; "
    "COMMIT; ";

// The database is private to the daemon: no other process opens it. WAL
// lets readers run beside the writer without blocking, and with
// synchronous=NORMAL a commit is appended to the log without an fsync per
// row. A crash or power loss may lose the last commits but never corrupts
// the file; a lost commit only makes a later run synchronise that path or
// pull those server events again.
const char kJournal[] = "PRAGMA journal_mode=WAL;";
const char kSynchronous[] = "PRAGMA synchronous=NORMAL;";

// Waiting for another connection (an inspection tool, a test) beats failing
// a commit at once.
constexpr int kBusyTimeout_ms = 5000;

std::wstring StripSlash(const std::wstring& path) {
  return !path.empty() && path[0] == L'/' ? path.substr(1) : path;
}

// `wkey` as stored: exact UTF-8 of at most kMaxKeyBytes. Refusing instead of
// cutting keeps a long path from acting on the row of its prefix.
int MakeKey(const std::wstring& wkey, std::string& key) {
  if (NativeStrToUTF8(wkey, key) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): path is not valid Unicode\n",
                   __LINE__);
    return ERR_INVAL;
  }
  // The SQL text would end at it, naming the row of the shorter path.
  if (key.find('\0') != std::string::npos) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): path holds a zero character: [%s]\n",
                   __LINE__, key.c_str());
    return ERR_INVAL;
  }
  if (key.size() > FileEventDB::kMaxKeyBytes) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): path of %zu bytes is longer than %zu: [%.64s...]\n",
                   __LINE__, key.size(), FileEventDB::kMaxKeyBytes, key.c_str());
    return ERR_INVAL;
  }
  return 0;
}

void LogClosed(int line) {
  Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): FileEventDB is not initialized.\n",
                 line);
}

// A text column read back; NULL is the empty string.
int ColumnText(const char* text, std::wstring& out) {
  if (text == nullptr) {
    out.clear();
    return 0;
  }
  if (UTF8ToNativeStr(text, out) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): stored text is not UTF-8: [%s]\n",
                   __LINE__, text);
    return ERR_IO;
  }
  return 0;
}

uint64_t ColumnU64(const char* text) {
  return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

int Exec(sqlite3* db, const char* sql, int line) {
  char* raw = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
  SQLiteText msg(raw);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", line, rc,
                   msg ? msg.get() : sqlite3_errstr(rc));
  }
  return rc;
}

struct TableFreer {
  void operator()(char** table) const { sqlite3_free_table(table); }
};

// Fills `info` from one row of "select *" (text of each column by index).
int ReadRow(char** row, int cols, ClientFileEventInfo& info) {
  std::wstring* const texts[] = {&info.fileCheckSum,  &info.baseName,     &info.path,
                                 &info.filePrivilege, &info.updateClient, &info.signaturePath,
                                 &info.macHash,       &info.windowsHash,  &info.linuxHash,
                                 &info.velmHash};
  for (int col = 1; col < cols; ++col) {
    const char* v = row[col];
    switch (col) {
      case EVINFO_FILETYPE:
        info.fileType = v == nullptr ? 0 : static_cast<int32_t>(strtol(v, nullptr, 10));
        break;
      case EVINFO_ISEXIST:
        info.isExist = v == nullptr ? 0 : static_cast<int32_t>(strtol(v, nullptr, 10));
        break;
      case EVINFO_SYNCID:
        info.syncID = ColumnU64(v);
        break;
      case EVINFO_PDIRID:
        info.pDirID = ColumnU64(v);
        break;
      case EVINFO_FILESIZE:
        info.fileSize = ColumnU64(v);
        break;
      case EVINFO_FILEMODTIME:
        info.fileModTime = static_cast<uint32_t>(ColumnU64(v));
        break;
      case EVINFO_INODE:
        break;
      default:
        if (col >= EVINFO_FILECHECKSUM && col <= EVINFO_VELMHASH) {
          const int rc = ColumnText(v, *texts[col - EVINFO_FILECHECKSUM]);
          if (rc != 0) {
            return rc;
          }
          if (col == EVINFO_PATH) {
            info.path.insert(0, 1, L'/');
          }
        } else {
          Logger::LogMsg(Logger::L_ERR, kTag,
                         "[ERROR] event-db(%d): mismatched db output index. row-idx:[%d] "
                         "col-idx:[%d]\n",
                         __LINE__, 0, col);
        }
    }
  }
  return 0;
}

}  // namespace

SQLiteHandle FileEventDB::m_db;
std::string FileEventDB::m_eventDBPath;
std::mutex FileEventDB::m_dbMutex;

int FileEventDB::initialize(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] event-db(%d): FileEventDB has been initialized (no-op)\n", __LINE__);
    return 0;
  }
  std::string upath;
  if (path.empty() || NativeStrToUTF8(path, upath) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. [%d] %s\n",
                   __LINE__, ToUTF8(path).c_str(), SQLITE_CANTOPEN, "invalid path");
    return ERR_INVAL;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(upath.c_str(), &raw);
  SQLiteHandle db(raw);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. [%d] %s\n",
                   __LINE__, upath.c_str(), rc, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return SQLiteToErr(rc);
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeout_ms);
  char* msg = nullptr;
  // The journal mode is reported as a row; a file system without shared
  // memory support keeps the old mode, which is slower but just as sound.
  rc = sqlite3_exec(db.get(), kJournal, nullptr, nullptr, &msg);
  SQLiteText journal_msg(msg);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db.get(), kSynchronous, nullptr, nullptr, &msg);
    journal_msg.reset(msg);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &msg);
    journal_msg.reset(msg);
  }
  if (rc != SQLITE_OK) {
    Logger::LogMsg(
        Logger::L_ERR, kTag,
        "[ERROR] event-db(%d): FileEventDB: Failed to initialize database at '%s'. [%d] %s\n",
        __LINE__, upath.c_str(), rc, journal_msg ? journal_msg.get() : sqlite3_errstr(rc));
    return SQLiteToErr(rc);
  }
  rc = sqlite3_create_function(db.get(), "remove_signature", 1, SQLITE_UTF8, nullptr,
                               &FileEventDB::SQLRemoveSignatureFunction, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): FileEventDB: Failed to create function. %s (%d)\n",
                   __LINE__, sqlite3_errmsg(db.get()), rc);
    return SQLiteToErr(rc);
  }
  m_db = std::move(db);
  m_eventDBPath = upath;
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] event-db(%d): FileEventDB has been initialized with location '%s'\n",
                 __LINE__, upath.c_str());
  return 0;
}

void FileEventDB::destroy() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] event-db(%d): FileEventDB has been deinitialzed (no-op)\n", __LINE__);
    return;
  }
  m_db.reset();
  m_eventDBPath.clear();
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] event-db(%d): FileEventDB has been deinitialzed\n",
                 __LINE__);
}

int FileEventDB::getEventInfo(const std::wstring& path, ClientFileEventInfo& info) {
  info.path.clear();
  const std::wstring wkey = StripSlash(path);
  if (wkey.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): The strpath is empty.\n", __LINE__);
    return ERR_INVAL;
  }
  std::string key;
  int rc = MakeKey(wkey, key);
  if (rc != 0) {
    return rc;
  }

  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  SQLiteText sql(sqlite3_mprintf("select * from eventinfo where path='%q'", key.c_str()));
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n",
                   __LINE__, key.c_str());
    return ERR_SYS;
  }
  char** raw_table = nullptr;
  char* raw_msg = nullptr;
  int rows = 0;
  int cols = 0;
  rc = sqlite3_get_table(m_db.get(), sql.get(), &raw_table, &rows, &cols, &raw_msg);
  std::unique_ptr<char*, TableFreer> table(raw_table);
  SQLiteText msg(raw_msg);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): get db info failed. event-path:[%s] errmsg:[%s]\n",
                   __LINE__, key.c_str(), msg ? msg.get() : sqlite3_errstr(rc));
    return SQLiteToErr(rc);
  }
  if (rows == 0) {
    return ERR_NOENT;
  }
  // The path is unique: there is one row, after the row of column names.
  ClientFileEventInfo found = info;
  rc = ReadRow(table.get() + cols, cols, found);
  if (rc != 0) {
    return rc;
  }

  if (found.fileType != SFT_FILE) {
    SQLiteText max_sql(
        sqlite3_mprintf("SELECT max(syncID) FROM eventinfo WHERE path = '%q' OR path GLOB '%q/*';",
                        key.c_str(), SQLiteGlobLiteral(key).c_str()));
    sqlite3_stmt* raw_stmt = nullptr;
    if (!max_sql) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n", __LINE__,
                     key.c_str());
    } else if ((rc = sqlite3_prepare_v2(m_db.get(), max_sql.get(), -1, &raw_stmt, nullptr)) !=
               SQLITE_OK) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                     __LINE__, rc, sqlite3_errmsg(m_db.get()));
    } else {
      SQLiteStmt stmt(raw_stmt);
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_ROW) {
        found.syncID = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
      } else {
        Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db.get()));
      }
    }
  }
  info = std::move(found);
  return 0;
}

EVENTINFO* FileEventDB::getEventInfo(const std::wstring& path) {
  m_eventInfo.Clear();
  return getEventInfo(path, m_eventInfo) == 0 ? &m_eventInfo : nullptr;
}

bool FileEventDB::contains(const std::wstring& path) {
  if (path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n", __LINE__);
    return false;
  }
  return getEventInfo(path) != nullptr;
}

int FileEventDB::setEventInfo(const ClientFileEventInfo& info) {
  const std::wstring wkey = StripSlash(info.path);
  if (wkey.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): The strpath is empty.\n", __LINE__);
    return ERR_INVAL;
  }
  std::string key;
  int rc = MakeKey(wkey, key);
  if (rc != 0) {
    return rc;
  }
  // Member order; the path is the key.
  const std::wstring* const wtexts[] = {
      &info.fileCheckSum, &info.baseName,      &wkey,         &info.filePrivilege,
      &info.updateClient, &info.signaturePath, &info.macHash, &info.windowsHash,
      &info.linuxHash,    &info.velmHash};
  std::string t[10];
  for (int i = 0; i < 10; ++i) {
    if (NativeStrToUTF8(*wtexts[i], t[i]) != 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] event-db(%d): text member %d is not valid Unicode. path:[%s]\n",
                     __LINE__, i, key.c_str());
      return ERR_INVAL;
    }
  }

  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  SQLiteText sql;
  if (info.fileType == SFT_DIR && info.isExist == FS_DEL) {
    sql.reset(sqlite3_mprintf(
        "UPDATE eventinfo SET syncID = %llu, fileSize = 0, fileModTime = %lu, fileCheckSum = '', "
        "                     updateClient = %Q, signPath = '', isExist = 0,  macHash = '', "
        "windowsHash = '', linuxHash = '', velmHash = '' WHERE (path GLOB '%q/*' OR path = %Q) AND "
        "syncID <= %llu AND isExist = 1;",
        static_cast<unsigned long long>(info.syncID), static_cast<unsigned long>(info.fileModTime),
        t[4].c_str(), SQLiteGlobLiteral(key).c_str(), key.c_str(),
        static_cast<unsigned long long>(info.syncID)));
  } else {
    const FILE_EVENT_DB_FIELD* f = g_FEventInfoFields;
    sql.reset(sqlite3_mprintf(
        "insert or replace into eventinfo  (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, "
        "%s, %s, %s, %s) values(NULL, %d, %d, %llu, %llu, %llu, %lu, '%q', '%q', '%q', '%q', "
        "'%q', '%q', '%q', '%q', '%q', '%q');",
        f[0].pFieldName, f[1].pFieldName, f[2].pFieldName, f[3].pFieldName, f[4].pFieldName,
        f[5].pFieldName, f[6].pFieldName, f[7].pFieldName, f[8].pFieldName, f[9].pFieldName,
        f[10].pFieldName, f[11].pFieldName, f[12].pFieldName, f[13].pFieldName, f[14].pFieldName,
        f[15].pFieldName, f[16].pFieldName, info.fileType, info.isExist,
        static_cast<unsigned long long>(info.syncID), static_cast<unsigned long long>(info.pDirID),
        static_cast<unsigned long long>(info.fileSize),
        static_cast<unsigned long>(info.fileModTime), t[0].c_str(), t[1].c_str(), t[2].c_str(),
        t[3].c_str(), t[4].c_str(), t[5].c_str(), t[6].c_str(), t[7].c_str(), t[8].c_str(),
        t[9].c_str()));
  }
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): insert/replace sqlite3_mprintf failed.\n", __LINE__);
    return ERR_SYS;
  }
  if (info.fileType != SFT_DIR || info.isExist != FS_DEL) {
    return SQLiteToErr(Exec(m_db.get(), sql.get(), __LINE__));
  }
  // Tombstoning a directory clears the signature paths of the rows below
  // it: their files would stay in the signature folder for good. Collect
  // them first and remove them only once the update has committed.
  std::vector<std::wstring> signs;
  CollectSignPaths(key, info.syncID, &signs);
  const int exec_rc = SQLiteToErr(Exec(m_db.get(), sql.get(), __LINE__));
  if (exec_rc == 0) {
    for (const auto& sign : signs) {
      SignMgr::removeSignatureFile(sign);
    }
  }
  return exec_rc;
}

void FileEventDB::CollectSignPaths(const std::string& key, uint64_t sync_id,
                                   std::vector<std::wstring>* out) {
  SQLiteText sql(sqlite3_mprintf(
      "SELECT signPath FROM eventinfo WHERE (path GLOB '%q/*' OR path = %Q) AND syncID <= %llu "
      "AND isExist = 1 AND signPath IS NOT NULL AND signPath != '';",
      SQLiteGlobLiteral(key).c_str(), key.c_str(), static_cast<unsigned long long>(sync_id)));
  sqlite3_stmt* raw = nullptr;
  if (!sql || sqlite3_prepare_v2(m_db.get(), sql.get(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;  // the files stay behind; the rows are still right
  }
  SQLiteStmt stmt(raw);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    std::wstring path;
    if (text != nullptr && UTF8ToNativeStr(reinterpret_cast<const char*>(text), path) == 0) {
      out->push_back(path);
    }
  }
}

int FileEventDB::rmEventInfo(const std::wstring& path) {
  const std::wstring wkey = StripSlash(path);
  if (wkey.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n", __LINE__);
    return ERR_INVAL;
  }
  std::string key;
  int rc = MakeKey(wkey, key);
  if (rc != 0) {
    return rc;
  }
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  SQLiteText sql(sqlite3_mprintf("delete from eventinfo where (path = %Q OR path GLOB '%q/*')",
                                 key.c_str(), SQLiteGlobLiteral(key).c_str()));
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n",
                   __LINE__, key.c_str());
    return ERR_SYS;
  }
  return SQLiteToErr(Exec(m_db.get(), sql.get(), __LINE__));
}

int FileEventDB::rmEventInfoV3(const std::wstring& path) {
  const std::wstring wkey = StripSlash(path);
  const size_t slash = wkey.rfind(L'/');
  if (slash == std::wstring::npos) {
    return rmEventInfo(path);
  }
  std::string key;
  std::string parent;
  int rc = MakeKey(wkey, key);
  if (rc == 0) {
    rc = MakeKey(wkey.substr(0, slash), parent);
  }
  if (rc != 0) {
    return rc;
  }

  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  SQLiteText sql(sqlite3_mprintf(
      "BEGIN TRANSACTION;UPDATE eventinfo SET syncID = (SELECT syncID FROM eventinfo WHERE path = "
      "%Q)     WHERE path = %Q AND syncID < (SELECT syncID FROM eventinfo WHERE path = %Q);DELETE "
      "FROM eventinfo WHERE (path = %Q OR path GLOB '%q/*');END TRANSACTION;",
      key.c_str(), parent.c_str(), key.c_str(), key.c_str(), SQLiteGlobLiteral(key).c_str()));
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_mprintf: out of memory\n",
                   __LINE__);
    return ERR_SYS;
  }
  rc = Exec(m_db.get(), sql.get(), __LINE__);
  // A failed statement stops the script inside its transaction. Rolling it
  // back here, under the lock, keeps the next caller's statements out of it
  // and keeps the parent from being raised for a removal that did not happen.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(m_db.get()) == 0) {
    Exec(m_db.get(), "ROLLBACK;", __LINE__);
  }
  return SQLiteToErr(rc);
}

int FileEventDB::getSyncId(uint64_t& syncId) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(m_db.get(), "SELECT value FROM config_table WHERE key = 'sync_id';",
                              -1, &raw, nullptr);
  SQLiteStmt stmt(raw);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                   __LINE__, rc, sqlite3_errmsg(m_db.get()));
    return SQLiteToErr(rc);
  }
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", __LINE__,
                   rc, sqlite3_errmsg(m_db.get()));
    return rc == SQLITE_DONE ? ERR_NOENT : SQLiteToErr(rc);
  }
  // Stored as text: read it as text so that ids above 2^63 survive.
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  syncId = ColumnU64(reinterpret_cast<const char*>(text));
  return 0;
}

int FileEventDB::setSyncId(uint64_t syncId) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) {
    LogClosed(__LINE__);
    return ERR_SYS;
  }
  SQLiteText sql(sqlite3_mprintf("UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';",
                                 static_cast<unsigned long long>(syncId)));
  if (!sql) {
    return ERR_SYS;
  }
  return SQLiteToErr(Exec(m_db.get(), sql.get(), __LINE__));
}

int FileEventDB::listEntries(const std::wstring& dir, std::vector<FileEventEntry>& entries) {
  SQLiteText sql;
  if (dir.empty() || dir == L"/") {
    sql.reset(sqlite3_mprintf(
        "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE isExist = 1;"));
  } else {
    std::string key;
    const int rc = MakeKey(StripSlash(dir), key);
    if (rc != 0) {
      return rc;
    }
    sql.reset(sqlite3_mprintf(
        "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE path GLOB '%q/*' and "
        "isExist = 1;",
        SQLiteGlobLiteral(key).c_str()));
  }
  if (!sql) {
    return ERR_SYS;
  }

  const size_t first = entries.size();
  {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db) {
      LogClosed(__LINE__);
      return ERR_SYS;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db.get(), sql.get(), -1, &raw, nullptr);
    SQLiteStmt stmt(raw);
    if (rc != SQLITE_OK) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                     __LINE__, rc, sqlite3_errmsg(m_db.get()));
      return SQLiteToErr(rc);
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      FileEventEntry e;
      e.isDir = sqlite3_column_int(stmt.get(), 0) != 0;
      e.mtime = static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 1));
      e.size = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 2));
      if (ColumnText(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3)), e.path) !=
          0) {
        return ERR_IO;
      }
      entries.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", __LINE__,
                     rc, sqlite3_errmsg(m_db.get()));
      return SQLiteToErr(rc);
    }
  }
  if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
    for (size_t i = first; i < entries.size(); ++i) {
      if (entries[i].isDir) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] event-db(%d): getFileList: AddDirectory '%s'\n", __LINE__,
                       ToUTF8(entries[i].path).c_str());
      } else {
        Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] event-db(%d): getFileList: AddFile '%s'\n",
                       __LINE__, ToUTF8(entries[i].path).c_str());
      }
    }
  }
  return 0;
}

void FileEventDB::SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc >= 1) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text != nullptr) {
      const std::string utf8(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_value_bytes(argv[0])));
      std::wstring path;
      // A row without a signature names none; the file's removal is best
      // effort and never fails the delete.
      if (!utf8.empty() && UTF8ToNativeStr(utf8, path) == 0) {
        SignMgr::removeSignatureFile(path);
      }
    }
  }
  sqlite3_result_int(ctx, 0);
}
