/*
 * Tests the file event store through its static interface, against a real SQLite file in a fresh
 * temporary directory for each test. The fixture opens the store in SetUp and closes it in
 * TearDown. A second connection (RawDB) reads back what was committed, so the assertions check the
 * file and not the store's own view. Each populated row gets its own signature file under "sig",
 * by index, so removals can be checked on disk. Table-driven cases cover subtree matching, removal
 * and tombstoning, parent raising, rollback on failure, path limits and reopening.
 */
#include "client/file_event_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// A path counts as present when lstat succeeds, so a symbolic link is checked itself and not its
// target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A connection of its own, as an inspection tool would open it: sees only
// what the store has committed.
class RawDB {
 public:
  // Opens without SQLITE_OPEN_CREATE, so this connection never makes the file; the store must have
  // created it first. The 5000 ms busy timeout matches the store's, so a read waits out a writer
  // instead of failing.
  explicit RawDB(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(m_db, 5000);
  }
  ~RawDB() { sqlite3_close(m_db); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Returns SQLite's code as it is (SQLITE_OK is 0); any error message is dropped.
  int Exec(const std::string& sql) {
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // Column 0 of the first row as text; "<none>" without a row.
  std::string One(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
    }
    // sqlite3_finalize accepts the null statement left by a failed prepare.
    sqlite3_finalize(stmt);
    return out;
  }

  // key -> {isExist, syncID} of every row.
  std::map<std::string, std::pair<int, uint64_t>> Rows() {
    // A std::map orders by key, so comparing against an expected map does not depend on the
    // table's row order.
    std::map<std::string, std::pair<int, uint64_t>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT path, isExist, syncID FROM eventinfo", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The sync id is read as a 64-bit integer before the cast, so ids above 32 bits survive.
        rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = {
            sqlite3_column_int(stmt, 1), static_cast<uint64_t>(sqlite3_column_int64(stmt, 2))};
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* m_db = nullptr;
};

struct TreeRow {
  const char* key;  // stored form, no leading "/"
  int type;
  uint64_t syncID;
};

// Builds an existing row. Files get size 100, directories 0, and mtime is 1000 + syncID (syncID 3
// gives 1003, which the file-list test expects). baseName is the part after the last "/": "p/a'b"
// gives "a'b". An empty `sign` leaves signaturePath empty.
ClientFileEventInfo Row(const std::string& key, int type, uint64_t syncID,
                        const std::string& sign = "") {
  ClientFileEventInfo r;
  r.fileType = type;
  r.isExist = FS_EXIST;
  r.syncID = syncID;
  r.fileSize = type == SFT_FILE ? 100 : 0;
  r.fileModTime = static_cast<uint32_t>(1000 + syncID);
  r.path = L"/" + FromUTF8(key);
  r.baseName = r.path.substr(r.path.rfind(L'/') + 1);
  r.updateClient = L"pc1";
  r.signaturePath = FromUTF8(sign);
  return r;
}

// Records what getFileList hands over: path -> {is directory, mtime, size}.
struct FakeFileList {
  // Both adders overwrite by path and always accept, so the map holds the last call for each path.
  int AddDirectory(const std::wstring& path, uint32_t mtime) {
    got[path] = {true, mtime, 0};
    return 0;
  }
  int AddFile(const std::wstring& path, uint32_t mtime, uint64_t size) {
    got[path] = {false, mtime, size};
    return 0;
  }
  struct Item {
    bool isDir;
    uint32_t mtime;
    uint64_t size;
    bool operator==(const Item& o) const {
      return isDir == o.isDir && mtime == o.mtime && size == o.size;
    }
  };
  std::map<std::wstring, Item> got;
};

class FileEventDBTest : public ::testing::Test {
 protected:
  // Creates "sig" before opening the store; a failed ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    ASSERT_EQ(0, mkdir(m_dir.Sub("sig").c_str(), 0700));
    ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(DbPath())));
  }
  // destroy only logs when a test has already closed the store.
  void TearDown() override { FileEventDB::destroy(); }

  std::string DbPath() const { return m_dir.Sub("event-db.sqlite"); }
  // "sig/3.sig" for i = 3; the same index always names the same file, so a repeated Populate
  // rewrites it.
  std::string SigPath(size_t i) const { return m_dir.Sub("sig/" + std::to_string(i) + ".sig"); }

  // Writes every row with a signature file of its own (re-creating both).
  void Populate(const std::vector<TreeRow>& tree) {
    for (size_t i = 0; i < tree.size(); ++i) {
      ASSERT_TRUE(WriteTextFile(SigPath(i), tree[i].key));
      ASSERT_EQ(
          0, FileEventDB::setEventInfo(Row(tree[i].key, tree[i].type, tree[i].syncID, SigPath(i))));
    }
  }

  TestDir m_dir;
};

