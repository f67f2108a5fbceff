/*
 * Table test of CheckWirePath covering each verdict at its boundaries. It checks verdicts with and
 * without the output argument, checks that a refused path leaves that argument untouched, and
 * checks that each verdict has a log text.
 */
#include "lib/wire_path.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(WirePathTest, AcceptsOnlyWhatEveryStoreCanHold) {
  // One slash plus 1022 letters: exactly kWirePathMaxBytes (1023) bytes.
  const std::string longest = "/" + std::string(kWirePathMaxBytes - 1, 'a');
  // 513 characters in 1025 bytes: the limit counts bytes, not characters.
  std::string wide_long = "/";
  for (int i = 0; i < 512; ++i) {
    wide_long += "\xC3\xA9";
  }
  // The working directory as a top-level component, "/" followed by the constant.
  const std::string working_dir = std::string("/") + kWirePathWorkingDir;
  struct Case {
    const char* label;
    std::string utf8;
    int verdict;
  } cases[] = {
      {"plain file", "/a/b.txt", WPATH_OK},
      {"non-ASCII names", "/D\xC3\xA9j\xC3\xA0/\xE6\x96\x87.txt", WPATH_OK},
      {"dots inside a name", "/a..b/.hidden/...", WPATH_OK},
      {"no-break space (U+00A0), just past the controls", "/a\xC2\xA0", WPATH_OK},
      {"working directory name lower down", "/x" + working_dir, WPATH_OK},
      {"exactly the byte limit", longest, WPATH_OK},
      {"one byte over", longest + "b", WPATH_TOO_LONG},
      {"over the limit in two-byte characters", wide_long, WPATH_TOO_LONG},
      {"empty", "", WPATH_NOT_ABSOLUTE},
      {"relative", "a/b", WPATH_NOT_ABSOLUTE},
      {"root only", "/", WPATH_BAD_COMPONENT},
      {"parent inside", "/a/../../etc/passwd", WPATH_BAD_COMPONENT},
      {"current directory", "/a/./b", WPATH_BAD_COMPONENT},
      {"empty component", "/a//b", WPATH_BAD_COMPONENT},
      {"trailing separator", "/a/", WPATH_BAD_COMPONENT},
      {"the working directory", working_dir, WPATH_WORKING_DIR},
      {"inside the working directory", working_dir + "/t.tmp", WPATH_WORKING_DIR},
      {"newline", "/a\nb", WPATH_CONTROL_CHAR},
      {"zero byte", std::string("/a\0b", 4), WPATH_CONTROL_CHAR},
      {"delete character", "/a\x7f", WPATH_CONTROL_CHAR},
      {"first C1 control (U+0080)", "/a\xC2\x80", WPATH_CONTROL_CHAR},
      {"last C1 control (U+009F)", "/a\xC2\x9F", WPATH_CONTROL_CHAR},
      {"invalid byte", "/a\xFF", WPATH_NOT_UTF8},
      {"overlong slash", "/a\xC0\xAF..", WPATH_NOT_UTF8},
      {"surrogate", "/\xED\xA0\x80", WPATH_NOT_UTF8},
  };
  // Each path is judged twice, with and without an output, and both results must match the
  // expected verdict.
  for (const Case& c : cases) {
    std::wstring wide = L"untouched";
    EXPECT_EQ(CheckWirePath(c.utf8, &wide), c.verdict) << c.label;
    EXPECT_EQ(CheckWirePath(c.utf8), c.verdict) << c.label;
    // A refused path must not overwrite the caller's string.
    if (c.verdict != WPATH_OK) {
      EXPECT_EQ(wide, L"untouched") << c.label;
    }
    // Every verdict in the table must map to a known text rather than the default.
    EXPECT_STRNE(WirePathVerdictText(c.verdict), "unknown verdict") << c.label;
  }
  // The wide output holds the decoded characters: two-byte é and à become single wide characters.
  std::wstring wide;
  ASSERT_EQ(CheckWirePath("/D\xC3\xA9j\xC3\xA0", &wide), WPATH_OK);
  EXPECT_EQ(wide, L"/D\u00e9j\u00e0");
}

}  // namespace
