#include "client/file_event_db.h"

#include <sqlite3.h>

#include <cstdlib>
#include <iterator>
#include <string>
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

// Every value is bound. A subtree is the row :path and, through :below (the
// path as a literal GLOB pattern followed by "/*"), every row under it.
const char kSelectRow[] = "select * from eventinfo where path=:path";
const char kSelectMaxSyncID[] =
    "SELECT max(syncID) FROM eventinfo WHERE path = :path OR path GLOB :below;";
const char kInsert[] =
    "insert or replace into eventinfo  (id, fileType, isExist, syncID, pDirID, fileSize, "
    "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, "
    "windowsHash, linuxHash, velmHash) values(NULL, :fileType, :isExist, :syncID, :pDirID, "
    ":fileSize, :fileModTime, :fileCheckSum, :baseName, :path, :filePrivilege, :updateClient, "
    ":signPath, :macHash, :windowsHash, :linuxHash, :velmHash);";
const char kTombstone[] =
    "UPDATE eventinfo SET syncID = :syncID, fileSize = 0, fileModTime = :fileModTime, "
    "fileCheckSum = '',                      updateClient = :updateClient, signPath = '', "
    "isExist = 0,  macHash = '', windowsHash = '', linuxHash = '', velmHash = '' WHERE (path "
    "GLOB :below OR path = :path) AND syncID <= :syncID AND isExist = 1;";
const char kTombstoneSigns[] =
    "SELECT signPath FROM eventinfo WHERE (path GLOB :below OR path = :path) AND syncID <= :syncID "
    "AND isExist = 1 AND signPath IS NOT NULL AND signPath != '';";
const char kDelete[] = "delete from eventinfo where (path = :path OR path GLOB :below)";
const char kRaiseParent[] =
    "UPDATE eventinfo SET syncID = (SELECT syncID FROM eventinfo WHERE path = :path)     WHERE "
    "path = :parent AND syncID < (SELECT syncID FROM eventinfo WHERE path = :path);";
const char kGetSyncId[] = "SELECT value FROM config_table WHERE key = 'sync_id';";
const char kSetSyncId[] = "UPDATE config_table SET value = :value WHERE key = 'sync_id';";
const char kListSigns[] =
    "SELECT path, signPath FROM eventinfo WHERE isExist = 1 AND fileType = 0 AND signPath IS NOT "
    "NULL AND signPath != '';";
// Every row matches "*".
const char kList[] =
    "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE path GLOB :below and "
    "isExist = 1;";

const char kListPage[] =
    "SELECT id, fileType, fileModTime, fileSize, path FROM eventinfo WHERE id > :after AND "
    "path GLOB :below AND isExist = 1 ORDER BY id LIMIT :n;";

// The text members in column order; each column's parameter is its name
// after the ":".
const struct {
  const char* param;
  std::wstring ClientFileEventInfo::*member;
} kTexts[] = {{":fileCheckSum", &ClientFileEventInfo::fileCheckSum},
              {":baseName", &ClientFileEventInfo::baseName},
              {":path", &ClientFileEventInfo::path},
              {":filePrivilege", &ClientFileEventInfo::filePrivilege},
              {":updateClient", &ClientFileEventInfo::updateClient},
              {":signPath", &ClientFileEventInfo::signaturePath},
              {":macHash", &ClientFileEventInfo::macHash},
              {":windowsHash", &ClientFileEventInfo::windowsHash},
              {":linuxHash", &ClientFileEventInfo::linuxHash},
              {":velmHash", &ClientFileEventInfo::velmHash}};

// The key of `path`: one leading "/" dropped, then exact UTF-8 of at most
// kMaxKeyBytes. Refusing instead of cutting keeps a long path from acting on
// the row of its prefix. The two kinds of operation have always told an
// empty path apart in their messages.
int KeyOf(const std::wstring& path, std::string& key, bool removal) {
  const size_t skip = !path.empty() && path[0] == L'/' ? 1 : 0;
  if (path.size() == skip) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   removal ? "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n"
                           : "[ERROR] event-db(%d): The strpath is empty.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  if (NativeStrToUTF8(path.substr(skip), key) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): path is not valid Unicode\n",
                   __LINE__);
    return ERR_INVAL;
  }
  // No file name holds one, and the stored key would differ from the path
  // that every other layer sees, which ends at it.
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

// The pattern of every row strictly below `key`.
std::string Below(const std::string& key) {
  return SQLiteGlobLiteral(key) + "/*";
}

bool Closed(const SQLiteHandle& db, int line) {
  if (!db) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): FileEventDB is not initialized.\n",
                   line);
  }
  return !db;
}

