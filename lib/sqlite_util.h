// Ownership of SQLite handles, prepared statements with bound parameters,
// result-code translation and literal GLOB patterns, shared by every SQLite
// store of the daemon and the server. SQL text is never assembled from
// values: values are bound.
#ifndef DODORUZAVE_LIB_SQLITE_UTIL_H_
#define DODORUZAVE_LIB_SQLITE_UTIL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

struct SQLiteCloser {
  void operator()(sqlite3* db) const;
};
struct SQLiteFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
// For text from sqlite3_mprintf and error messages from sqlite3_exec.
struct SQLiteFreer {
  void operator()(char* text) const;
};

using SQLiteHandle = std::unique_ptr<sqlite3, SQLiteCloser>;
using SQLiteStmt = std::unique_ptr<sqlite3_stmt, SQLiteFinalizer>;
using SQLiteText = std::unique_ptr<char, SQLiteFreer>;

// One prepared statement, finalized when it goes. Parameters are bound by
// position (1-based) or by name (":path"); columns are read by position
// (0-based) or by name. A failed prepare or bind is kept and returned by
// the next Step, so a chain of binds needs one check. Not copyable; used by
// one thread at a time (the store's mutex holder).
class SQLiteStatement {
 public:
  SQLiteStatement(sqlite3* db, const char* sql);
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Whether the statement was prepared; the error text is sqlite3_errmsg
  // of the connection.
  bool ok() const { return m_stmt != nullptr; }

  SQLiteStatement& Bind(int index, const std::string& text);
  SQLiteStatement& Bind(int index, int64_t value);
  SQLiteStatement& Bind(int index, uint64_t value);  // stored as its int64 bits
  SQLiteStatement& BindNull(int index);
  template <typename T>
  SQLiteStatement& Bind(const char* name, const T& value) {
    return Bind(ParamIndex(name), value);
  }

  // SQLITE_ROW, SQLITE_DONE, or the SQLite error (the first failed prepare
  // or bind, else the step's own).
  int Step();
  // Steps to the end, passing over any rows: SQLITE_DONE, or the error as
  // Step gives it. For statements run for their effect.
  int Run();
  // Ready to step again with the same bindings (bindings are kept).
  void Reset();

  int64_t I64(int col) const;
  uint64_t U64(int col) const;
  std::string Text(int col) const;  // "" for NULL
  bool IsNull(int col) const;
  // The position of a result column by name; -1 when there is none.
  int Column(const char* name) const;
  int64_t I64(const char* name) const { return I64(Column(name)); }
  uint64_t U64(const char* name) const { return U64(Column(name)); }
  std::string Text(const char* name) const { return Text(Column(name)); }

  sqlite3_stmt* get() const { return m_stmt.get(); }

 private:
  int ParamIndex(const char* name);
  SQLiteStatement& Check(int rc);

  std::unique_ptr<sqlite3_stmt, SQLiteFinalizer> m_stmt;
  int m_error = 0;  // first SQLite error of prepare or bind
};

// An SQLite result code (primary or extended) as an ERR_* code: 0 for
// SQLITE_OK, SQLITE_ROW and SQLITE_DONE, otherwise negative.
int SQLiteToErr(int rc);

// ---- Database files that other processes share (the status databases).
//
// Each is opened per operation and waits out another process's lock for a
// bounded time. The helpers below log a failure once, under the store's
// own name, so the texts stay the store's.

// How a store names itself in its log lines.
struct SQLiteStoreLog {
  const char* tag;   // the logger component
  const char* name;  // the head of each text, e.g. "file-status-db"
  // The store's callers wait and try again after ERR_TIMEOUT: a database
  // busy past the wait is logged at debug level, not as an error.
  bool busy_retried;
};

// As SQLiteToErr, except that a lock another process held past the busy
// wait (SQLITE_BUSY, SQLITE_LOCKED, extended codes included) is ERR_TIMEOUT.
int SQLiteSharedToErr(int rc);

// Opens (creating it) the database at `path` for reading and writing, with
// a busy wait of `busy_ms`. 0; or SQLiteSharedToErr's code, logged, with
// `db` empty.
int SQLiteOpenShared(const SQLiteStoreLog& log, const std::string& path, int busy_ms,
                     SQLiteHandle* db);

// Runs `st` to its end. 0; or SQLiteSharedToErr's code, logged with `line`
// (the caller's) as the place.
int SQLiteRunLogged(const SQLiteStoreLog& log, sqlite3* db, SQLiteStatement& st, int line);

// Runs `sql`, text without values (a schema statement). 0; or
// SQLiteSharedToErr's code, logged with the text.
int SQLiteExecLogged(const SQLiteStoreLog& log, sqlite3* db, const char* sql);

// Runs `body` between BEGIN IMMEDIATE and COMMIT. IMMEDIATE takes the write
// lock first, so waiting for it happens at the start, under the busy wait,
// not half-way through. 0; or the first failure (BEGIN's or COMMIT's,
// logged; the body's, which the body logs), after which nothing of the body
// stays.
int SQLiteWriteTransaction(const SQLiteStoreLog& log, sqlite3* db,
                           const std::function<int()>& body);

// `text` (UTF-8) as a GLOB pattern that matches exactly that text: "*", "?"
// and "[" become "[*]", "[?]" and "[[]". File names may hold all three, and
// an unescaped subtree pattern "name/*" would also take in other names.
// The result is bound like any other text.
std::string SQLiteGlobLiteral(const std::string& text);

#endif  // DODORUZAVE_LIB_SQLITE_UTIL_H_
