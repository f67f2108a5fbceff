// The room left on a file system, as the download judges an announced size
// by it.
#include "lib/platform/fs_space.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// Each test restores the cap to UINT64_MAX afterwards, since the cap is process-wide.
class FSSpaceTest : public ::testing::Test {
 protected:
  void TearDown() override { FSSetFreeSpaceCap(UINT64_MAX); }
  TestDir dir_;
};

TEST_F(FSSpaceTest, AVolumeOf64KiBShowsWhatIsWrittenOnIt) {
  const std::string w = dir_.Sub("w");
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  // Mounting needs privileges; without them the test is skipped rather than failed.
  if (mount("tmpfs", w.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << strerror(errno);
  }
  uint64_t empty = 0;
  uint64_t half = 0;
  const int before = FSFreeSpace(FromUTF8(w), &empty);
  const bool written = WriteTextFile(w + "/f", std::string(32 * 1024, 'x'));
  const int after = FSFreeSpace(FromUTF8(w), &half);
  // Detached before any assertion runs, so a failing assertion cannot leave the mount in place.
  umount2(w.c_str(), MNT_DETACH);
  ASSERT_EQ(before, 0);
  ASSERT_TRUE(written);
  ASSERT_EQ(after, 0);
  EXPECT_EQ(empty, 64u * 1024);
  // Writing 32 KiB onto the 64 KiB volume leaves exactly the other half reported free.
  EXPECT_EQ(half, 32u * 1024);
}

TEST_F(FSSpaceTest, CapsAndRefusals) {
  uint64_t real = 0;
  ASSERT_EQ(FSFreeSpace(dir_.wpath(), &real), 0);
  ASSERT_GT(real, 1000u);

  FSSetFreeSpaceCap(1000);
  uint64_t capped = 0;
  EXPECT_EQ(FSFreeSpace(dir_.wpath(), &capped), 0);
  EXPECT_EQ(capped, 1000u);
  FSSetFreeSpaceCap(UINT64_MAX);
  EXPECT_EQ(FSFreeSpace(dir_.wpath(), &capped), 0);
  EXPECT_GT(capped, 1000u) << "the cap is lifted";

  struct Case {
    const char* label;
    std::wstring dir;
    int rc;
    int err;
  };
  const Case cases[] = {
      {"missing directory", dir_.wpath() + L"/missing", ERR_NOENT, ENOENT},
      {"zero character", dir_.wpath() + std::wstring(L"/a\0b", 4), ERR_INVAL, EILSEQ},
  };
  for (const Case& c : cases) {
    uint64_t bytes = 77;
    int err = 0;
    EXPECT_EQ(FSFreeSpace(c.dir, &bytes, &err), c.rc) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    // 77 shows that a failure never writes `*bytes`.
    EXPECT_EQ(bytes, 77u) << c.label << ": untouched on failure";
  }
}

}  // namespace