// A text column read back; NULL is the empty string.
int ColumnText(const std::string& text, std::wstring& out) {
  if (UTF8ToNativeStr(text, out) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): stored text is not UTF-8: [%s]\n",
                   __LINE__, text.c_str());
    return ERR_IO;
  }
  return 0;
}

// A listed row (fileType, fileModTime, fileSize, path); ERR_IO for a path
// that is not Unicode.
int EntryOf(SQLiteStatement& st, FileEventEntry* e) {
  e->isDir = st.I64("fileType") != 0;
  e->mtime = static_cast<uint32_t>(st.I64("fileModTime"));
  e->size = st.U64("fileSize");
  return ColumnText(st.Text("path"), e->path) != 0 ? ERR_IO : 0;
}

// A read that stopped without its row: logged as a failed prepare or a
// failed step, whichever it was.
void LogReadFailed(const SQLiteStatement& st, sqlite3* db, int rc, int line) {
  Logger::LogMsg(Logger::L_ERR, kTag,
                 st.ok() ? "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n"
                         : "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                 line, rc, sqlite3_errmsg(db));
}

// Runs one statement that changes rows to its end: SQLITE_OK or the SQLite
// error, logged here.
int Exec(sqlite3* db, SQLiteStatement& st, int line) {
  const int rc = st.Run();
  if (rc == SQLITE_DONE) {
    return SQLITE_OK;
  }
  Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", line, rc,
                 sqlite3_errmsg(db));
  return rc;
}

int Exec(sqlite3* db, const char* sql, int line) {
  SQLiteStatement st(db, sql);
  return Exec(db, st, line);
}

// Fills `info` from the row of "select *", by column name.
int ReadRow(const SQLiteStatement& st, ClientFileEventInfo& info) {
  for (int col = EVINFO_FILETYPE; col <= EVINFO_VELMHASH; ++col) {
    if (st.Column(g_FEventInfoFields[col].pFieldName) < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] event-db(%d): mismatched db output index. row-idx:[%d] "
                     "col-idx:[%d]\n",
                     __LINE__, 0, col);
      return ERR_IO;
    }
  }
  info.fileType = static_cast<int32_t>(st.I64("fileType"));
  info.isExist = static_cast<int32_t>(st.I64("isExist"));
  info.syncID = st.U64("syncID");
  info.pDirID = st.U64("pDirID");
  info.fileSize = st.U64("fileSize");
  info.fileModTime = static_cast<uint32_t>(st.U64("fileModTime"));
  for (const auto& t : kTexts) {
    const int rc = ColumnText(st.Text(t.param + 1), info.*t.member);
    if (rc != 0) {
      return rc;
    }
  }
  info.path.insert(0, 1, L'/');
  return 0;
}

}  // namespace

SQLiteHandle FileEventDB::m_db;
std::string FileEventDB::m_eventDBPath;
Mutex FileEventDB::m_dbMutex;
int FileEventDB::m_failCommit = 0;
std::vector<std::string> FileEventDB::m_pendingSigns;

int FileEventDB::initialize(const std::wstring& path) {
  MutexLock lock(&m_dbMutex);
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
  // The journal mode is reported as a row; a file system without shared
  // memory support keeps the old mode, which is slower but just as sound.
  SQLiteText msg;
  const char* const scripts[] = {kJournal, kSynchronous, kSchema};
  for (size_t i = 0; i < std::size(scripts) && rc == SQLITE_OK; ++i) {
    char* raw_msg = nullptr;
    rc = sqlite3_exec(db.get(), scripts[i], nullptr, nullptr, &raw_msg);
    msg.reset(raw_msg);
  }
  if (rc != SQLITE_OK) {
    Logger::LogMsg(
        Logger::L_ERR, kTag,
        "[ERROR] event-db(%d): FileEventDB: Failed to initialize database at '%s'. [%d] %s\n",
        __LINE__, upath.c_str(), rc, msg ? msg.get() : sqlite3_errstr(rc));
    return SQLiteToErr(rc);
  }
  rc = sqlite3_create_function(db.get(), "remove_signature", 1, SQLITE_UTF8, &m_pendingSigns,
                               &FileEventDB::SQLRemoveSignatureFunction, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): FileEventDB: Failed to create function. %s (%d)\n",
                   __LINE__, sqlite3_errmsg(db.get()), rc);
    return SQLiteToErr(rc);
  }
  // A commit runs inside a statement, that is under m_dbMutex.
  sqlite3_commit_hook(
      db.get(),
      [](void*) {
        m_dbMutex.AssertHeld();
        return m_failCommit > 0 && --m_failCommit == 0 ? 1 : 0;
      },
      nullptr);
  m_db = std::move(db);
  m_eventDBPath = upath;
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] event-db(%d): FileEventDB has been initialized with location '%s'\n",
                 __LINE__, upath.c_str());
  return 0;
}

