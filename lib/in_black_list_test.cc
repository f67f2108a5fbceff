/*
 * Checks InBlackList against a table of paths. Each case creates its entry under a temporary
 * directory, captures standard output around the call, and compares both the returned flag and the
 * printed rule. A final check shows that a file of exactly the size limit passes.
 */
#include "lib/in_black_list.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// NOTHING leaves the path absent, so only its name can decide the result.
enum Make { NOTHING, FILE_OF_5, DIR, LINK, BIG, FIFO };

TEST(InBlackListTest, Rules) {
  struct Case {
    const char* label;
    std::string rel;  // below the test directory
    Make make;
    const char* want;  // the printed rule, "" when the path passes
  } cases[] = {
      {"plain file", "ok/report.txt", FILE_OF_5, ""},
      {"plain directory", "ok/photos", DIR, ""},
      {"tilde prefix", "ok/~report.txt", FILE_OF_5, "bad prefix"},
      {"dot underscore prefix", "ok/._report.txt", FILE_OF_5, "bad prefix"},
      {"ext any case", "ok/a.TmP", FILE_OF_5, "bad ext"},
      {"ext without a name", "ok/.swp", FILE_OF_5, "bad ext"},
      {"ext is only the last", "ok/a.tmp.txt", FILE_OF_5, ""},
      {"dot in a directory only", "ok/x.tmp/file", FILE_OF_5, ""},
      {"name any case", "ok/.DS_STORE", FILE_OF_5, "bad name"},
      {"icon with carriage return", "ok/Icon\r", FILE_OF_5, "bad name"},
      {"icon alone", "ok/Icon", FILE_OF_5, ""},
      {"char in name", "ok/a?b", FILE_OF_5, "bad char"},
      {"char in a directory", "ok/a|b/c", FILE_OF_5, "bad char"},
      {"inside the forbidden directory, any case", "ok/@EADIR/deep/x.jpg", FILE_OF_5, "bad dir"},
      {"forbidden directory needs the whole name", "ok/@eaDir2/x.jpg", FILE_OF_5, ""},
      {"symbolic link", "ok/link", LINK, "bad attribute"},
      {"pipe", "ok/pipe", FIFO, "bad attribute"},
      {"over 1 GiB", "ok/big.iso", BIG, "bad attribute"},
      {"missing: judged by name", "ok/gone.txt", NOTHING, ""},
      {"missing with a bad name", "ok/~gone.txt", NOTHING, "bad prefix"},
  };
  TestDir dir;
  namespace fs = std::filesystem;
  for (const auto& c : cases) {
    const fs::path p = fs::path(dir.path()) / c.rel;
    std::error_code ec;
    // Parents are created first so that even a missing or nested entry has real directories above
    // it.
    fs::create_directories(p.parent_path(), ec);
    switch (c.make) {
      case NOTHING:
        break;
      case FILE_OF_5:
        ASSERT_TRUE(WriteTextFile(p.string(), "hello")) << c.label;
        break;
      case DIR:
        fs::create_directories(p, ec);
        break;
      case LINK:
        // The link is judged as a link whatever its relative target is, because links are not
        // followed.
        fs::create_symlink("report.txt", p, ec);
        break;
      case FIFO:
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << c.label;
        break;
      case BIG:
        // Sparse: takes no space.
        ASSERT_TRUE(WriteTextFile(p.string(), "")) << c.label;
        // One byte past the limit, 1073741825, must count as larger than kInBlackListMaxBytes.
        fs::resize_file(p, kInBlackListMaxBytes + 1, ec);
        break;
    }
    // One error code collects the directory, link and resize failures, so any of them stops the
    // case before the call.
    ASSERT_FALSE(ec) << c.label << ": " << ec.message();
    testing::internal::CaptureStdout();
    const int got = InBlackList(FromUTF8(p.string()));
    const std::string printed = testing::internal::GetCapturedStdout();
    // An empty want means a result of 0 with nothing printed; otherwise 1 and the rule followed by
    // a newline.
    EXPECT_EQ(got, c.want[0] != '\0' ? 1 : 0) << c.label;
    EXPECT_EQ(printed, c.want[0] != '\0' ? std::string(c.want) + "\n" : "") << c.label;
  }

  // Exactly 1 GiB is still allowed.
  const fs::path limit = fs::path(dir.path()) / "ok/limit.bin";
  ASSERT_TRUE(WriteTextFile(limit.string(), ""));
  fs::resize_file(limit, kInBlackListMaxBytes);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InBlackList(FromUTF8(limit.string())), 0);
  // The capture is ended so that nothing is left held; the output itself is not checked.
  testing::internal::GetCapturedStdout();
}

}  // namespace