// Names that quoting or GLOB could mistake for other names, each beside the
// names an unescaped pattern "<name>/*" would also take in. Those decoys
// carry the highest sync ids so a stray match shows in the maximum too.
const std::vector<TreeRow> kTree = {
    {"p", SFT_DIR, 1},          {"p/a'b", SFT_DIR, 10},     {"p/a'b/c", SFT_FILE, 11},
    {"p/a*", SFT_DIR, 20},      {"p/a*/in", SFT_FILE, 21},  {"p/ab", SFT_DIR, 22},
    {"p/ab/x", SFT_FILE, 90},   {"p/a?", SFT_DIR, 30},      {"p/a?/in", SFT_FILE, 31},
    {"p/ac", SFT_DIR, 32},      {"p/ac/x", SFT_FILE, 91},   {"p/[x]", SFT_DIR, 40},
    {"p/[x]/in", SFT_FILE, 41}, {"p/x", SFT_DIR, 42},       {"p/x/y", SFT_FILE, 92},
    {"p/dir", SFT_DIR, 50},     {"p/dir/in", SFT_FILE, 51}, {"p/dir2", SFT_DIR, 52},
    {"p/dir2/x", SFT_FILE, 93},
};

TEST_F(FileEventDBTest, SubtreeClausesMatchExactlyTheNamedDirectory) {
  struct Case {
    const char* label;
    std::string dir;
    std::set<std::string> subtree;  // dir and everything below it
    uint64_t maxSyncID;
  };
  // maxSyncID is the larger of the directory's id and its child's: for "p/a*", 20 and 21 give 21.
  // A pattern that also took "p/ab/x" (90) would raise it to 90.
  const Case cases[] = {
      {"quote", "p/a'b", {"p/a'b", "p/a'b/c"}, 11},
      {"star", "p/a*", {"p/a*", "p/a*/in"}, 21},
      {"question mark", "p/a?", {"p/a?", "p/a?/in"}, 31},
      {"bracket", "p/[x]", {"p/[x]", "p/[x]/in"}, 41},
      {"shared prefix", "p/dir", {"p/dir", "p/dir/in"}, 51},
  };
  RawDB raw(DbPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring wdir = L"/" + FromUTF8(c.dir);
    // The directory's own id from kTree, e.g. 20 for "p/a*"; the v3 check below expects the parent
    // to take this value.
    uint64_t dirSyncID = 0;
    for (const TreeRow& r : kTree) {
      if (c.dir == r.key) {
        dirSyncID = r.syncID;
      }
    }
    // Repopulated for every case, because the previous case tombstoned or deleted its subtree.
    Populate(kTree);

    ClientFileEventInfo info;
    ASSERT_EQ(0, FileEventDB::getEventInfo(wdir, info));
    EXPECT_EQ(wdir, info.path);
    EXPECT_EQ(c.maxSyncID, info.syncID);
    // The stored row alone keeps the directory's own sync id.
    ClientFileEventInfo stored;
    ASSERT_EQ(0, FileEventDB::getStoredRow(wdir, stored));
    EXPECT_EQ(wdir, stored.path);
    EXPECT_EQ(dirSyncID, stored.syncID);
    EXPECT_TRUE(stored.IsDir());

    std::vector<FileEventEntry> entries;
    ASSERT_EQ(0, FileEventDB::listEntries(wdir, entries));
    std::set<std::string> listed;
    for (const FileEventEntry& e : entries) {
      listed.insert(ToUTF8(e.path));
    }
    std::set<std::string> below = c.subtree;
    // listEntries gives only what lies strictly below, so the directory itself is left out.
    below.erase(c.dir);
    EXPECT_EQ(below, listed);

    // Sync id 1000 is above every id in kTree, so every live row of the subtree becomes a
    // tombstone (isExist 0) and every other row stays 1.
    ClientFileEventInfo removed = Row(c.dir, SFT_DIR, 1000);
    removed.isExist = FS_DEL;
    ASSERT_EQ(0, FileEventDB::setEventInfo(removed));
    for (const auto& [key, state] : raw.Rows()) {
      const bool inside = c.subtree.count(key) != 0;
      EXPECT_EQ(inside ? 0 : 1, state.first) << key;
    }

    // Both removals: exactly the subtree's rows and signature files go.
    for (int v3 = 0; v3 < 2; ++v3) {
      SCOPED_TRACE(v3 ? "rmEventInfoV3" : "rmEventInfo");
      // Repopulates so that each removal starts from the full tree and all of its signature files.
      Populate(kTree);
      ASSERT_EQ(0, v3 ? FileEventDB::rmEventInfoV3(wdir) : FileEventDB::rmEventInfo(wdir));
      const auto rows = raw.Rows();
      for (size_t i = 0; i < kTree.size(); ++i) {
        const bool inside = c.subtree.count(kTree[i].key) != 0;
        EXPECT_EQ(!inside, rows.count(kTree[i].key) == 1) << kTree[i].key;
        EXPECT_EQ(!inside, Exists(SigPath(i))) << kTree[i].key;
      }
      if (v3) {
        // The parent "p" (id 1) takes the removed row's own id, e.g. 20 for "p/a*", and not the
        // subtree's maximum of 21.
        EXPECT_EQ(dirSyncID, rows.at("p").second) << "the parent takes the removed row's id";
      }
    }
  }
}

