#include "lib/sqlite_util.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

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
  EXPECT_EQ(SQLITE_ERROR, bad_sql.Step());

  SQLiteStatement bad_name(db.get(), "SELECT :a");
  bad_name.Bind(":b", int64_t{1}).Bind(":a", int64_t{2});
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
    EXPECT_EQ(c.rc, st.Run() & 0xff);
  }
  SQLiteStatement check(db.get(), "SELECT group_concat(v, '') FROM t");
  ASSERT_EQ(SQLITE_ROW, check.Step());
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
    st.Bind(":s", std::string(c.candidate)).Bind(":p", SQLiteGlobLiteral(c.name));
    ASSERT_EQ(SQLITE_ROW, st.Step());
    EXPECT_EQ(c.match ? 1 : 0, st.I64(0));
  }
}

}  // namespace
