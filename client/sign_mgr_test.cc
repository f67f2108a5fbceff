#include "client/sign_mgr.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

}  // namespace
