/*
 * Wraps the SQLite C API. Deleters give connections, statements and library-allocated text to
 * unique_ptr. SQLiteStatement records the first prepare or bind error, so a chain of binds is
 * checked once, at Step. The mappers reduce primary or extended result codes to ERR_* values. The
 * shared-database helpers build on these: open with a busy wait, run or exec with logging under
 * the store's names, and wrap a body in BEGIN IMMEDIATE/COMMIT, rolling back when any step fails.
 */
#include "lib/sqlite_util.h"

#include <sqlite3.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"

void SQLiteCloser::operator()(sqlite3* db) const {
  // _v2 defers the close while a statement is still alive instead of
  // failing and leaking the connection.
  sqlite3_close_v2(db);
}

void SQLiteFinalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

void SQLiteFreer::operator()(char* text) const {
  sqlite3_free(text);
}

SQLiteStatement::SQLiteStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // A length of -1 makes SQLite read sql up to its terminator. On failure the code is kept in
  // m_error and the handle is released, so ok() is false and Step returns that code.
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  m_stmt.reset(stmt);
  if (rc != SQLITE_OK) {
    m_error = rc;
    m_stmt.reset();
  }
}

SQLiteStatement& SQLiteStatement::Check(int rc) {
  // Only the first failure is kept. In Bind(":b", 1).Bind(":a", 2) on "SELECT :a", the
  // SQLITE_RANGE from the unknown ":b" survives the later good bind.
  if (rc != SQLITE_OK && m_error == 0) {
    m_error = rc;
  }
  return *this;
}

int SQLiteStatement::ParamIndex(const char* name) {
  const int index = m_stmt ? sqlite3_bind_parameter_index(m_stmt.get(), name) : 0;
  // An unknown name gives index 0. The Bind that follows then adds SQLITE_MISUSE, which is dropped
  // because SQLITE_RANGE came first.
  if (index == 0) {
    Check(SQLITE_RANGE);
  }
  return index;
}

SQLiteStatement& SQLiteStatement::Bind(int index, const std::string& text) {
  if (!m_stmt || index == 0) {
    return Check(SQLITE_MISUSE);
  }
  // Passing the size keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite copy the bytes,
  // so text may be destroyed after the call.
  return Check(sqlite3_bind_text64(m_stmt.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

SQLiteStatement& SQLiteStatement::Bind(int index, int64_t value) {
  if (!m_stmt || index == 0) {
    return Check(SQLITE_MISUSE);
  }
  return Check(sqlite3_bind_int64(m_stmt.get(), index, value));
}

SQLiteStatement& SQLiteStatement::Bind(int index, uint64_t value) {
  // The cast keeps the bits: UINT64_MAX is stored as -1, and U64 casts it back to UINT64_MAX.
  return Bind(index, static_cast<int64_t>(value));
}

SQLiteStatement& SQLiteStatement::BindNull(int index) {
  if (!m_stmt || index == 0) {
    return Check(SQLITE_MISUSE);
  }
  return Check(sqlite3_bind_null(m_stmt.get(), index));
}

int SQLiteStatement::Step() {
  if (m_error != 0) {
    return m_error;
  }
  return sqlite3_step(m_stmt.get());
}

int SQLiteStatement::Run() {
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    rc = Step();
  }
  return rc;
}

void SQLiteStatement::Reset() {
  if (m_stmt) {
    sqlite3_reset(m_stmt.get());
  }
}

int64_t SQLiteStatement::I64(int col) const {
  // A column of -1, as Column gives for an unknown name, reads as 0 without reaching SQLite.
  return m_stmt && col >= 0 ? sqlite3_column_int64(m_stmt.get(), col) : 0;
}

uint64_t SQLiteStatement::U64(int col) const {
  return static_cast<uint64_t>(I64(col));
}

std::string SQLiteStatement::Text(int col) const {
  if (!m_stmt || col < 0) {
    return std::string();
  }
  // The text is fetched before its byte count, the order SQLite recommends so that the count
  // describes the returned text. Using the count also lets embedded NULs through.
  const unsigned char* t = sqlite3_column_text(m_stmt.get(), col);
  return t == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(t),
                                    static_cast<size_t>(sqlite3_column_bytes(m_stmt.get(), col)));
}

bool SQLiteStatement::IsNull(int col) const {
  return !m_stmt || col < 0 || sqlite3_column_type(m_stmt.get(), col) == SQLITE_NULL;
}

int SQLiteStatement::Column(const char* name) const {
  if (!m_stmt) {
    return -1;
  }
  const int n = sqlite3_column_count(m_stmt.get());
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(m_stmt.get(), i);
    if (col != nullptr && sqlite3_stricmp(col, name) == 0) {
      return i;
    }
  }
  return -1;
}

