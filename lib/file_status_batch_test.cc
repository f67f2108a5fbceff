/*
 * Checks that a reduced FileStatusBatch, applied to a real status database, leaves the same rows
 * as applying each write as a batch of its own in order. This is done on chosen cases and on
 * random runs split by Append. Both sides start from the same seeded rows, and only path and sync
 * status are compared.
 */
#include "lib/file_status_batch.h"

#include <sqlite3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/sqlite_util.h"

namespace {

struct Op {
  bool remove;
  std::string path;
  int status;
};

class FileStatusBatchTest : public ::testing::Test {
 protected:
  // Creates the table in a fresh test directory and records the path that ApplyBatch later opens.
  void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(dir_.wpath() + L"/b.sqlite"), 0); }

  std::map<std::string, int> Apply(const std::vector<std::vector<FileStatusChange>>& batches,
                                   const std::map<std::string, int>& before) {
    sqlite3* raw = nullptr;
    sqlite3_open(dir_.Sub("b.sqlite").c_str(), &raw);
    SQLiteHandle db(raw);
    // Both sides share one database file, so each Apply clears it and starts only from `before`.
    sqlite3_exec(raw, "DELETE FROM fstatinfo", nullptr, nullptr, nullptr);
    std::vector<FileStatusChange> seed;
    for (const auto& row : before) {
      FileStatusChange c;
      c.path = row.first;
      c.sync_status = row.second;
      seed.push_back(c);
    }
    // Seeds `before` as plain sets in one batch, waiting up to 1000 ms for a busy database.
    EXPECT_EQ(FileStatusDB::ApplyBatch(seed, 1000), 0);
    for (const auto& b : batches) {
      EXPECT_EQ(FileStatusDB::ApplyBatch(b, 1000), 0);
    }
    std::map<std::string, int> rows;
    SQLiteStatement st(raw, "SELECT path, syncStatus FROM fstatinfo");
    while (st.Step() == SQLITE_ROW) {
      // Keyed by path, so the two sides compare as sets of rows regardless of row order or id.
      rows[st.Text("path")] = static_cast<int>(st.I64("syncStatus"));
    }
    return rows;
  }
  // Every op as a batch of its own: the order they were made in.
  std::map<std::string, int> OneByOne(const std::vector<Op>& ops,
                                      const std::map<std::string, int>& before) {
    std::vector<std::vector<FileStatusChange>> batches;
    for (const Op& op : ops) {
      FileStatusChange c;
      c.path = op.path;
      c.remove = op.remove;
      c.sync_status = op.status;
      // One change per batch keeps the database order the same as the order the ops were made in.
      batches.push_back({c});
    }
    return Apply(batches, before);
  }

  TestDir dir_;
};

void Add(FileStatusBatch* b, const Op& op) {
  if (op.remove) {
    b->Remove(op.path);
  } else {
    b->Set(op.path, 0, op.status);
  }
}

TEST_F(FileStatusBatchTest, ReducedBatchHasTheEffectOfEveryWriteInOrder) {
  const std::map<std::string, int> before = {
      {"/w/a", 1}, {"/w/a/x", 1}, {"/w/a b", 1}, {"/w/b/y", 1}, {"/w/c", 3}};
  const struct {
    const char* label;
    std::vector<Op> ops;
    size_t size;  // entries the reduced batch keeps
  } cases[] = {
      {"the last status of a path wins",
       {{false, "/w/n", 2}, {false, "/w/n", 1}, {false, "/w/n", 2}},
       1},
      {"a removal takes earlier records below it",
       {{false, "/w/a/new", 2}, {false, "/w/a", 2}, {true, "/w/a", 0}},
       1},
      {"a record set after a removal survives it",
       {{true, "/w/a", 0}, {false, "/w/a/x", 2}, {false, "/w/a", 2}},
       3},
      {"a removal keeps neighbours that only share a prefix",
       {{false, "/w/a b", 2}, {false, "/w/ab", 2}, {true, "/w/a", 0}},
       3},
      {"a wider removal absorbs a narrower one",
       {{true, "/w/b/y", 0}, {true, "/w", 0}, {false, "/w/z", 2}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileStatusBatch b;
    for (const Op& op : c.ops) {
      Add(&b, op);
    }
    // Sizes: three sets of "/w/n" leave one; removing "/w/a" after two sets below it leaves only
    // the removal; a removal followed by two sets below it keeps all three; "/w/ab" and "/w/a b"
    // survive removing "/w/a"; removing "/w" absorbs the earlier "/w/b/y" removal and leaves the
    // set of "/w/z".
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(Apply({b.Changes()}, before), OneByOne(c.ops, before));
  }
}

// Random runs of writes, cut into a failed batch and the writes made while
// it waited (Append), against the same writes applied one by one.
TEST_F(FileStatusBatchTest, AppendedBatchesMatchTheWritesOneByOne) {
  const std::vector<std::string> paths = {"/w/a",  "/w/a/x", "/w/a/x/y", "/w/a b",
                                          "/w/ab", "/w/b",   "/w/b/z",   "/w"};
  const std::map<std::string, int> before = {{"/w/a/x/y", 1}, {"/w/b", 3}, {"/w/ab", 1}};
  // The fixed seed makes each run reproducible by its number.
  std::mt19937 rng(16);
  for (int run = 0; run < 200; ++run) {
    std::vector<Op> ops;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // About one op in three is a removal, and statuses range from 1 to 3.
      ops.push_back({rng() % 3 == 0, paths[rng() % paths.size()], 1 + static_cast<int>(rng() % 3)});
    }
    // The cut ranges from 0 to the full length, so either batch may be empty.
    const size_t cut = rng() % (ops.size() + 1);
    FileStatusBatch older;
    FileStatusBatch newer;
    for (size_t i = 0; i < ops.size(); ++i) {
      Add(i < cut ? &older : &newer, ops[i]);
    }
    older.Append(newer);
    ASSERT_EQ(Apply({older.Changes()}, before), OneByOne(ops, before)) << "run " << run;
  }
}

}  // namespace
