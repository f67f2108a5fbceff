/*
 * Checks WatchedFolder in three ways. A table feeds Judge return codes and identities. A real
 * temporary directory is renamed away, replaced by a directory and then a file, and restored, with
 * a probe at each step. Several runs share an id file to show how Adopt treats an empty or
 * populated directory standing at the path.
 */
#include "client/watched_folder.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

TEST(WatchedFolderTest, JudgesWhatTheFileLayerSaw) {
  const FS_FOLDER_ID a{1, 2};
  const FS_FOLDER_ID b{1, 3};
  // `known` set to nullptr means no identity has been seen yet; rows with an error code carry an
  // empty id because Judge looks at the code first.
  const struct {
    const char* label;
    int rc;
    FS_FOLDER_ID id;
    const FS_FOLDER_ID* known;
    WatchedFolder::State want;
  } rows[] = {
      {"first sight", 0, a, nullptr, WatchedFolder::FOLDER_OK},
      {"the same folder", 0, a, &a, WatchedFolder::FOLDER_OK},
      {"another folder at the path", 0, b, &a, WatchedFolder::FOLDER_REPLACED},
      {"nothing there", ERR_NOENT, {}, &a, WatchedFolder::FOLDER_MISSING},
      {"nothing there yet", ERR_NOENT, {}, nullptr, WatchedFolder::FOLDER_MISSING},
      {"a file there", ERR_CONFLICT, {}, &a, WatchedFolder::FOLDER_REPLACED},
      {"cannot be opened", ERR_IO, {}, &a, WatchedFolder::FOLDER_UNREADABLE},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(WatchedFolder::Judge(r.rc, r.id, r.known), r.want) << r.label;
  }
}

// Renamed away, replaced by a new folder, a file, and back.
TEST(WatchedFolderTest, TellsTheFolderFromWhatTakesItsPlace) {
  TestDir dir;
  const std::string w = dir.Sub("w");
  ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
  // No id file is given, so the identity lives only in memory.
  WatchedFolder folder(FromUTF8(w));
  EXPECT_EQ(folder.Probe(), WatchedFolder::FOLDER_OK);
  ASSERT_EQ(rename(w.c_str(), dir.Sub("away").c_str()), 0);
  EXPECT_EQ(folder.Probe(), WatchedFolder::FOLDER_MISSING);
  ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
  // A directory made anew at the same path has another inode, so it is REPLACED even though it is
  // a directory.
  EXPECT_EQ(folder.Probe(), WatchedFolder::FOLDER_REPLACED);
  ASSERT_EQ(rmdir(w.c_str()), 0);
  ASSERT_TRUE(WriteTextFile(w, "a file"));
  // A regular file at the path is REPLACED as well, not MISSING.
  EXPECT_EQ(folder.Probe(), WatchedFolder::FOLDER_REPLACED);
  ASSERT_EQ(unlink(w.c_str()), 0);
  ASSERT_EQ(rename(dir.Sub("away").c_str(), w.c_str()), 0);
  // The rename back keeps the original device and inode, so the folder is OK again.
  EXPECT_EQ(folder.Probe(), WatchedFolder::FOLDER_OK);
  // Through a link to it, it is still the folder.
  ASSERT_EQ(symlink(w.c_str(), dir.Sub("link").c_str()), 0);
  // A fresh object has no identity yet, so this shows only that a link to a directory probes as a
  // directory.
  WatchedFolder linked(FromUTF8(dir.Sub("link")));
  EXPECT_EQ(linked.Probe(), WatchedFolder::FOLDER_OK);
}

}  // namespace

namespace {

// Across runs: an empty directory at the path (the mount point of a volume
// left unmounted) is not the folder; one that holds entries is taken.
TEST(WatchedFolderTest, AKeptIdentityTellsAnEmptyMountPointFromTheFolder) {
  TestDir dir;
  const std::string w = dir.Sub("w");
  const std::wstring kept = FromUTF8(dir.Sub("folder-id"));
  ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
  {
    // Adopt(false) loads nothing; the first Probe then writes this directory's identity into
    // `kept`.
    WatchedFolder first_run(FromUTF8(w), kept);
    first_run.Adopt(false);
    ASSERT_EQ(first_run.Probe(), WatchedFolder::FOLDER_OK);
  }
  ASSERT_EQ(rename(w.c_str(), dir.Sub("volume").c_str()), 0);
  // The new directory holding only the working directory entry stands in for an empty mount point.
  ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((w + "/.VelmoraWorkingDirectory").c_str(), 0700), 0);
  const struct {
    const char* label;
    bool synchronised_before;
    bool entry;
    WatchedFolder::State want;
  } rows[] = {
      {"empty, after a synchronisation", true, false, WatchedFolder::FOLDER_REPLACED},
      {"empty, nothing synchronised yet", false, false, WatchedFolder::FOLDER_OK},
      {"holding entries", true, true, WatchedFolder::FOLDER_OK},
  };
  // The rows run in order and share the id file; the second row's Probe writes the new directory's
  // identity into it, so later runs compare against that.
  for (const auto& r : rows) {
    if (r.entry) {
      // The file stays for the rows and runs that follow.
      ASSERT_TRUE(WriteTextFile(w + "/restored", "x"));
    }
    WatchedFolder next_run(FromUTF8(w), kept);
    next_run.Adopt(r.synchronised_before);
    EXPECT_EQ(next_run.Probe(), r.want) << r.label;
  }
  // The last run kept the new folder: the volume is now the other one.
  WatchedFolder later(FromUTF8(w), kept);
  // Adopt reads the identity an earlier row's Probe kept, which is the directory now at `w`.
  later.Adopt(true);
  EXPECT_EQ(later.Probe(), WatchedFolder::FOLDER_OK);
}

}  // namespace
