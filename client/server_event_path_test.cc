/*
 * Table-driven test of CheckServerEventPath, which takes a path from the server as UTF-8 bytes and
 * returns an SPATH_* verdict, writing the wide path only on SPATH_OK. Each case pairs a label, the
 * bytes and the expected verdict. The loop checks the verdict and that a refused path leaves the
 * output as it was, and a final call checks the conversion itself.
 */
#include "client/server_event_path.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ServerEventPathTest, RefusesWhatCouldLeaveOrHideInTheWatchedFolder) {
  struct Case {
    const char* label;
    std::string utf8;
    int verdict;
  };
  // One slash plus kServerPathMaxBytes - 1 letters is exactly kServerPathMaxBytes bytes, the
  // longest path accepted; appending one byte gives the first refused length.
  const std::string longest = "/" + std::string(kServerPathMaxBytes - 1, 'a');
  // 513 characters in 1025 bytes: the limit counts bytes, not characters.
  std::string wide_long = "/";
  for (int i = 0; i < 512; ++i) {
    wide_long += "\xC3\xA9";
  }
  const Case cases[] = {
      {"plain file", "/a/b.txt", SPATH_OK},
      {"non-ASCII names", "/D\xC3\xA9j\xC3\xA0/\xE6\x96\x87.txt", SPATH_OK},
      {"dots inside a name", "/a..b/.hidden/...", SPATH_OK},
      {"working directory name lower down", "/x/.VelmoraWorkingDirectory", SPATH_OK},
      {"exactly the byte limit", longest, SPATH_OK},
      {"one byte over", longest + "b", SPATH_TOO_LONG},
      {"over the limit in two-byte characters", wide_long, SPATH_TOO_LONG},
      {"empty", "", SPATH_NOT_ABSOLUTE},
      {"relative", "a/b", SPATH_NOT_ABSOLUTE},
      {"root only", "/", SPATH_BAD_COMPONENT},
      {"parent at the start", "/../x", SPATH_BAD_COMPONENT},
      {"parent inside", "/a/../../etc/passwd", SPATH_BAD_COMPONENT},
      {"current directory", "/a/./b", SPATH_BAD_COMPONENT},
      {"empty component", "/a//b", SPATH_BAD_COMPONENT},
      {"trailing separator", "/a/", SPATH_BAD_COMPONENT},
      {"the working directory", "/.VelmoraWorkingDirectory", SPATH_WORKING_DIR},
      {"inside the working directory", "/.VelmoraWorkingDirectory/t.tmp", SPATH_WORKING_DIR},
      {"newline", "/a\nb", SPATH_CONTROL_CHAR},
      {"zero byte", std::string("/a\0b", 4), SPATH_CONTROL_CHAR},
      {"delete character", "/a\x7f", SPATH_CONTROL_CHAR},
      {"C1 control (U+0085)", "/a\xC2\x85", SPATH_CONTROL_CHAR},
      {"invalid byte", "/a\xFF", SPATH_NOT_UTF8},
      {"overlong slash", "/a\xC0\xAF..", SPATH_NOT_UTF8},
      {"surrogate", "/\xED\xA0\x80", SPATH_NOT_UTF8},
  };
  for (const Case& c : cases) {
    // The output is prefilled so that any write by a refused call shows up as a changed value.
    std::wstring path = L"untouched";
    EXPECT_EQ(CheckServerEventPath(c.utf8, &path), c.verdict) << c.label;
    if (c.verdict != SPATH_OK) {
      EXPECT_EQ(path, L"untouched") << c.label;
    }
  }
  std::wstring path;
  // The table checks only verdicts; this call checks the wide text written for a valid non-ASCII
  // path.
  ASSERT_EQ(CheckServerEventPath("/D\xC3\xA9j\xC3\xA0", &path), SPATH_OK);
  EXPECT_EQ(path, L"/D\u00e9j\u00e0");
}

}  // namespace
