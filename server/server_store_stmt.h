// The prepared statement of ServerStore, shared by the files that make up
// the store. Internal to the store.
#ifndef DODORUZAVE_SERVER_SERVER_STORE_STMT_H_
#define DODORUZAVE_SERVER_SERVER_STORE_STMT_H_

#include <sqlite3.h>

#include "lib/base/log.h"
#include "lib/sqlite_util.h"
#include "server/server_store.h"

// The columns that Stmt::Row reads, in its order.
constexpr char kServerStoreColumns[] = "path, type, exist, sync_id, size, mtime, hash, updater";

// A statement of the store: a failed prepare, which only a fault in the
// schema causes, is logged here. Used under the store's m_mutex only.
class ServerStore::Stmt : public SQLiteStatement {
 public:
  Stmt(sqlite3* db, const char* sql) : SQLiteStatement(db, sql) { LogFailure(db); }
  // One of the store's statements, kept prepared in `cache` between uses.
  Stmt(SQLiteStatementCache* cache, sqlite3* db, const char* sql)
      : SQLiteStatement(cache, db, sql) {
    LogFailure(db);
  }
  // Reads a row selected with kServerStoreColumns.
  void Row(ServerObject* o) const {
    o->path = Text(0);
    o->type = static_cast<uint8_t>(U64(1));
    o->exists = U64(2) != 0;
    o->sync_id = U64(3);
    o->size = U64(4);
    o->mtime = static_cast<uint32_t>(U64(5));
    o->hash = Text(6);
    o->updater = Text(7);
  }

 private:
  void LogFailure(sqlite3* db) const {
    if (!ok()) {
      Logger::LogMsg(Logger::L_ERR, "server_store_debug", "[ERROR] server-store(%d): prepare: %s\n",
                     __LINE__, sqlite3_errmsg(db));
    }
  }
};

#endif  // DODORUZAVE_SERVER_SERVER_STORE_STMT_H_
