/*
 * Exercises the SQLite helpers against in-memory databases, plus one on-disk file shared by two
 * connections. It covers binding and reading back awkward values, deferred error reporting, Run's
 * stepping, GLOB escaping, result-code mapping and the all-or-nothing write transaction.
 */
#include "lib/sqlite_util.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"

namespace {

SQLiteHandle OpenMemory() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  return SQLiteHandle(db);
}

TEST(SQLiteStatementTest, NamedBindsAndColumnsRoundTrip) {
  SQLiteHandle db = OpenMemory();
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(), "CREATE TABLE t (path TEXT, id INTEGER)", nullptr,
                                    nullptr, nullptr));
  // The value holds quotes, every GLOB metacharacter and an embedded NUL. The round trip shows
  // that bound text is neither parsed nor cut short at the NUL.
  const std::string odd = std::string("a'b\"c*?[") + '\0' + "tail";
  SQLiteStatement ins(db.get(), "INSERT INTO t (path, id) VALUES (:path, :id)");
  ins.Bind(":path", odd).Bind(":id", uint64_t{UINT64_MAX});
  ASSERT_EQ(SQLITE_DONE, ins.Step());

  SQLiteStatement sel(db.get(), "SELECT id, path FROM t WHERE path = :path");
  sel.Bind(":path", odd);
  ASSERT_EQ(SQLITE_ROW, sel.Step());
  EXPECT_EQ(odd, sel.Text("path"));
  EXPECT_EQ(UINT64_MAX, sel.U64("id"));
  EXPECT_EQ(-1, sel.Column("missing"));
  EXPECT_EQ(SQLITE_DONE, sel.Step());
}

TEST(SQLiteStatementTest, FirstFailureSurfacesAtStep) {
  SQLiteHandle db = OpenMemory();
  SQLiteStatement bad_sql(db.get(), "SELEC nothing");
  EXPECT_FALSE(bad_sql.ok());
  // Step reports the failed prepare's own code, SQLITE_ERROR.
  EXPECT_EQ(SQLITE_ERROR, bad_sql.Step());

  SQLiteStatement bad_name(db.get(), "SELECT :a");
  bad_name.Bind(":b", int64_t{1}).Bind(":a", int64_t{2});
  // The unknown ":b" records SQLITE_RANGE first, and the good bind of ":a" after it does not clear
  // it.
  EXPECT_EQ(SQLITE_RANGE, bad_name.Step());
  EXPECT_EQ(ERR_INVAL, SQLiteToErr(SQLITE_RANGE));
}

TEST(SQLiteStatementTest, RunGoesToTheEndOrStopsAtTheFirstFailure) {
  SQLiteHandle db = OpenMemory();
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(),
                                    "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                                    "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');",
                                    nullptr, nullptr, nullptr));
  // Each row a step: a function counts the rows that were stepped over.
  int ticks = 0;
  // tick runs once per row produced, so its count equals the number of rows Run stepped over, 3
  // here.
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(
                           db.get(), "tick", 0, SQLITE_UTF8, &ticks,
                           [](sqlite3_context* ctx, int, sqlite3_value**) {
                             ++*static_cast<int*>(sqlite3_user_data(ctx));
                             sqlite3_result_int(ctx, 0);
                           },
                           nullptr, nullptr));
  SQLiteStatement rows(db.get(), "SELECT tick() FROM t");
  EXPECT_EQ(SQLITE_DONE, rows.Run());
  EXPECT_EQ(3, ticks);

  // The cases run in order on the same table. The first sets every v to 'x', so the second's WHERE
  // matches all three rows, and moving them all to k = 1 breaks the primary key. The third never
  // executes because ":w" is unknown.
  const struct {
    const char* label;
    const char* sql;
    const char* param;
    int rc;
  } cases[] = {
      {"update", "UPDATE t SET v = :v", ":v", SQLITE_DONE},
      {"constraint", "UPDATE t SET k = 1 WHERE v = :v", ":v", SQLITE_CONSTRAINT},
      {"unknown parameter", "UPDATE t SET v = :v", ":w", SQLITE_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SQLiteStatement st(db.get(), c.sql);
    st.Bind(c.param, std::string("x"));
    // Masking with 0xff compares primary codes, so an extended constraint code still equals
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(c.rc, st.Run() & 0xff);
  }
  SQLiteStatement check(db.get(), "SELECT group_concat(v, '') FROM t");
  ASSERT_EQ(SQLITE_ROW, check.Step());
  // "xxx" shows that the failed constraint statement left every row unchanged and that the
  // unknown-parameter statement did nothing.
  EXPECT_EQ("xxx", check.Text(0)) << "only the update changed rows";
}