void FileEventDB::destroy() {
  MutexLock lock(&m_dbMutex);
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

void FileEventDB::FailCommit(int nth) {
  MutexLock lock(&m_dbMutex);
  m_failCommit = nth;
}

int FileEventDB::getEventInfo(const std::wstring& path, ClientFileEventInfo& info) {
  info.path.clear();
  std::string key;
  int rc = KeyOf(path, key, false);
  if (rc != 0) {
    return rc;
  }

  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  SQLiteStatement row(m_db.get(), kSelectRow);
  rc = row.Bind(":path", key).Step();
  if (rc == SQLITE_DONE) {
    return ERR_NOENT;
  }
  if (rc != SQLITE_ROW) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] event-db(%d): get db info failed. event-path:[%s] errmsg:[%s]\n",
                   __LINE__, key.c_str(), sqlite3_errmsg(m_db.get()));
    return SQLiteToErr(rc);
  }
  // The path is unique: this is the one row.
  ClientFileEventInfo found = info;
  rc = ReadRow(row, found);
  if (rc != 0) {
    return rc;
  }
  // A failure here leaves the directory's own sync id: logged, not fatal.
  if (found.fileType != SFT_FILE) {
    SQLiteStatement max(m_db.get(), kSelectMaxSyncID);
    rc = max.Bind(":path", key).Bind(":below", Below(key)).Step();
    if (rc == SQLITE_ROW) {
      found.syncID = max.U64(0);
    } else {
      LogReadFailed(max, m_db.get(), rc, __LINE__);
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
  std::string key;
  int rc = KeyOf(info.path, key, false);
  if (rc != 0) {
    return rc;
  }
  std::string texts[std::size(kTexts)];
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    if (NativeStrToUTF8(info.*kTexts[i].member, texts[i]) != 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] event-db(%d): text member %d is not valid Unicode. path:[%s]\n",
                     __LINE__, static_cast<int>(i), key.c_str());
      return ERR_INVAL;
    }
  }

  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  if (info.fileType != SFT_DIR || info.isExist != FS_DEL) {
    SQLiteStatement st(m_db.get(), kInsert);
    st.Bind(":fileType", int64_t{info.fileType})
        .Bind(":isExist", int64_t{info.isExist})
        .Bind(":syncID", info.syncID)
        .Bind(":pDirID", info.pDirID)
        .Bind(":fileSize", info.fileSize)
        .Bind(":fileModTime", uint64_t{info.fileModTime});
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      st.Bind(kTexts[i].param, kTexts[i].member == &ClientFileEventInfo::path ? key : texts[i]);
    }
    return SQLiteToErr(Exec(m_db.get(), st, __LINE__));
  }
  // Tombstoning a directory clears the signature paths of the rows below
  // it: their files would stay in the signature folder for good.
  CollectSignPaths(key, info.syncID);
  SQLiteStatement st(m_db.get(), kTombstone);
  st.Bind(":syncID", info.syncID)
      .Bind(":fileModTime", uint64_t{info.fileModTime})
      .Bind(":updateClient", texts[4])
      .Bind(":path", key)
      .Bind(":below", Below(key));
  return SettleSigns(Exec(m_db.get(), st, __LINE__));
}

void FileEventDB::CollectSignPaths(const std::string& key, uint64_t sync_id) {
  SQLiteStatement st(m_db.get(), kTombstoneSigns);
  st.Bind(":path", key).Bind(":below", Below(key)).Bind(":syncID", sync_id);
  // A failed read leaves the files behind; the rows are still right.
  while (st.Step() == SQLITE_ROW) {
    m_pendingSigns.push_back(st.Text(0));
  }
}

// A crash between the commit and the removals leaves files that no row
// names: waste in the signature folder, never a row naming a missing file.
int FileEventDB::SettleSigns(int rc) {
  std::vector<std::string> signs;
  signs.swap(m_pendingSigns);
  for (size_t i = 0; rc == SQLITE_OK && i < signs.size(); ++i) {
    std::wstring path;
    if (UTF8ToNativeStr(signs[i], path) == 0) {
      SignMgr::removeSignatureFile(path);
    }
  }
  return SQLiteToErr(rc);
}

int FileEventDB::rmEventInfo(const std::wstring& path) {
  return RemoveSubtree(path, false);
}

int FileEventDB::rmEventInfoV3(const std::wstring& path) {
  return RemoveSubtree(path, true);
}

