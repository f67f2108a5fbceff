/*
 * Deleters for SQLite handles, a mapping from SQLite result codes to the program's ERR_* codes,
 * and an escaper that makes text match only itself in a GLOB pattern.
 */
#include "client/sqlite_util.h"

#include <sqlite3.h>

#include "lib/base/errors.h"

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

int SQLiteToErr(int rc) {
  // Masking with 0xff reduces an extended result code to its primary code, so every SQLITE_IOERR_*
  // variant maps like SQLITE_IOERR.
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

std::string SQLiteGlobLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each GLOB special character is wrapped in a one-character set, e.g. "a*b" becomes "a[*]b".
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