TEST_F(FileEventDBTest, DeleteTriggerRemovesSignatureFilesReplaceKeepsThem) {
  enum What { kFile, kDir, kMissing, kNone };
  struct Case {
    const char* label;
    What atSignPath;
    bool replace;  // else delete
  };
  // kDir puts a directory holding a file at the signature path; kMissing puts nothing there; kNone
  // stores an empty path, which remove_signature does not collect.
  const Case cases[] = {
      {"delete removes the file", kFile, false},
      {"replace keeps the old file", kFile, true},
      {"delete never removes a directory", kDir, false},
      {"delete of a row whose file is gone", kMissing, false},
      {"delete of a row without signature", kNone, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own name so that files left by earlier cases cannot satisfy its checks.
    const std::string sig = m_dir.Sub("sig/case" + std::to_string(n++));
    if (c.atSignPath == kFile) {
      ASSERT_TRUE(WriteTextFile(sig, "signature"));
    } else if (c.atSignPath == kDir) {
      ASSERT_EQ(0, mkdir(sig.c_str(), 0700));
      ASSERT_TRUE(WriteTextFile(sig + "/inner", "keep"));
    }
    ASSERT_EQ(0,
              FileEventDB::setEventInfo(Row("s", SFT_FILE, 1, c.atSignPath == kNone ? "" : sig)));

    ClientFileEventInfo info;
    // With recursive triggers off, which is SQLite's default, the row that a REPLACE removes does
    // not fire the delete trigger, so the old file stays.
    if (c.replace) {
      ASSERT_EQ(0, FileEventDB::setEventInfo(Row("s", SFT_FILE, 2, sig + ".new")));
      ASSERT_EQ(0, FileEventDB::getEventInfo(L"/s", info));
      EXPECT_EQ(2u, info.syncID);
      EXPECT_TRUE(Exists(sig));
      // Clears "s" so the next case inserts it afresh.
      ASSERT_EQ(0, FileEventDB::rmEventInfo(L"/s"));
      continue;
    }
    ASSERT_EQ(0, FileEventDB::rmEventInfo(L"/s"));
    EXPECT_EQ(ERR_NOENT, FileEventDB::getEventInfo(L"/s", info));
    if (c.atSignPath == kFile) {
      EXPECT_FALSE(Exists(sig));
    }
    if (c.atSignPath == kDir) {
      EXPECT_EQ("keep", ReadTextFile(sig + "/inner"));
    }
  }
}

TEST_F(FileEventDBTest, RmEventInfoV3RaisesTheParentToTheRemovedRowsSyncID) {
  struct Case {
    const char* label;
    std::vector<TreeRow> tree;
    std::wstring remove;
    std::map<std::string, uint64_t> left;  // key -> syncID afterwards
  };
  // Only the parent (the key up to its last "/") is raised, and only when the removed row's id is
  // greater. "/top" has no parent key, and "topx" shares the prefix "top" without lying under
  // "top/".
  const Case cases[] = {
      {"newer entry raises the parent",
       {{"a", SFT_DIR, 5}, {"a/b", SFT_FILE, 9}},
       L"/a/b",
       {{"a", 9}}},
      {"older entry leaves the parent",
       {{"a", SFT_DIR, 9}, {"a/b", SFT_FILE, 5}},
       L"/a/b",
       {{"a", 9}}},
      {"the entry's own id, not its subtree's",
       {{"a", SFT_DIR, 5}, {"a/b", SFT_DIR, 6}, {"a/b/c", SFT_FILE, 99}},
       L"/a/b",
       {{"a", 6}}},
      {"only the grandparent's child is raised",
       {{"a", SFT_DIR, 1}, {"a/b", SFT_DIR, 2}, {"a/b/c", SFT_FILE, 7}},
       L"/a/b/c",
       {{"a", 1}, {"a/b", 7}}},
      {"top level removes its subtree only",
       {{"top", SFT_DIR, 5}, {"top/x", SFT_FILE, 6}, {"topx", SFT_FILE, 7}},
       L"/top",
       {{"topx", 7}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own database file, so no rows carry over. RawDB opens only after
    // initialize, because it cannot create the file.
    FileEventDB::destroy();
    const std::string path = m_dir.Sub("case" + std::to_string(n++) + ".sqlite");
    ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(path)));
    RawDB raw(path);
    Populate(c.tree);
    ASSERT_EQ(0, FileEventDB::rmEventInfoV3(c.remove));
    std::map<std::string, uint64_t> left;
    for (const auto& [key, state] : raw.Rows()) {
      left[key] = state.second;
    }
    EXPECT_EQ(c.left, left);
  }
}

TEST_F(FileEventDBTest, FailedRmEventInfoV3RollsBackBeforeTheNextStatement) {
  Populate({{"a", SFT_DIR, 5}, {"a/b", SFT_FILE, 9}});
  RawDB raw(DbPath());
  // This trigger, added through the second connection, aborts the delete of "a/b" after the parent
  // raise has already run in the same transaction.
  ASSERT_EQ(0, raw.Exec("CREATE TRIGGER refuse BEFORE DELETE ON eventinfo WHEN OLD.path = 'a/b' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

  EXPECT_LT(FileEventDB::rmEventInfoV3(L"/a/b"), 0);

  ClientFileEventInfo info;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/a/b", info));
  // Later writes are committed on their own, not held in a transaction left
  // open by the script, and the parent's raise went with the failed delete.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row("later", SFT_FILE, 3)));
  // A new connection sees only committed data. "later" at 3 shows it committed alone; "a" still at
  // 5 shows the raise to 9 was rolled back.
  RawDB fresh(DbPath());
  EXPECT_EQ("3", fresh.One("SELECT syncID FROM eventinfo WHERE path = 'later'"));
  EXPECT_EQ("5", fresh.One("SELECT syncID FROM eventinfo WHERE path = 'a'"));
}

// A removal whose commit fails leaves its rows, and they still name their
// signature files: those must stay until a removal of the rows commits.
TEST_F(FileEventDBTest, FailedCommitKeepsTheRowsAndTheirSignatureFiles) {
  struct Case {
    const char* label;
    // Captureless lambdas convert to this plain function pointer.
    int (*remove)();
  };
  // Two removals name their files through the delete trigger; the tombstone names them through
  // CollectSignPaths.
  const Case cases[] = {
      {"rmEventInfo", [] { return FileEventDB::rmEventInfo(L"/p/d"); }},
      {"rmEventInfoV3", [] { return FileEventDB::rmEventInfoV3(L"/p/d"); }},
      {"removed directory",
       [] {
         ClientFileEventInfo removed = Row("p/d", SFT_DIR, 100);
         removed.isExist = FS_DEL;
         return FileEventDB::setEventInfo(removed);
       }},
  };
  // By index, signature 0 is "p", 1 "p/d", 2 "p/d/f" and 3 "other".
  const std::vector<TreeRow> tree = {
      {"p", SFT_DIR, 1}, {"p/d", SFT_DIR, 2}, {"p/d/f", SFT_FILE, 3}, {"other", SFT_FILE, 4}};
  const std::map<std::string, std::pair<int, uint64_t>> before = {
      {"p", {1, 1}}, {"p/d", {1, 2}}, {"p/d/f", {1, 3}}, {"other", {1, 4}}};
  RawDB raw(DbPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Populate(tree);  // rewrites every row the case before removed or tombstoned

    // The commit hook refuses the next commit, and SQLite turns a refused commit into a rollback.
    FileEventDB::FailCommit(1);
    EXPECT_LT(c.remove(), 0);
    FileEventDB::FailCommit(0);  // spent already, unless the removal never reached its commit
    EXPECT_EQ(before, raw.Rows());
    ClientFileEventInfo info;
    ASSERT_EQ(0, FileEventDB::getEventInfo(L"/p/d/f", info));
    EXPECT_EQ(FromUTF8(SigPath(2)), info.signaturePath);
    for (size_t i = 0; i < tree.size(); ++i) {
      EXPECT_TRUE(Exists(SigPath(i))) << tree[i].key;
    }

    // The failed removal's files are not taken by the next one that commits.
    ASSERT_EQ(0, FileEventDB::rmEventInfo(L"/other"));
    EXPECT_FALSE(Exists(SigPath(3)));
    EXPECT_TRUE(Exists(SigPath(1)));
    EXPECT_TRUE(Exists(SigPath(2)));

    // The retry commits and removes SigPath(1) and SigPath(2). The parent "p" is raised by the v3
    // case but never removed.
    ASSERT_EQ(0, c.remove());
    EXPECT_TRUE(Exists(SigPath(0)));
    EXPECT_FALSE(Exists(SigPath(1)));
    EXPECT_FALSE(Exists(SigPath(2)));
  }
}

TEST_F(FileEventDBTest, RemovedDirectoryTurnsItsOlderRowsIntoTombstones) {
  Populate({{"d", SFT_DIR, 10},
            {"d/old", SFT_FILE, 8},
            {"d/new", SFT_FILE, 15},
            {"d/sub", SFT_DIR, 9},
            {"d/sub/x", SFT_FILE, 7},
            {"d2", SFT_FILE, 1}});
  // Sync id 12 covers "d" (10), "d/old" (8), "d/sub" (9) and "d/sub/x" (7). "d/new" (15) is newer
  // and stays live; "d2" shares the prefix but does not lie under "d/".
  ClientFileEventInfo removed = Row("d", SFT_DIR, 12);
  removed.isExist = FS_DEL;
  removed.fileModTime = 777;
  removed.updateClient = L"pc2";
  ASSERT_EQ(0, FileEventDB::setEventInfo(removed));

  const std::map<std::string, std::pair<int, uint64_t>> expected = {
      {"d", {0, 12}},     {"d/old", {0, 12}},   {"d/new", {1, 15}},
      {"d/sub", {0, 12}}, {"d/sub/x", {0, 12}}, {"d2", {1, 1}}};
  EXPECT_EQ(expected, RawDB(DbPath()).Rows());
  // The tombstones' signature files go with their paths; the newer row's
  // and the sibling's stay.
  const bool sign_kept[] = {false, false, true, false, false, true};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(Exists(SigPath(i)), sign_kept[i]) << i;
  }

  ClientFileEventInfo info;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d/old", info));
  // A tombstone takes the removal's mtime and client, with its signature path emptied and its size
  // 0.
  EXPECT_EQ(777u, info.fileModTime);
  EXPECT_EQ(L"pc2", info.updateClient);
  EXPECT_EQ(L"", info.signaturePath);
  EXPECT_EQ(0u, info.fileSize);

  // The tombstoning UPDATE matches no row here, so none is created.
  ClientFileEventInfo never = Row("nodir", SFT_DIR, 4);
  never.isExist = FS_DEL;
  ASSERT_EQ(0, FileEventDB::setEventInfo(never));
  EXPECT_EQ(ERR_NOENT, FileEventDB::getEventInfo(L"/nodir", info));
}

// The start-up check reads the rows that name a signature a page at a time:
// every such live file row comes exactly once, whatever the page size, and
// directories, tombstones and rows without a signature never.
TEST_F(FileEventDBTest, SignaturePagesHoldEveryLiveFileRowThatNamesOneOnce) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"/a", "/s/a.sig"}, {"/b", "/s/b.sig"}, {"/d/c", "/s/c.sig"}, {"/\xc3\xa9", "/s/e.sig"}};
  for (size_t i = 0; i < named.size(); ++i) {
    ASSERT_EQ(0, FileEventDB::setEventInfo(
                     Row(named[i].first.substr(1), SFT_FILE, i + 1, named[i].second)));
  }
  // A directory that names a signature, a file without one and a tombstone: none of the three may
  // appear.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row("d", SFT_DIR, 10, "/s/dir.sig")));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row("plain", SFT_FILE, 11)));
  ClientFileEventInfo tomb = Row("tomb", SFT_FILE, 12, "/s/tomb.sig");
  tomb.isExist = FS_DEL;
  ASSERT_EQ(0, FileEventDB::setEventInfo(tomb));
  // With four named rows, a page of 1 gives four full pages and then an empty one, which ends the
  // loop.
  for (const size_t page_rows : {size_t{1}, size_t{3}, size_t{100}}) {
    SCOPED_TRACE(page_rows);
    std::vector<std::pair<std::string, std::string>> got;
    int64_t after = 0;
    size_t pages = 0;
    // The loop stops when a page adds nothing, and after 20 pages at most so that the test always
    // ends.
    for (size_t before = SIZE_MAX; before != got.size() && pages < 20; ++pages) {
      before = got.size();
      ASSERT_EQ(0, FileEventDB::listSignPathsPage(&after, page_rows, got));
      EXPECT_LE(got.size() - before, page_rows);
    }
    // The comparison is ordered, so the rows must come in the order they were written.
    EXPECT_EQ(named, got);
  }
}

