/*
 * Tests FileStatusDB against a real SQLite file kept in the fixture's TestDir, checking results
 * through the class's own calls and also through a separate connection that reads the table as
 * another process would. Each test's SetUp points the class at its own file. Set and Remove wrap
 * the write calls, Rows dumps the table as path to status, and HoldWriteLock with Release plays
 * another process holding the write lock. The cases check exact look-up, subtree removal that
 * treats wildcard characters literally, one row per path, the syncing queries, refusal of empty
 * input, and a batch that is all or nothing under a bounded wait. A last test checks that
 * WatchInfoDB keeps a single row.
 */
#include "lib/file_status_db.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/sqlite_util.h"
#include "lib/watch_info_db.h"

namespace {

class FileStatusDBTest : public ::testing::Test {
 protected:
  // initialize stores the path for the whole process, so running it before every test sends that
  // test's calls to its own fs.sqlite file.
  void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(db_path_), 0); }

  // type defaults to 0, a file. The result of setFileSyncStat is passed back so each call site can
  // assert 0.
  static int Set(const std::wstring& path, int status, int type = 0) {
    FileStatusInfo info;
    info.path = path;
    info.fileType = type;
    info.syncStatus = status;
    return FileStatusDB::setFileSyncStat(info);
  }
  // Only the path matters for a removal; type and status keep their defaults.
  static int Remove(const std::wstring& path) {
    FileStatusInfo info;
    info.path = path;
    return FileStatusDB::rmFileSyncStat(info);
  }
  // path -> status, read with a connection of our own, as another process.
  std::map<std::string, int> Rows() {
    std::map<std::string, int> rows;
    sqlite3* raw = nullptr;
    // dir_.Sub("fs.sqlite") names the same file as db_path_, but this connection is separate from
    // any that FileStatusDB opens.
    sqlite3_open(dir_.Sub("fs.sqlite").c_str(), &raw);
    SQLiteHandle db(raw);
    SQLiteStatement st(db.get(), "SELECT path, syncStatus FROM fstatinfo");
    while (st.Step() == SQLITE_ROW) {
      // Keys are the UTF-8 paths. The status is read as a 64-bit value and narrowed to int, which
      // holds every status from 0 to 3.
      rows[st.Text("path")] = static_cast<int>(st.I64("syncStatus"));
    }
    return rows;
  }
  // A second process's write lock, held until Release.
  void HoldWriteLock() {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Sub("fs.sqlite").c_str(), &raw), SQLITE_OK);
    holder_.reset(raw);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it while the transaction stays open,
    // so every other writer must wait on holder_.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Ends the hold taken by HoldWriteLock. The batch test depends on writers getting through after
  // this call.
  void Release() { holder_.reset(); }

  TestDir dir_;
  // dir_ is declared first, so it already exists when this initializer calls wpath().
  std::wstring db_path_ = dir_.wpath() + L"/fs.sqlite";
  // Members are destroyed in reverse order, so holder_ closes its connection before dir_ goes.
  SQLiteHandle holder_;
};

// An exact look-up is exact: neither the case of a letter nor a LIKE
// wildcard in a name makes two paths share a record.
TEST_F(FileStatusDBTest, LookUpIsExact) {
  // The pairs differ only in the case of a letter, or contain the LIKE wildcards "_" and "%" or a
  // quote. Each row must keep its own status.
  const struct {
    const wchar_t* path;
    int status;
  } rows[] = {{L"/w/Report.txt", FileStatusDB::SYNCED},
              {L"/w/report.txt", FileStatusDB::SYNCING},
              {L"/w/a_b", FileStatusDB::UNSUPPORT},
              {L"/w/a%b", FileStatusDB::SYNCED},
              {L"/w/it's", FileStatusDB::SYNCING}};
  for (const auto& r : rows) {
    ASSERT_EQ(Set(r.path, r.status), 0) << r.path;
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    FileStatusInfo got;
    ASSERT_EQ(FileStatusDB::getFileSyncStat(r.path, &got), 0);
    EXPECT_EQ(got.path, r.path);
    EXPECT_EQ(got.syncStatus, r.status);
  }
  // "/w/REPORT.TXT" differs only in case. The LIKE patterns "/w/a_b" and "/w/a%b" would both match
  // "/w/aXb". "/w/a" is a prefix of several stored paths.
  const wchar_t* absent[] = {L"/w/REPORT.TXT", L"/w/aXb", L"/w/a"};
  for (const wchar_t* p : absent) {
    SCOPED_TRACE(p);
    FileStatusInfo got;
    // The 9 preset here makes the check for 0 prove that ERR_NOENT cleared info.
    got.syncStatus = 9;
    EXPECT_EQ(FileStatusDB::getFileSyncStat(p, &got), ERR_NOENT);
    EXPECT_EQ(got.syncStatus, 0);
  }
}

