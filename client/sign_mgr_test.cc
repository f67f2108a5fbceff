#include "client/sign_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(SignMgrTest, InitializeCreatesMissingParentsAndKeepsExistingContents) {
  TestDir dir;
  const std::string folder = dir.Sub("db/deeper/sign");
  ASSERT_EQ(0, SignMgr::initialize(FromUTF8(folder)));
  ASSERT_TRUE(Exists(folder));

  ASSERT_TRUE(WriteTextFile(folder + "/7.sig", "sig"));
  ASSERT_EQ(0, SignMgr::initialize(FromUTF8(folder)));
  EXPECT_EQ("sig", ReadTextFile(folder + "/7.sig"));
}

TEST(SignMgrTest, IdOperations) {
  TestDir dir;
  const std::string folder = dir.Sub("sign");
  ASSERT_EQ(0, SignMgr::initialize(FromUTF8(folder)));
  ASSERT_TRUE(WriteTextFile(folder + "/42.sig", "x"));
  ASSERT_EQ(0, mkdir((folder + "/43.sig").c_str(), 0700));
  ASSERT_TRUE(WriteTextFile(folder + "/43.sig/inside", "keep"));

  std::wstring path = L"stale";
  EXPECT_EQ(0, SignMgr::getSignFilePath(42, path));
  EXPECT_EQ(FromUTF8(folder + "/42.sig"), path);

  path = L"stale";
  EXPECT_EQ(-1, SignMgr::getSignFilePath(41, path));
  EXPECT_EQ(L"", path);

  EXPECT_EQ(0, SignMgr::rmSignFile(42));
  EXPECT_FALSE(Exists(folder + "/42.sig"));
  EXPECT_EQ(0, SignMgr::rmSignFile(42)) << "a missing file counts as removed";

  // A directory where a signature should be is not a signature: never
  // removed as a tree.
  EXPECT_LT(SignMgr::rmSignFile(43), 0);
  EXPECT_EQ("keep", ReadTextFile(folder + "/43.sig/inside"));
}

TEST(SignMgrTest, WithoutFolderEveryIdOperationFails) {
  EXPECT_LT(SignMgr::initialize(L""), 0);

  std::wstring path = L"stale";
  EXPECT_EQ(-1, SignMgr::getSignFilePath(5, path));
  EXPECT_EQ(L"", path);
  EXPECT_EQ(-1, SignMgr::rmSignFile(5));
}

// A commit that names a new signature drops the one it replaced, and only
// a file of the folder that the new row does not name.
TEST(SignMgrTest, DropReplacedRemovesOnlyTheReplacedFileOfTheFolder) {
  TestDir dir;
  const std::string folder = dir.Sub("sign");
  ASSERT_EQ(0, SignMgr::initialize(FromUTF8(folder)));
  const struct {
    const char* label;
    std::string before;
    std::string now;
    bool before_stays;
  } cases[] = {
      {"replaced by a new signature", folder + "/old", folder + "/new", false},
      {"kept by the new row", folder + "/old", folder + "/old", true},
      {"no signature after it (a directory)", folder + "/old", "", false},
      {"outside the folder: not ours", dir.Sub("elsewhere"), folder + "/new", true},
      {"below the folder, not in it", folder + "/sub/old", folder + "/new", true},
  };
  ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(WriteTextFile(c.before, "sig"));
    EXPECT_EQ(0, SignMgr::DropReplaced(FromUTF8(c.before), FromUTF8(c.now)));
    EXPECT_EQ(Exists(c.before), c.before_stays);
  }
  EXPECT_EQ(0, SignMgr::DropReplaced(L"", FromUTF8(folder + "/new")));
}

// After a crash at any point the folder and the rows agree again at the
// next start: files no existing row names go, rows naming a missing file
// lose the name (their next transfer is whole), the rest stays as it is.
TEST(SignMgrTest, ReconcileMakesFolderAndRowsAgree) {
  TestDir dir;
  const std::string folder = dir.Sub("sign");
  ASSERT_EQ(0, SignMgr::initialize(FromUTF8(folder)));
  ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(dir.Sub("event-db.sqlite"))));
  auto row = [&](const std::wstring& path, const std::string& sig, int type, int exists) {
    ClientFileEventInfo r;
    r.path = path;
    r.fileType = type;
    r.isExist = exists;
    r.syncID = 5;
    r.signaturePath = sig.empty() ? L"" : FromUTF8(sig);
    return FileEventDB::setEventInfo(r);
  };
  ASSERT_EQ(0, row(L"/kept", folder + "/kept.sig", SFT_FILE, FS_EXIST));
  ASSERT_EQ(0, row(L"/lost", folder + "/lost.sig", SFT_FILE, FS_EXIST));
  ASSERT_EQ(0, row(L"/gone", folder + "/tomb.sig", SFT_FILE, FS_DEL));
  ASSERT_EQ(0, row(L"/d", "", SFT_DIR, FS_EXIST));
  // The folder spelt another way, as an earlier run may have: through a
  // link to it, and a signature outside it, present and missing.
  ASSERT_EQ(0, symlink(folder.c_str(), dir.Sub("alias").c_str()));
  ASSERT_EQ(0, row(L"/aliased", dir.Sub("alias") + "/aliased.sig", SFT_FILE, FS_EXIST));
  ASSERT_EQ(0, row(L"/outside", dir.Sub("outside.sig"), SFT_FILE, FS_EXIST));
  ASSERT_EQ(0, row(L"/outside-lost", dir.Sub("outside-lost.sig"), SFT_FILE, FS_EXIST));
  ASSERT_TRUE(WriteTextFile(folder + "/aliased.sig", "a"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("outside.sig"), "o"));
  ASSERT_TRUE(WriteTextFile(folder + "/kept.sig", "k"));
  ASSERT_TRUE(WriteTextFile(folder + "/tomb.sig", "t"));
  ASSERT_TRUE(WriteTextFile(folder + "/uncommitted", "u"));  // a transfer cut short
  ASSERT_TRUE(WriteTextFile(folder + "/replaced", "r"));     // its commit went through
  ASSERT_EQ(0, mkdir((folder + "/subdir").c_str(), 0700));   // not a signature: left alone

  EXPECT_EQ(3, SignMgr::Reconcile());
  EXPECT_EQ("k", ReadTextFile(folder + "/kept.sig"));
  EXPECT_FALSE(Exists(folder + "/tomb.sig"));
  EXPECT_FALSE(Exists(folder + "/uncommitted"));
  EXPECT_FALSE(Exists(folder + "/replaced"));
  EXPECT_TRUE(Exists(folder + "/subdir"));
  ClientFileEventInfo got;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/lost", got));
  EXPECT_EQ(L"", got.signaturePath);
  EXPECT_EQ(5u, got.syncID);
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/kept", got));
  EXPECT_EQ(FromUTF8(folder + "/kept.sig"), got.signaturePath);
  EXPECT_EQ("a", ReadTextFile(folder + "/aliased.sig"));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/aliased", got));
  EXPECT_EQ(FromUTF8(dir.Sub("alias") + "/aliased.sig"), got.signaturePath);
  EXPECT_EQ("o", ReadTextFile(dir.Sub("outside.sig")));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/outside", got));
  EXPECT_EQ(FromUTF8(dir.Sub("outside.sig")), got.signaturePath);
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/outside-lost", got));
  EXPECT_EQ(L"", got.signaturePath);

  EXPECT_EQ(0, SignMgr::Reconcile()) << "a second run finds nothing to do";
  FileEventDB::destroy();
}

}  // namespace
