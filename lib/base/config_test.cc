/*
 * Tests Config::read against real files in a test directory: a table of grammar cases, the line an
 * error names, get_int's parsing, and refusal of files others may write, files another user owns,
 * named pipes, missing paths, directories and the empty path.
 */
#include "lib/base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

namespace {

struct GrammarCase {
  const char* label;
  const char* text;
  int want_rc;
  const wchar_t* key;    // looked up when want_rc == 0
  const wchar_t* value;  // expected value of `key`
};

class ConfigGrammarTest : public ::testing::Test {
 protected:
  int ReadText(const std::string& text, Config& cfg) {
    const std::string path = dir_.Sub("c.conf");
    EXPECT_TRUE(WriteTextFile(path, text));
    // Mode 0600 passes read's ownership and write-permission check, so only the grammar decides
    // each case; the path is widened byte by byte into the wide string read takes.
    chmod(path.c_str(), 0600);
    return cfg.read(std::wstring(path.begin(), path.end()));
  }
  TestDir dir_;
};

// "key alone is ignored" expects an empty value because operator[] inserts a missing key empty, so
// the lookup cannot tell absent from empty; "bad line spoils earlier lines" shows a good "a = 1"
// thrown away with the file.
TEST_F(ConfigGrammarTest, Table) {
  const GrammarCase cases[] = {
      {"plain", "watch = /home/u/sync\n", 0, L"watch", L"/home/u/sync"},
      {"no spaces", "port=6690\n", 0, L"port", L"6690"},
      {"comment and blank lines", "# c\n\n  \nkey = v # trailing\n", 0, L"key", L"v"},
      {"empty double quotes", "watch = \"\"\n", 0, L"watch", L""},
      {"single quotes then comment", "user = 'a b c' # who\n", 0, L"user", L"a b c"},
      {"double quotes keep spaces", "user = \"x  y\"\n", 0, L"user", L"x  y"},
      {"crlf line ends", "a = 1\r\nb = 'two'\r\n", 0, L"b", L"two"},
      {"later value wins", "k = 1\nk = 2\n", 0, L"k", L"2"},
      {"utf-8 value", "watch = /home/\xc3\xa9t\xc3\xa9\n", 0, L"watch", L"/home/\u00e9t\u00e9"},
      {"key alone is ignored", "lonely\n", 0, L"lonely", L""},
      {"key with dash", "x-y_z = 1\n", 0, L"x-y_z", L"1"},
      {"tab ends unquoted value", "k = v\t\n", 0, L"k", L"v"},
      {"no final newline", "k = v", 0, L"k", L"v"},
      {"empty unquoted value", "watch =\n", -1, nullptr, nullptr},
      {"unquoted value with space", "watch = /a b\n", -1, nullptr, nullptr},
      {"missing equals", "watch /a\n", -1, nullptr, nullptr},
      {"unterminated quote", "watch = \"abc\n", -1, nullptr, nullptr},
      {"text after quote", "watch = \"abc\" x\n", -1, nullptr, nullptr},
      {"invalid utf-8", "watch = /\xff\n", -1, nullptr, nullptr},
      {"bad line spoils earlier lines", "a = 1\nb = x y\n", -1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Config cfg;
    EXPECT_EQ(ReadText(c.text, cfg), c.want_rc) << c.label;
    if (c.want_rc == 0) {
      EXPECT_EQ(cfg[c.key], c.value) << c.label;
    } else {
      // A failed read clears the map and its error starts with the line number, so every failing
      // case must leave no entries and mention "line".
      EXPECT_TRUE(cfg.entries().empty()) << c.label;
      EXPECT_NE(cfg.error().find("line"), std::string::npos) << c.label << ": " << cfg.error();
    }
  }
}

TEST_F(ConfigGrammarTest, ErrorNamesTheFirstBadLine) {
  Config cfg;
  ASSERT_EQ(ReadText("a = 1\n# fine\nb = 'open\nc = x y\n", cfg), -1);
  EXPECT_EQ(cfg.error().rfind("line 3:", 0), 0u) << cfg.error();
}

TEST_F(ConfigGrammarTest, GetInt) {
  Config cfg;
  // wcstol stops at the first non-digit, so "12abc" gives 12, while "abc", the empty quoted value
  // and a missing key give 0.
  ASSERT_EQ(ReadText("a = 42\nb = -7\nc = 12abc\nd = abc\ne = \"\"\n", cfg), 0);
  EXPECT_EQ(cfg.get_int(L"a"), 42);
  EXPECT_EQ(cfg.get_int(L"b"), -7);
  EXPECT_EQ(cfg.get_int(L"c"), 12);
  EXPECT_EQ(cfg.get_int(L"d"), 0);
  EXPECT_EQ(cfg.get_int(L"e"), 0);
  EXPECT_EQ(cfg.get_int(L"missing"), 0);
}

TEST_F(ConfigGrammarTest, RefusesFilesOthersMayWrite) {
  const std::string path = dir_.Sub("open.conf");
  ASSERT_TRUE(WriteTextFile(path, "k = v\n"));
  // Mode 0666 sets the others-write bit and the read is refused; 0644 on the same file then reads,
  // showing that the bit alone decided.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  Config cfg;
  EXPECT_EQ(cfg.read(std::wstring(path.begin(), path.end())), -1);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(cfg.read(std::wstring(path.begin(), path.end())), 0);
  EXPECT_EQ(cfg[L"k"], L"v");
}

TEST_F(ConfigGrammarTest, RefusesFilesOwnedByAnotherUser) {
  // Giving a file to another user needs root, so without it the test is skipped rather than
  // failed.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the file away";
  }
  const std::string path = dir_.Sub("theirs.conf");
  ASSERT_TRUE(WriteTextFile(path, "k = v\n"));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  Config cfg;
  EXPECT_EQ(cfg.read(std::wstring(path.begin(), path.end())), -1);
  EXPECT_TRUE(cfg.entries().empty());
}

// Anyone may create the default path in /tmp; a named pipe there must not
// keep the daemon waiting for a writer at start-up.
TEST_F(ConfigGrammarTest, NamedPipeIsRefusedWithoutWaiting) {
  const std::string path = dir_.Sub("pipe.conf");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  int rc = 0;
  // The read runs on its own thread so a blocking open cannot hang the test; the loop below waits
  // at most 100 times 100 ms.
  std::thread reader([&] {
    Config cfg;
    rc = cfg.read(std::wstring(path.begin(), path.end()));
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) {
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  EXPECT_TRUE(done) << "read waited for a writer on the pipe";
  if (!done) {
    // Open and close a writer so the blocked open returns and the test ends.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
    }
  }
  reader.join();
  EXPECT_EQ(rc, -1);
}

TEST_F(ConfigGrammarTest, MissingFileAndDirectoryFail) {
  Config cfg;
  // The absent file, the directory (not a regular file) and the empty path each fail.
  EXPECT_EQ(cfg.read(dir_.wpath() + L"/absent"), -1);
  EXPECT_EQ(cfg.read(dir_.wpath()), -1);
  EXPECT_EQ(cfg.read(L""), -1);
}

}  // namespace
