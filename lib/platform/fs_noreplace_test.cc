/*
 * Runs the no-replace rename on both of its branches, plus the one-step swap and the regular-file
 * sync, against a real temporary directory. Results are read back with plain libc calls and the
 * test file helpers, not through the code under test.
 */
#include "lib/platform/fs_noreplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// A parameter of true forces the lstat-then-rename branch for one run. TearDown turns the flag off
// so that every later test starts on the one-step branch.
class FSRenameNoReplaceTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { FSSetRenameNoReplaceUnsupported(GetParam()); }
  void TearDown() override { FSSetRenameNoReplaceUnsupported(false); }
};

TEST_P(FSRenameNoReplaceTest, NeverReplaces) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("a"), "A"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("b"), "B"));
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink("nowhere", dir.Sub("dangling").c_str()), 0);

  // Three kinds of occupant. The dangling link shows that the destination check does not follow
  // links, since the link's target does not exist.
  struct Case {
    const char* label;
    const char* to;
  } taken[] = {
      {"file", "b"},
      {"directory", "d"},
      {"dangling link", "dangling"},
  };
  for (const auto& c : taken) {
    int err = 0;
    EXPECT_EQ(FSRenameNoReplace(FromUTF8(dir.Sub("a")), FromUTF8(dir.Sub(c.to)), &err),
              ERR_CONFLICT)
        << c.label;
    EXPECT_EQ(err, EEXIST) << c.label;
  }
  // None of the conflicting attempts moved or changed anything.
  EXPECT_EQ(ReadTextFile(dir.Sub("a")), "A");
  EXPECT_EQ(ReadTextFile(dir.Sub("b")), "B");

  int err = -1;
  // `err` starts at -1 so the test can see that success writes 0 into it.
  EXPECT_EQ(FSRenameNoReplace(FromUTF8(dir.Sub("a")), FromUTF8(dir.Sub("c")), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ReadTextFile(dir.Sub("c")), "A");
  EXPECT_NE(access(dir.Sub("a").c_str(), F_OK), 0);

  // A directory moves whole.
  ASSERT_TRUE(WriteTextFile(dir.Sub("d/in"), "I"));
  // Called without the error pointer, which is optional.
  EXPECT_EQ(FSRenameNoReplace(FromUTF8(dir.Sub("d")), FromUTF8(dir.Sub("e"))), 0);
  EXPECT_EQ(ReadTextFile(dir.Sub("e/in")), "I");
}

TEST_P(FSRenameNoReplaceTest, Failures) {
  TestDir dir;
  int err = 0;
  // A missing source is not a conflict: Fail maps ENOENT to ERR_SYS on both branches.
  EXPECT_EQ(FSRenameNoReplace(FromUTF8(dir.Sub("missing")), FromUTF8(dir.Sub("x")), &err), ERR_SYS);
  EXPECT_EQ(err, ENOENT);
  // 0xD800 is a lone surrogate, so the path is not valid Unicode and placement fails with EILSEQ.
  EXPECT_EQ(FSRenameNoReplace(std::wstring(L"/a") + wchar_t(0xD800), FromUTF8(dir.Sub("x")), &err),
            ERR_INVAL);
  EXPECT_EQ(FSRenameNoReplace(L"", FromUTF8(dir.Sub("x")), &err), ERR_INVAL);
  // A zero character would end the path early: the shorter path is not
  // moved.
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "F"));
  EXPECT_EQ(
      FSRenameNoReplace(FromUTF8(dir.Sub("f")) + wchar_t(0) + L"x", FromUTF8(dir.Sub("y")), &err),
      ERR_INVAL);
  // The zero character sits in the destination this time, so the second placement is the one that
  // refuses.
  EXPECT_EQ(
      FSRenameNoReplace(FromUTF8(dir.Sub("f")), FromUTF8(dir.Sub("y")) + wchar_t(0) + L"x", &err),
      ERR_INVAL);
  EXPECT_EQ(ReadTextFile(dir.Sub("f")), "F");
}

// Both the one-step rename and the lstat-then-rename path of file systems
// without it.
INSTANTIATE_TEST_SUITE_P(Paths, FSRenameNoReplaceTest, testing::Values(false, true));

TEST(FSRenameExchangeTest, SwapsInOneStepAndRefusesWhatIsMissing) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("a"), "A"));
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("d/in"), "I"));

  int err = -1;
  // A file and a directory swap: afterwards "d" is the file and "a" is the directory holding "in".
  ASSERT_EQ(FSRenameExchange(FromUTF8(dir.Sub("a")), FromUTF8(dir.Sub("d")), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ReadTextFile(dir.Sub("d")), "A");
  EXPECT_EQ(ReadTextFile(dir.Sub("a/in")), "I");

  // A missing partner gives ERR_NOENT with ENOENT, and the existing name keeps what it held.
  EXPECT_EQ(FSRenameExchange(FromUTF8(dir.Sub("d")), FromUTF8(dir.Sub("missing")), &err),
            ERR_NOENT);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(ReadTextFile(dir.Sub("d")), "A");
}

TEST(FSSyncFileTest, SyncsRegularFilesOnly) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "F"));
  ASSERT_EQ(symlink("f", dir.Sub("link").c_str()), 0);
  int err = -1;
  EXPECT_EQ(FSSyncFile(FromUTF8(dir.Sub("f")), &err), 0);
  EXPECT_EQ(err, 0);
  // The link is refused by O_NOFOLLOW with ELOOP, and the test directory by its type with EISDIR;
  // both map to ERR_INVAL.
  EXPECT_EQ(FSSyncFile(FromUTF8(dir.Sub("link")), &err), ERR_INVAL);
  EXPECT_EQ(FSSyncFile(dir.wpath(), &err), ERR_INVAL);
  EXPECT_EQ(FSSyncFile(FromUTF8(dir.Sub("missing")), &err), ERR_NOENT);
}

}  // namespace
