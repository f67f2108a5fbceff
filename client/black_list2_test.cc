/*
 * Checks that rules loaded from a file apply to wide paths, and that a failed load leaves no rules
 * and a readable reason. Also checks that the worker start-up loads one file into the lists of
 * both worker classes.
 */
#include "client/black_list2.h"

#include <string>

#include <gtest/gtest.h>

#include "client/worker_black_list.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// Rules with a 10-byte limit on the full path, a banned extension, a banned non-ASCII character, a
// file size limit of 100 and a banned directory name.
const char kRules[] =
    "[Version]\nmajor = 1\nminor = 2\n"
    "[Common]\nmax_path = 10\n"
    "[File]\nblack_ext = \"tmp\"\nblack_char = \"\\xc3\\xa9\"\nmax_size = 100\n"
    "[Directory]\nblack_name = \"@eaDir\"\n";

TEST(BlackList2Test, LoadedRulesApplyToWidePaths) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("filter"), kRules));
  BlackList2 list;
  ASSERT_EQ(list.Load(FromUTF8(dir.Sub("filter"))), 0) << list.LoadError();
  EXPECT_TRUE(list.IsLoaded());
  EXPECT_EQ(list.GetMajorVersion(), 1);
  EXPECT_EQ(list.GetMinorVersion(), 2);

  // The banned name comes after 600 bytes, beyond byte 512 of the path, so a test that cut long
  // paths short would miss it.
  const std::wstring deep = L"/" + std::wstring(600, L'd') + L"/@eaDir/x";
  // Each result is computed when the table is built, and the loop below compares it under its
  // label.
  struct Case {
    const char* label;
    int got;
    int want;
  } cases[] = {
      {"file passes", list.TestFilePath(L"/docs/a.txt"), FILTER_PASS},
      {"file ext", list.TestFilePath(L"/docs/a.TMP"), FILTER_BAD_EXT},
      {"non-ASCII char", list.TestFilePath(L"/caf\u00e9"), FILTER_BAD_CHAR},
      {"directory name", list.TestDirectoryPath(L"/x/@eaDir"), FILTER_BAD_NAME},
      {"rule beyond byte 512 of the path", list.TestFilePath(deep), FILTER_BAD_NAME},
      {"not Unicode", list.TestFilePath(std::wstring(L"/a") + wchar_t(0xD800)), FILTER_BAD_PATH},
      {"size", list.TestFileSize(101), FILTER_FILE_TOO_LARGE},
      // Five two-byte characters are ten bytes: at the limit.
      {"full path of 10 bytes",
       list.TestFullPath(L"/\u00e9\u00e9\u00e9\u00e9"
                         L"a"),
       FILTER_PASS},
      // Six characters, but eleven bytes.
      {"full path of 11 bytes", list.TestFullPath(L"/\u00e9\u00e9\u00e9\u00e9\u00e9"),
       FILTER_PATH_TOO_LONG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.label;
  }
}

TEST(BlackList2Test, FailedLoadLeavesNoRulesAndSaysWhy) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("filter"), kRules));
  BlackList2 list;
  ASSERT_EQ(list.Load(FromUTF8(dir.Sub("filter"))), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("filter"), "[Version]\nmajor = 1\n[File]\nblack_ext = \"\"\n"));
  EXPECT_EQ(list.Load(FromUTF8(dir.Sub("filter"))), -1);
  EXPECT_FALSE(list.IsLoaded());
  EXPECT_EQ(list.LoadError(),
            "filter file '" + dir.Sub("filter") + "' did not load: VALUE_STRING_EMPTY at line 4");
  EXPECT_EQ(list.TestFilePath(L"/a.tmp"), FILTER_PASS);
  EXPECT_EQ(list.GetMajorVersion(), 0);

  // A missing file fails as well, and its reason is the system's error text.
  EXPECT_EQ(list.Load(FromUTF8(dir.Sub("missing"))), -1);
  EXPECT_EQ(list.LoadError(),
            "filter file '" + dir.Sub("missing") + "' did not load: No such file or directory");
}

// FilterFilePath expects the filter in a conf folder beside the db folder.
TEST(WorkerBlackListTest, StartUpLoadsBothClasses) {
  TestDir dir;
  const std::string db = dir.Sub("db");
  const std::wstring path = FilterFilePath(FromUTF8(db));
  EXPECT_EQ(path, FromUTF8(db + "/../conf/filter"));
  ASSERT_EQ(system(("mkdir -p '" + db + "' '" + dir.Sub("conf") + "'").c_str()), 0);

  std::string message;
  ASSERT_TRUE(WriteTextFile(dir.Sub("conf/filter"), "[Version]\nmajor = 1\nminor = 1\n[Bad]\n"));
  // An undefined section fails the load, and the list of class 3 stays unloaded.
  EXPECT_EQ(LoadWorkerBlackLists(path, &message), -1);
  EXPECT_EQ(message,
            "filter file '" + ToUTF8(path) + "' did not load: SECTION_UNDEFINED_SECTION at line 4");
  EXPECT_FALSE(WorkerBlackList<3>::Get().IsLoaded());

  ASSERT_TRUE(WriteTextFile(dir.Sub("conf/filter"), kRules));
  EXPECT_EQ(LoadWorkerBlackLists(path, &message), 0);
  EXPECT_EQ(message, "");
  // Each class has its own list, and both hold the rules.
  EXPECT_NE(&WorkerBlackList<3>::Get(), &WorkerBlackList<4>::Get());
  EXPECT_EQ(WorkerBlackList<3>::Get().TestFilePath(L"/a.tmp"), FILTER_BAD_EXT);
  EXPECT_EQ(WorkerBlackList<4>::Get().TestFilePath(L"/a.tmp"), FILTER_BAD_EXT);
  // The lists are process-wide, so they are cleared here to leave no rules behind for later tests.
  WorkerBlackList<3>::Get().Clear();
  WorkerBlackList<4>::Get().Clear();
}

}  // namespace