int SQLiteToErr(int rc) {
  // Masking keeps the primary code of an extended one. For example, SQLITE_IOERR_WRITE (778) &
  // 0xff is 10, which is SQLITE_IOERR, so it maps to ERR_IO.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERR_OK;
    case SQLITE_FULL:
      return ERR_DISKFULL;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      return ERR_IO;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ERR_INVAL;
    case SQLITE_INTERRUPT:
      return ERR_INT;
    default:
      return ERR_SYS;
  }
}

int SQLiteSharedToErr(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ERR_TIMEOUT : SQLiteToErr(rc);
}

int SQLiteOpenShared(const SQLiteStoreLog& log, const std::string& path, int busy_ms,
                     SQLiteHandle* db) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is taken over before the check because SQLite may return one even when opening
  // fails. Its message is read before db->reset() closes it.
  db->reset(raw);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, log.tag,
                   "[ERROR] %s(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n",
                   log.name, __LINE__, path.c_str(), rc, raw != nullptr ? sqlite3_errmsg(raw) : "");
    db->reset();
    return SQLiteSharedToErr(rc);
  }
  sqlite3_busy_timeout(raw, busy_ms);
  return 0;
}

int SQLiteRunLogged(const SQLiteStoreLog& log, sqlite3* db, SQLiteStatement& st, int line) {
  const int rc = st.Run();
  if (rc == SQLITE_DONE) {
    return 0;
  }
  const int err = SQLiteSharedToErr(rc);
  // A busy database is logged at debug level only for stores whose callers retry; other stores log
  // it as an error like any other failure.
  if (err == ERR_TIMEOUT && log.busy_retried) {
    Logger::LogMsg(Logger::L_DEBUG, log.tag, "[DEBUG] %s(%d): database busy: %s\n", log.name, line,
                   sqlite3_errmsg(db));
    return err;
  }
  Logger::LogMsg(Logger::L_ERR, log.tag,
                 "[ERROR] %s(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n", log.name, line,
                 rc, sqlite3_errmsg(db));
  return err;
}

int SQLiteExecLogged(const SQLiteStoreLog& log, sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  // Owning err here frees it on both return paths while still letting the log line read it.
  SQLiteText owned(err);
  if (rc == SQLITE_OK) {
    return 0;
  }
  Logger::LogMsg(Logger::L_ERR, log.tag,
                 "[ERROR] %s(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n", log.name, __LINE__,
                 sql, err != nullptr ? err : "");
  return SQLiteSharedToErr(rc);
}

int SQLiteWriteTransaction(const SQLiteStoreLog& log, sqlite3* db,
                           const std::function<int()>& body) {
  SQLiteStatement begin(db, "BEGIN IMMEDIATE");
  int rc = SQLiteRunLogged(log, db, begin, __LINE__);
  if (rc == 0) {
    rc = body();
  }
  if (rc == 0) {
    SQLiteStatement commit(db, "COMMIT");
    rc = SQLiteRunLogged(log, db, commit, __LINE__);
  }
  // A transaction that is still open means BEGIN succeeded and then the body or COMMIT failed; a
  // busy COMMIT leaves the transaction open. Rolling back drops everything the body wrote. A
  // failed BEGIN leaves autocommit on, so nothing is rolled back.
  if (rc != 0 && !sqlite3_get_autocommit(db)) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return rc;
}

std::string SQLiteGlobLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      case '[':
        out += "[[]";
        break;
      default:
        out += c;
    }
  }
  return out;
}