TEST_F(FileEventDBTest, FileListHoldsExistingRowsOnly) {
  Populate({{"f", SFT_FILE, 1},
            {"d", SFT_DIR, 2},
            {"d/f", SFT_FILE, 3},
            {"d/gone", SFT_FILE, 4},
            {"d/gonedir", SFT_DIR, 5},
            {"d/gonedir/x", SFT_FILE, 6}});
  ClientFileEventInfo gone = Row("d/gone", SFT_FILE, 4);
  gone.isExist = FS_DEL;
  ASSERT_EQ(0, FileEventDB::setEventInfo(gone));
  ClientFileEventInfo gonedir = Row("d/gonedir", SFT_DIR, 6);
  gonedir.isExist = FS_DEL;
  // The tombstone at 6 also covers "d/gonedir/x" (6), since its id is not newer.
  ASSERT_EQ(0, FileEventDB::setEventInfo(gonedir));

  using Item = FakeFileList::Item;
  const std::map<std::wstring, Item> all = {
      {L"f", {false, 1001, 100}}, {L"d", {true, 1002, 0}}, {L"d/f", {false, 1003, 100}}};
  // Both roots list everything, through the pattern "*".
  for (const wchar_t* root : {L"/", L""}) {
    FakeFileList list;
    ASSERT_EQ(0, FileEventDB::getFileList(&list, root));
    EXPECT_EQ(all, list.got) << ToUTF8(root);
  }
  FakeFileList below;
  ASSERT_EQ(0, FileEventDB::getFileList(&below, L"/d"));
  // Paths come in stored form, without the leading "/".
  EXPECT_EQ((std::map<std::wstring, Item>{{L"d/f", {false, 1003, 100}}}), below.got);
}