int FileEventDB::RemoveSubtree(const std::wstring& path, bool raise_parent) {
  std::string key;
  int rc = KeyOf(path, key, true);
  if (rc != 0) {
    return rc;
  }
  // A top-level entry has no parent to raise.
  const size_t slash = raise_parent ? key.rfind('/') : std::string::npos;

  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  sqlite3* db = m_db.get();
  SQLiteStatement raise(db, kRaiseParent);
  SQLiteStatement del(db, kDelete);
  rc = Exec(db, "BEGIN TRANSACTION;", __LINE__);
  if (rc == SQLITE_OK && slash != std::string::npos) {
    rc = Exec(db, raise.Bind(":path", key).Bind(":parent", key.substr(0, slash)), __LINE__);
  }
  if (rc == SQLITE_OK) {
    rc = Exec(db, del.Bind(":path", key).Bind(":below", Below(key)), __LINE__);
  }
  if (rc == SQLITE_OK) {
    rc = Exec(db, "END TRANSACTION;", __LINE__);
  }
  // Rolling a failure back here, under the lock, keeps the next caller's
  // statements out of the transaction and keeps the parent from being
  // raised for a removal that did not happen.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
    Exec(db, "ROLLBACK;", __LINE__);
  }
  return SettleSigns(rc);
}

int FileEventDB::getSyncId(uint64_t& syncId) {
  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  SQLiteStatement st(m_db.get(), kGetSyncId);
  const int rc = st.Step();
  if (rc != SQLITE_ROW) {
    LogReadFailed(st, m_db.get(), rc, __LINE__);
    return rc == SQLITE_DONE ? ERR_NOENT : SQLiteToErr(rc);
  }
  // Stored as text: read it as text so that ids above 2^63 survive.
  syncId = strtoull(st.Text(0).c_str(), nullptr, 10);
  return 0;
}

int FileEventDB::setSyncId(uint64_t syncId) {
  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  SQLiteStatement st(m_db.get(), kSetSyncId);
  return SQLiteToErr(Exec(m_db.get(), st.Bind(":value", std::to_string(syncId)), __LINE__));
}

int FileEventDB::listSignPaths(std::vector<std::pair<std::wstring, std::wstring>>& out) {
  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  SQLiteStatement st(m_db.get(), kListSigns);
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) {
    std::wstring path;
    std::wstring sign;
    if (ColumnText(st.Text("path"), path) != 0 || ColumnText(st.Text("signPath"), sign) != 0) {
      return ERR_IO;
    }
    out.emplace_back(L"/" + path, std::move(sign));
  }
  if (rc != SQLITE_DONE) {
    LogReadFailed(st, m_db.get(), rc, __LINE__);
    return SQLiteToErr(rc);
  }
  return 0;
}

int FileEventDB::listEntries(const std::wstring& dir, std::vector<FileEventEntry>& entries) {
  std::string below = "*";
  if (!dir.empty() && dir != L"/") {
    std::string key;
    const int rc = KeyOf(dir, key, false);
    if (rc != 0) {
      return rc;
    }
    below = Below(key);
  }

  const size_t first = entries.size();
  {
    MutexLock lock(&m_dbMutex);
    if (Closed(m_db, __LINE__)) {
      return ERR_SYS;
    }
    SQLiteStatement st(m_db.get(), kList);
    st.Bind(":below", below);
    int rc = SQLITE_ROW;
    while ((rc = st.Step()) == SQLITE_ROW) {
      FileEventEntry e;
      if (EntryOf(st, &e) != 0) {
        return ERR_IO;
      }
      entries.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) {
      LogReadFailed(st, m_db.get(), rc, __LINE__);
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

int FileEventDB::listEntriesPage(const std::wstring& dir, int64_t* after, size_t max_rows,
                                 std::vector<FileEventEntry>& entries) {
  std::string below = "*";
  if (!dir.empty() && dir != L"/") {
    std::string key;
    const int rc = KeyOf(dir, key, false);
    if (rc != 0) {
      return rc;
    }
    below = Below(key);
  }
  MutexLock lock(&m_dbMutex);
  if (Closed(m_db, __LINE__)) {
    return ERR_SYS;
  }
  SQLiteStatement st(m_db.get(), kListPage);
  st.Bind(":after", *after).Bind(":below", below).Bind(":n", static_cast<int64_t>(max_rows));
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) {
    FileEventEntry e;
    if (EntryOf(st, &e) != 0) {
      return ERR_IO;
    }
    *after = st.I64("id");
    entries.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) {
    LogReadFailed(st, m_db.get(), rc, __LINE__);
    return SQLiteToErr(rc);
  }
  return 0;
}

void FileEventDB::SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* pending = static_cast<std::vector<std::string>*>(sqlite3_user_data(ctx));
  const unsigned char* text = argc >= 1 ? sqlite3_value_text(argv[0]) : nullptr;
  // A row without a signature names none.
  if (pending != nullptr && text != nullptr && *text != '\0') {
    pending->emplace_back(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  }
  sqlite3_result_int(ctx, 0);
}
