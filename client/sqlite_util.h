// Ownership of SQLite handles, result-code translation and literal GLOB
// patterns, shared by the daemon's SQLite stores.
#ifndef DODORUZAVE_CLIENT_SQLITE_UTIL_H_
#define DODORUZAVE_CLIENT_SQLITE_UTIL_H_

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

// An SQLite result code (primary or extended) as an ERR_* code: 0 for
// SQLITE_OK, SQLITE_ROW and SQLITE_DONE, otherwise negative.
int SQLiteToErr(int rc);

// `text` (UTF-8) as a GLOB pattern that matches exactly that text: "*", "?"
// and "[" become "[*]", "[?]" and "[[]". File names may hold all three, and
// an unescaped subtree pattern "name/*" would also take in other names.
// The result still needs quoting (%q) like any other text.
std::string SQLiteGlobLiteral(const std::string& text);

#endif  // DODORUZAVE_CLIENT_SQLITE_UTIL_H_