TEST_F(FileEventDBTest, RecordRoundTripAndMissingRows) {
  // The sync id is 0xFFFFFFFF + 5 = 4294967300, above 32 bits; the raw query below looks the row
  // up by it. Quotes and non-ASCII text go through every text column.
  ClientFileEventInfo in = Row("dir é/naïve 'q' 雪.txt", SFT_FILE, 0xFFFFFFFFull + 5);
  in.pDirID = 77;
  in.fileSize = 1ull << 40;
  in.fileModTime = 0xFFFFFFF0u;
  in.fileCheckSum = L"0123456789abcdef0123456789abcdef";
  in.filePrivilege = L"rw-'r--";
  in.updateClient = L"pc'ü";
  in.signaturePath = L"/db/sign/x'y.sig";
  in.macHash = L"m";
  in.windowsHash = L"w";
  in.linuxHash = L"l";
  in.velmHash = L"v";
  ASSERT_EQ(0, FileEventDB::setEventInfo(in));

  ClientFileEventInfo out;
  ASSERT_EQ(0, FileEventDB::getEventInfo(in.path, out));
  EXPECT_TRUE(out.IsValid());
  EXPECT_EQ(in.fileType, out.fileType);
  EXPECT_EQ(in.isExist, out.isExist);
  EXPECT_EQ(in.fileModTime, out.fileModTime);
  EXPECT_EQ(in.syncID, out.syncID);
  EXPECT_EQ(in.pDirID, out.pDirID);
  EXPECT_EQ(in.fileSize, out.fileSize);
  const std::wstring ClientFileEventInfo::*texts[] = {
      &ClientFileEventInfo::fileCheckSum, &ClientFileEventInfo::baseName,
      &ClientFileEventInfo::path,         &ClientFileEventInfo::filePrivilege,
      &ClientFileEventInfo::updateClient, &ClientFileEventInfo::signaturePath,
      &ClientFileEventInfo::macHash,      &ClientFileEventInfo::windowsHash,
      &ClientFileEventInfo::linuxHash,    &ClientFileEventInfo::velmHash};
  for (auto member : texts) {
    EXPECT_EQ(in.*member, out.*member);
  }
  EXPECT_EQ("dir é/naïve 'q' 雪.txt",
            RawDB(DbPath()).One("SELECT path FROM eventinfo WHERE syncID = 4294967300"));

  // The instance form fills the object's m_eventInfo and returns a pointer to it.
  FileEventDB db;
  ASSERT_NE(nullptr, db.getEventInfo(in.path));
  EXPECT_EQ(in.syncID, db.getEventInfo(in.path)->syncID);
  EXPECT_TRUE(db.contains(in.path));

  // No row: ERR_NOENT, the path emptied, everything else as it was.
  ClientFileEventInfo missing = in;
  // Only the path is cleared; the other fields are left as the caller passed them.
  EXPECT_EQ(ERR_NOENT, FileEventDB::getEventInfo(L"/dir é", missing));
  EXPECT_EQ(L"", missing.path);
  EXPECT_EQ(in.syncID, missing.syncID);
  EXPECT_EQ(nullptr, db.getEventInfo(L"/nothing"));
  EXPECT_FALSE(db.contains(L"/nothing"));
  // contains refuses an empty path before any lookup.
  EXPECT_FALSE(db.contains(L""));
}

