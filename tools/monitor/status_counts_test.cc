/*
 * Tests ReadStatusCounts against a real database file: absent, freshly initialized, filled with a
 * batch of statuses, and held under an exclusive lock by a second connection.
 */
#include "tools/monitor/status_counts.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/file_status_db.h"
#include "lib/sqlite_util.h"

namespace {

TEST(StatusCountsTest, CountsSyncingAndUnsupportedPaths) {
  TestDir dir;
  const std::string path = dir.Sub("file-status.sqlite");
  StatusCounts c;
  // Before initialize the file does not exist, so the read-only open fails and is reported as
  // ERR_NOENT.
  EXPECT_EQ(ReadStatusCounts(path, 100, &c), ERR_NOENT);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "a reader creates nothing";

  ASSERT_EQ(FileStatusDB::initialize(dir.wpath() + L"/file-status.sqlite"), 0);
  // The freshly initialized table is empty, and the COALESCE in the query makes both counts 0
  // rather than NULL.
  ASSERT_EQ(ReadStatusCounts(path, 100, &c), 0);
  EXPECT_EQ(c.syncing, 0);
  EXPECT_EQ(c.unsupported, 0);
  std::vector<FileStatusChange> changes;
  const struct {
    const char* path;
    int status;
  } rows[] = {{"/w/a", FileStatusDB::SYNCING},
              {"/w/b", FileStatusDB::SYNCING},
              {"/w/c", FileStatusDB::SYNCED},
              {"/w/d~", FileStatusDB::UNSUPPORT},
              {"/w/e", FileStatusDB::SYNCING}};
  for (const auto& r : rows) {
    FileStatusChange ch;
    ch.path = r.path;
    ch.sync_status = r.status;
    changes.push_back(ch);
  }
  // Three SYNCING rows and one UNSUPPORTED go in; the SYNCED row counts in neither total.
  ASSERT_EQ(FileStatusDB::ApplyBatch(changes, 1000), 0);
  ASSERT_EQ(ReadStatusCounts(path, 100, &c), 0);
  EXPECT_EQ(c.syncing, 3);
  EXPECT_EQ(c.unsupported, 1);
}

// A writer that holds the database exclusively (another program, or the
// daemon's batch) makes the read give up after the short wait instead of
// holding the monitor up.
TEST(StatusCountsTest, GivesUpSoonOnALockedDatabase) {
  TestDir dir;
  const std::string path = dir.Sub("file-status.sqlite");
  ASSERT_EQ(FileStatusDB::initialize(dir.wpath() + L"/file-status.sqlite"), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  SQLiteHandle holder(raw);
  // An exclusive transaction on a second connection blocks readers too, so the query gets
  // SQLITE_BUSY once its busy timeout runs out.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  StatusCounts c;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadStatusCounts(path, 200, &c), ERR_TIMEOUT);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The read must have waited about the 200 ms busy timeout; the wide upper bound leaves room for
  // a slow machine while still catching a wait that never ends.
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 2000);
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // Once the lock is released, the same read succeeds.
  EXPECT_EQ(ReadStatusCounts(path, 200, &c), 0);
}

}  // namespace