// A subtree removal takes the directory's record and what lies below it,
// and nothing that a GLOB or LIKE pattern made of its name would also match.
TEST_F(FileStatusDBTest, SubtreeRemovalTakesExactlyTheSubtree) {
  // Each case names the path removed, the rows that must vanish, and the rows that must survive: a
  // name sharing a prefix without "/", a different case, or a name that the path read as a pattern
  // would match.
  const struct {
    const char* label;
    std::wstring removed;
    std::vector<std::wstring> gone;
    std::vector<std::wstring> kept;
  } cases[] = {
      {"plain directory",
       L"/w/d",
       {L"/w/d", L"/w/d/x", L"/w/d/e/y"},
       {L"/w/dd", L"/w/d.txt", L"/w/D/x", L"/w/d x"}},
      {"brackets are literal", L"/w/d[1]", {L"/w/d[1]/x"}, {L"/w/d1/x", L"/w/d1"}},
      {"star is literal", L"/w/d*", {L"/w/d*", L"/w/d*/x"}, {L"/w/dx/y", L"/w/d"}},
      {"question mark is literal", L"/w/d?", {L"/w/d?/x"}, {L"/w/dx/y"}},
      {"quote and LIKE wildcards", L"/w/it's_%", {L"/w/it's_%/x"}, {L"/w/its_%/x", L"/w/it'sA%/x"}},
      {"a file", L"/w/f.txt", {L"/w/f.txt"}, {L"/w/f.txt2", L"/w/f.txt.bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every row this loop writes is SYNCED, so clearing SYNCED rows empties the table and no case
    // sees another's leftovers.
    ASSERT_EQ(FileStatusDB::rmEntryBySyncStatus(db_path_, FileStatusDB::SYNCED), 0);
    for (const auto& p : c.gone) {
      ASSERT_EQ(Set(p, FileStatusDB::SYNCED), 0);
    }
    for (const auto& p : c.kept) {
      ASSERT_EQ(Set(p, FileStatusDB::SYNCED), 0);
    }
    ASSERT_EQ(Remove(c.removed), 0);
    std::map<std::string, int> rows = Rows();
    for (const auto& p : c.gone) {
      // std::string(p.begin(), p.end()) narrows each wchar_t to one char. That gives the UTF-8 key
      // only because every test path is ASCII.
      EXPECT_EQ(rows.count(std::string(p.begin(), p.end())), 0u) << "left: " << rows.size();
    }
    for (const auto& p : c.kept) {
      EXPECT_EQ(rows.count(std::string(p.begin(), p.end())), 1u) << "taken";
    }
  }
}

TEST_F(FileStatusDBTest, OneRecordPerPathAndSyncingQueries) {
  ASSERT_EQ(Set(L"/w/d/a", FileStatusDB::SYNCING), 0);
  // The second write replaces the first, status and type alike, so one row with status 1 remains.
  ASSERT_EQ(Set(L"/w/d/a", FileStatusDB::SYNCED, 1), 0);
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/w/d/a", 1}}));
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());

  ASSERT_EQ(Set(L"/w/d[x]/b", FileStatusDB::SYNCING), 0);
  EXPECT_TRUE(FileStatusDB::isAnyFileSyncing());
  // "/w" is true because "/w/d[x]/b" lies below it. With a trailing "/" the same directory still
  // counts.
  EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing(L"/w"));
  EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing(L"/w/d[x]/"));
  // "/w/dx" is false because the brackets are literal; as a GLOB, "d[x]" would match "dx". "/w/d"
  // is false because "/w/d/a" is now SYNCED and "/w/d[x]/b" is not below "/w/d".
  EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(L"/w/dx"));
  EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(L"/w/d"));
  // A path's own row is not strictly below it, so this call is false.
  EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(L"/w/d[x]/b"));

  // Start-up and shutdown: nothing stays syncing while no daemon runs.
  ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/w/d/a", 1}, {"/w/d[x]/b", 1}}));
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());

  ASSERT_EQ(Set(L"/w/u", FileStatusDB::UNSUPPORT), 0);
  // This call takes the file path as an argument; here it is the same file as the stored one. The
  // UNSUPPORT row survives.
  ASSERT_EQ(FileStatusDB::rmEntryBySyncStatus(db_path_, FileStatusDB::SYNCED), 0);
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/w/u", 3}}));
}