TEST_F(FileEventDBTest, LongPathsAreRefusedNeverCut) {
  // 1023 bytes of UTF-8 is the longest key; two-byte characters make sure
  // bytes, not characters, are counted.
  const std::string longest = std::string(1021, 'x') + "\xc3\xa9";  // 1023 bytes
  const std::wstring wlongest = L"/" + FromUTF8(longest);
  // Differs from `longest` only in its final byte, so the two share all earlier bytes and must
  // still be two rows.
  const std::wstring sibling = L"/" + FromUTF8(std::string(1021, 'x') + "\xc3\xa8");
  ASSERT_TRUE(WriteTextFile(SigPath(0), "keep"));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(longest, SFT_DIR, 5, SigPath(0))));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(ToUTF8(sibling.substr(1)), SFT_FILE, 6)));
  ClientFileEventInfo info;
  ASSERT_EQ(0, FileEventDB::getEventInfo(sibling, info));
  EXPECT_EQ(6u, info.syncID) << "two long paths are two rows";

  // One byte more: every operation refuses it, and none acts on the row
  // that a cut path would have named.
  const std::wstring over = wlongest + L"z";
  const std::wstring below = wlongest + L"/z";
  EXPECT_EQ(ERR_INVAL, FileEventDB::setEventInfo(Row(ToUTF8(over.substr(1)), SFT_DIR, 50)));
  EXPECT_EQ(ERR_INVAL, FileEventDB::getEventInfo(over, info));
  EXPECT_EQ(ERR_INVAL, FileEventDB::rmEventInfo(over));
  EXPECT_EQ(ERR_INVAL, FileEventDB::rmEventInfoV3(below));
  std::vector<FileEventEntry> entries;
  EXPECT_EQ(ERR_INVAL, FileEventDB::listEntries(over, entries));

  // Only the two rows remain, the longest still at 5, and its signature file is untouched.
  const auto rows = RawDB(DbPath()).Rows();
  EXPECT_EQ(2u, rows.size());
  EXPECT_EQ(5u, rows.at(longest).second);
  EXPECT_EQ("keep", ReadTextFile(SigPath(0)));
}

