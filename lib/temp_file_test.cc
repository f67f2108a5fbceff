#include "lib/temp_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

bool Exists(const std::wstring& p) {
  struct stat st;
  return lstat(ToUTF8(p).c_str(), &st) == 0;
}

}  // namespace

TEST(TempFileTest, LastCopyRemovesTheFile) {
  TestDir dir;
  std::wstring path;
  {
    TempFile a(dir.wpath());
    ASSERT_EQ(a.create(), 0);
    path = a.getPath();
    EXPECT_EQ(path.rfind(dir.wpath() + L"/", 0), 0u);
    ASSERT_TRUE(Exists(path));
    {
      TempFile b(a);
      TempFile c(dir.wpath());
      c = b;
      EXPECT_EQ(c.getPath(), path);
    }
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempFileTest, CreateOnAHeldFileFailsAndKeepsIt) {
  TestDir dir;
  TempFile a(dir.wpath());
  ASSERT_EQ(a.create(), 0);
  const std::wstring path = a.getPath();
  EXPECT_EQ(a.create(), -1);
  EXPECT_EQ(a.getPath(), path);
  EXPECT_TRUE(Exists(path));

  TempFile bad(dir.wpath() + L"/missing");
  EXPECT_EQ(bad.create(), -1);
  EXPECT_TRUE(bad.getPath().empty());
}

TEST(TempFileTest, PermanentFilesSurviveEveryHandle) {
  TestDir dir;
  std::wstring path;
  std::wstring assigned_over;
  {
    TempFile copy_before(dir.wpath());  // declared first: destroyed last
    TempFile a(dir.wpath());
    ASSERT_EQ(a.create(), 0);
    path = a.getPath();
    copy_before = a;  // shares the file before the conversion
    a.convert_permanent();

    TempFile other(dir.wpath());
    ASSERT_EQ(other.create(), 0);
    assigned_over = other.getPath();
    other.convert_permanent();
    other = TempFile(dir.wpath());  // assignment must not delete it
    EXPECT_TRUE(Exists(assigned_over));
  }
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(assigned_over));
}

// Permanence belongs to the file that was moved into place: a file created
// afterwards by the same handle is an ordinary temporary file again, or it
// would be left behind when a later transfer fails.
TEST(TempFileTest, FileCreatedAfterAPermanentOneIsRemoved) {
  TestDir dir;
  std::wstring second;
  {
    TempFile a(dir.wpath());
    ASSERT_EQ(a.create(), 0);
    a.convert_permanent();
    EXPECT_EQ(a.remove(), 0);
    ASSERT_EQ(a.create(), 0);
    second = a.getPath();
    EXPECT_TRUE(Exists(second));
  }
  EXPECT_FALSE(Exists(second));
}

TEST(TempFileTest, AssignmentReleasesTheOldFileOnce) {
  TestDir dir;
  TempFile a(dir.wpath());
  TempFile b(dir.wpath());
  ASSERT_EQ(a.create(), 0);
  ASSERT_EQ(b.create(), 0);
  const std::wstring old_a = a.getPath();
  const std::wstring old_b = b.getPath();

  TempFile& alias = a;
  a = alias;  // onto itself
  EXPECT_EQ(a.getPath(), old_a);
  EXPECT_TRUE(Exists(old_a));

  TempFile shares_a(a);
  a = b;  // a shared its file: it only gives up its share
  EXPECT_TRUE(Exists(old_a));
  EXPECT_EQ(a.getPath(), old_b);
  shares_a = b;  // the last holder of old_a goes
  EXPECT_FALSE(Exists(old_a));
  EXPECT_TRUE(Exists(old_b));
}

TEST(TempFileTest, RemoveThroughOneCopyIsSeenByAll) {
  TestDir dir;
  TempFile a(dir.wpath());
  ASSERT_EQ(a.create(), 0);
  const std::wstring path = a.getPath();
  {
    TempFile b(a);
    EXPECT_EQ(b.remove(), 0);
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(a.getPath().empty());
    EXPECT_TRUE(b.getPath().empty());
    // Someone else's file at the old name must survive both handles.
    ASSERT_TRUE(WriteTextFile(ToUTF8(path), "not ours"));
  }
  EXPECT_EQ(a.remove(), 0);
  EXPECT_EQ(ReadTextFile(ToUTF8(path)), "not ours");

  // A handle copied while empty does not take a file created later.
  TempFile empty(dir.wpath());
  TempFile copy(empty);
  ASSERT_EQ(empty.create(), 0);
  EXPECT_TRUE(copy.getPath().empty());
  EXPECT_FALSE(empty.getPath().empty());
}

// Before its folder is set a handle would make its file at the root of the
// file system (or, with a relative folder, wherever the process stands).
TEST(TempFileTest, NoFileWithoutAnAbsoluteFolder) {
  ASSERT_EQ(TempFile::initialize(L""), 0);
  for (const wchar_t* prefix : {L"", L"relative/dir"}) {
    TempFile t(prefix);
    EXPECT_EQ(t.create(), ERR_INVAL) << ToUTF8(prefix);
    EXPECT_TRUE(t.getPath().empty()) << ToUTF8(prefix);
  }
}

TEST(TempFileTest, DefaultPrefixComesFromInitialize) {
  TestDir dir;
  ASSERT_EQ(TempFile::initialize(dir.wpath()), 0);
  TempFile t;
  ASSERT_EQ(t.create(), 0);
  EXPECT_EQ(t.getPath().rfind(dir.wpath() + L"/", 0), 0u);
  t.remove();
  TempFile::initialize(L"");
}