TEST_F(FileStatusDBTest, RefusesEmptyPaths) {
  FileStatusInfo info;
  EXPECT_EQ(FileStatusDB::setFileSyncStat(info), ERR_INVAL);
  EXPECT_EQ(FileStatusDB::rmFileSyncStat(info), ERR_INVAL);
  EXPECT_EQ(FileStatusDB::getFileSyncStat(L"", &info), ERR_INVAL);
  // A null output pointer is refused like an empty path.
  EXPECT_EQ(FileStatusDB::getFileSyncStat(L"/w/a", nullptr), ERR_INVAL);
  EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(L""));
  EXPECT_EQ(FileStatusDB::initialize(L""), ERR_INVAL);
}

// A batch is one transaction: a reader's lock makes it wait no longer than
// asked and then leaves nothing half-written; once the lock is gone the
// same batch goes through whole.
TEST_F(FileStatusDBTest, BatchWaitsBoundedAndIsAllOrNothing) {
  // The batch removes the "/w/old" subtree, sets the file "/w/a" to SYNCING and sets the directory
  // "/w/b" to SYNCED.
  std::vector<FileStatusChange> batch(3);
  batch[0].path = "/w/old";
  batch[0].remove = true;
  batch[1].path = "/w/a";
  batch[1].sync_status = FileStatusDB::SYNCING;
  batch[2].path = "/w/b";
  batch[2].file_type = 1;
  batch[2].sync_status = FileStatusDB::SYNCED;
  // This row is below "/w/old", so its removal would show if the batch were applied only in part.
  ASSERT_EQ(Set(L"/w/old/x", FileStatusDB::SYNCED), 0);

  HoldWriteLock();
  const auto t0 = std::chrono::steady_clock::now();
  // With a 300 ms bound, the lower check of 250 ms leaves room for timer slack. The upper check of
  // 3000 ms proves that the default 300000 ms busy time-out was not used.
  EXPECT_EQ(FileStatusDB::ApplyBatch(batch, 300), ERR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  Release();
  // Only the earlier row is left: neither the removal nor the two writes of the failed batch were
  // kept.
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/w/old/x", 1}}));

  EXPECT_EQ(FileStatusDB::ApplyBatch(batch, 300), 0);
  // Once the lock is gone, the same batch removes "/w/old/x" and writes "/w/a" as 2 and "/w/b" as
  // 1.
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/w/a", 2}, {"/w/b", 1}}));
}

TEST(WatchInfoDBTest, OneRowForTheCurrentFolderAndTheDaemonsStatus) {
  TestDir dir;
  ASSERT_EQ(WatchInfoDB::initialize(dir.wpath() + L"/wi.sqlite"), 0);
  WatchInfo info;
  // Before any folder is set there is no row, so the result is ERR_NOENT.
  EXPECT_EQ(WatchInfoDB::getWatchInfo(&info), ERR_NOENT);

  const struct {
    const char* label;
    std::wstring folder;
    int status;
  } runs[] = {{"first run", L"/home/u/Sync", 1},
              {"stopped", L"/home/u/Sync", 0},
              {"the folder moved between runs", L"/home/u/It's Here", 1}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(WatchInfoDB::setWatchPath(r.folder), 0);
    ASSERT_EQ(WatchInfoDB::getWatchInfo(&info), 0);
    // Each setWatchPath, even for the same folder, brings the daemon status back to 0.
    EXPECT_EQ(info.daeStatus, 0);
    ASSERT_EQ(WatchInfoDB::updateDaemonStatus(r.status), 0);
    ASSERT_EQ(WatchInfoDB::getWatchInfo(&info), 0);
    EXPECT_EQ(info.watchPath, r.folder);
    EXPECT_EQ(info.daeStatus, r.status);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(dir.Sub("wi.sqlite").c_str(), &raw);
  SQLiteHandle db(raw);
  SQLiteStatement count(db.get(), "SELECT count(*) FROM watchinfo");
  ASSERT_EQ(count.Step(), SQLITE_ROW);
  // Three runs, one of them with a new folder, still leave a single row.
  EXPECT_EQ(count.I64(0), 1);
}

}  // namespace