TEST_F(FileEventDBTest, UnusablePathsAreRefused) {
  struct Case {
    const char* label;
    std::wstring path;
  };
  // The empty path and "/" both reduce to an empty key; the lone surrogate cannot be converted to
  // UTF-8. Each is refused in KeyOf before any SQL.
  const Case cases[] = {
      {"empty", L""},
      {"root only", L"/"},
      {"lone surrogate", std::wstring(L"/a") + static_cast<wchar_t>(0xD800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClientFileEventInfo row = Row("x", SFT_FILE, 1);
    row.path = c.path;
    EXPECT_EQ(ERR_INVAL, FileEventDB::setEventInfo(row));
    ClientFileEventInfo info;
    EXPECT_EQ(ERR_INVAL, FileEventDB::getEventInfo(c.path, info));
    EXPECT_EQ(ERR_INVAL, FileEventDB::rmEventInfo(c.path));
  }
  ClientFileEventInfo bad = Row("y", SFT_FILE, 1);
  // A value above 0x10FFFF fails conversion of the text members, after the path has been accepted.
  bad.fileCheckSum = std::wstring(1, static_cast<wchar_t>(0x110000));
  EXPECT_EQ(ERR_INVAL, FileEventDB::setEventInfo(bad));
  EXPECT_TRUE(RawDB(DbPath()).Rows().empty());
}

// A path holding a zero character names no file: every layer that cuts it
// there would see the shorter path before it, so the store refuses it
// rather than keep a row that no other layer can name.
TEST_F(FileEventDBTest, ZeroCharacterInAPathNeverActsOnTheShorterPath) {
  Populate({{"a", SFT_DIR, 5}, {"a/x", SFT_FILE, 6}});
  const std::wstring zero(1, wchar_t(0));
  // Cut at the zero, this path would name the existing row "a".
  const std::wstring dir = L"/a" + zero + L"b";
  const std::wstring file = L"/a/x" + zero + L"b";
  ClientFileEventInfo row = Row("a", SFT_DIR, 50);
  row.path = dir;
  EXPECT_EQ(ERR_INVAL, FileEventDB::setEventInfo(row));
  row.isExist = FS_DEL;
  // Refused as well when tombstoning, because KeyOf runs before the branch.
  EXPECT_EQ(ERR_INVAL, FileEventDB::setEventInfo(row));
  ClientFileEventInfo info;
  EXPECT_EQ(ERR_INVAL, FileEventDB::getEventInfo(dir, info));
  EXPECT_EQ(ERR_INVAL, FileEventDB::rmEventInfo(dir));
  EXPECT_EQ(ERR_INVAL, FileEventDB::rmEventInfoV3(file));
  std::vector<FileEventEntry> entries;
  EXPECT_EQ(ERR_INVAL, FileEventDB::listEntries(dir, entries));

  const auto rows = RawDB(DbPath()).Rows();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(std::make_pair(1, uint64_t{5}), rows.at("a"));
  EXPECT_EQ(std::make_pair(1, uint64_t{6}), rows.at("a/x"));
  EXPECT_EQ("a", ReadTextFile(SigPath(0)));
  EXPECT_EQ("a/x", ReadTextFile(SigPath(1)));
}

TEST_F(FileEventDBTest, NewDatabaseAndSyncIdAcrossReopen) {
  RawDB raw(DbPath());
  // A new database reports journal mode "wal", version "2" and a sync id of 0.
  EXPECT_EQ("wal", raw.One("PRAGMA journal_mode;"));
  EXPECT_EQ("2", raw.One("SELECT value FROM config_table WHERE key = 'version'"));
  uint64_t id = 99;
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(0u, id);

  // The value 2^64 − 2 does not fit in int64, so only its text form keeps it.
  const uint64_t big = 18446744073709551614ull;  // beyond int64: kept as text
  ASSERT_EQ(0, FileEventDB::setSyncId(big));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row("f", SFT_FILE, 3)));
  EXPECT_EQ(0, FileEventDB::initialize(FromUTF8(DbPath()))) << "a second open is a no-op";
  FileEventDB::destroy();

  ClientFileEventInfo info;
  // A closed store answers every call with a negative code.
  EXPECT_LT(FileEventDB::getSyncId(id), 0) << "closed";
  EXPECT_LT(FileEventDB::getEventInfo(L"/f", info), 0) << "closed";

  // The config_table insert ignores an existing key on reopen, so the stored sync id survives.
  ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(DbPath())));
  id = 0;
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(big, id);
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/f", info));
  EXPECT_EQ(3u, info.syncID);
}

TEST_F(FileEventDBTest, OpenFailuresLeaveTheStoreClosed) {
  FileEventDB::destroy();
  // A file full of 'g' is not a database: initialize must fail and leave the store closed. A path
  // under missing directories cannot be opened.
  ASSERT_TRUE(WriteTextFile(m_dir.Sub("garbage.sqlite"), std::string(4096, 'g')));
  EXPECT_EQ(ERR_IO, FileEventDB::initialize(FromUTF8(m_dir.Sub("garbage.sqlite"))));
  EXPECT_EQ(ERR_IO, FileEventDB::initialize(FromUTF8(m_dir.Sub("missing/dir/db.sqlite"))));
  uint64_t id = 0;
  EXPECT_LT(FileEventDB::getSyncId(id), 0);
  // The failed open leaves the file's bytes unchanged.
  EXPECT_EQ(std::string(4096, 'g'), ReadTextFile(m_dir.Sub("garbage.sqlite")));
}

}  // namespace