TEST(SQLiteGlobLiteralTest, MetacharactersMatchOnlyThemselves) {
  SQLiteHandle db = OpenMemory();
  const struct {
    const char* name;
    const char* candidate;
    bool match;
  } cases[] = {
      {"a*", "a*", true},   {"a*", "ab", false}, {"a?", "ab", false},
      {"[x]", "[x]", true}, {"[x]", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.candidate);
    SQLiteStatement st(db.get(), "SELECT :s GLOB :p");
    // Each name is escaped and then matched against the candidate. For example, "a*" becomes
    // "a[*]", which matches "a*" but not "ab".
    st.Bind(":s", std::string(c.candidate)).Bind(":p", SQLiteGlobLiteral(c.name));
    ASSERT_EQ(SQLITE_ROW, st.Step());
    EXPECT_EQ(c.match ? 1 : 0, st.I64(0));
  }
}

TEST(SQLiteSharedTest, AnotherProcesssLockIsATimeOut) {
  const struct {
    int rc;
    int want;
  } cases[] = {
      {SQLITE_BUSY, ERR_TIMEOUT},   {SQLITE_BUSY_SNAPSHOT, ERR_TIMEOUT},
      {SQLITE_LOCKED, ERR_TIMEOUT}, {SQLITE_LOCKED_SHAREDCACHE, ERR_TIMEOUT},
      {SQLITE_FULL, ERR_DISKFULL},  {SQLITE_IOERR_WRITE, ERR_IO},
      {SQLITE_DONE, ERR_OK},
  };
  for (const auto& c : cases) {
    // Extended codes such as SQLITE_BUSY_SNAPSHOT reduce to their primary code before mapping.
    EXPECT_EQ(c.want, SQLiteSharedToErr(c.rc)) << c.rc;
  }
}

// The transaction of a store whose file another connection also writes.
TEST(SQLiteSharedTest, WriteTransactionKeepsAllOrNothing) {
  TestDir dir;
  const SQLiteStoreLog log = {"sqlite_util_test", "test-db", true};
  SQLiteHandle db;
  // A busy wait of 0 makes a lock held by another connection fail at once instead of waiting.
  ASSERT_EQ(0, SQLiteOpenShared(log, dir.Sub("t.sqlite"), 0, &db));
  ASSERT_EQ(0, SQLiteExecLogged(log, db.get(), "CREATE TABLE t (v INTEGER)"));
  // Creating the table a second time fails with plain SQLITE_ERROR, which falls through to
  // ERR_SYS.
  EXPECT_EQ(ERR_SYS, SQLiteExecLogged(log, db.get(), "CREATE TABLE t (v INTEGER)"));
  auto insert = [&](int64_t v) {
    SQLiteStatement st(db.get(), "INSERT INTO t (v) VALUES (:v)");
    st.Bind(":v", v);
    return SQLiteRunLogged(log, db.get(), st, __LINE__);
  };
  auto rows = [&] {
    SQLiteStatement st(db.get(), "SELECT count(*) FROM t");
    return st.Step() == SQLITE_ROW ? st.I64(0) : -1;
  };

  EXPECT_EQ(0, SQLiteWriteTransaction(log, db.get(), [&] { return insert(1); }));
  EXPECT_EQ(1, rows());
  // A body that fails after a write leaves nothing of it.
  EXPECT_EQ(ERR_INVAL, SQLiteWriteTransaction(log, db.get(), [&] {
              EXPECT_EQ(0, insert(2));
              return ERR_INVAL;
            }));
  // Still one row: the insert of 2 succeeded inside the transaction but was rolled back with it.
  EXPECT_EQ(1, rows());

  // Another connection holds the write lock: the transaction does not
  // start, and the body does not run.
  SQLiteHandle other;
  ASSERT_EQ(0, SQLiteOpenShared(log, dir.Sub("t.sqlite"), 0, &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  bool ran = false;
  // The other connection's BEGIN IMMEDIATE holds the write lock, so this BEGIN IMMEDIATE gets
  // SQLITE_BUSY at once. That maps to ERR_TIMEOUT, and with busy_retried set it is logged at debug
  // level only.
  EXPECT_EQ(ERR_TIMEOUT, SQLiteWriteTransaction(log, db.get(), [&] {
              ran = true;
              return 0;
            }));
  EXPECT_FALSE(ran);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr));
  EXPECT_EQ(0, SQLiteWriteTransaction(log, db.get(), [&] { return insert(3); }));
  // Rows 1 and 3 remain: the transaction works again once the other connection has released its
  // lock.
  EXPECT_EQ(2, rows());
}

}  // namespace
