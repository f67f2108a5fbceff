/*
 * Checks the rule filter end to end through files in a temporary directory. It covers every parser
 * error with its line, the accepted syntax, the version rule for unknown keys, unreadable paths
 * and named pipes, a write that reads back unchanged, path and size decisions, and the shipped
 * default rules. Most tests loop over tables of labelled cases and stream the label into each
 * failure message. ReadText writes its text to one fixed file and reads it back, so each case
 * overwrites the previous case's file.
 */
#include "filter/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "filter/parser.h"
#include "lib/base/test_util.h"

namespace {

// Reads `text` as a rule file.
int ReadText(const TestDir& dir, const std::string& text, Filter* f, FilterReadStatus* st) {
  // The same name on every call: each case replaces the text of the one before.
  const std::string path = dir.Sub("filter");
  if (!WriteTextFile(path, text)) {
    ADD_FAILURE() << "cannot write " << path;
    // -99 is neither 0 nor -1, so a case whose file was never written cannot pass as an accepted
    // or a refused read.
    return -99;
  }
  // Each byte of the path is widened to one wide character.
  return filter_read(f, std::wstring(path.begin(), path.end()), st);
}

// Compares field by field, since Filter declares no operator==; a field added to Filter has to be
// added here too, or the round-trip test will not compare it.
bool SameFilter(const Filter& a, const Filter& b) {
  return a.version.major == b.version.major && a.version.minor == b.version.minor &&
         a.common.black_char.str == b.common.black_char.str &&
         a.common.black_prefix.set == b.common.black_prefix.set &&
         a.common.max_length == b.common.max_length && a.common.max_path == b.common.max_path &&
         a.file.black_char.str == b.file.black_char.str &&
         a.file.black_ext.set == b.file.black_ext.set &&
         a.file.black_name.set == b.file.black_name.set &&
         a.file.black_prefix.set == b.file.black_prefix.set && a.file.max_size == b.file.max_size &&
         a.directory.black_char.str == b.directory.black_char.str &&
         a.directory.black_name.set == b.directory.black_name.set &&
         a.directory.black_prefix.set == b.directory.black_prefix.set &&
         a.ea.black_ea_name.set == b.ea.black_ea_name.set;
}

const char kHead[] = "[Version]\nmajor = 1\nminor = 1\n";

TEST(FilterReadTest, EachParserErrorNamesItsLine) {
  // Each case pairs one text with the error it must raise and the line of that error. The numeric
  // cases sit one past a type's range: 2147483648 is INT32_MAX + 1 and 18446744073709551616 is
  // UINT64_MAX + 1.
  struct Case {
    const char* label;
    std::string text;
    int error;
    int line;
  } cases[] = {
      {"section text without [", "Version]\n", SECTION_MISSING_LEFT_BRACKET, 1},
      {"line ends before ]", "[Version\n", SECTION_MISSING_RIGHT_BRACKET, 1},
      {"empty section name", "# c\n[]\n", SECTION_MISSING_SECTION, 2},
      {"space in section name", "[Ver sion]\n", SECTION_ILLEGAL_CHARACTER, 1},
      {"section name of 33", "[" + std::string(33, 'V') + "]\n", SECTION_TOO_LONG, 1},
      {"section names are case-sensitive", "[version]\n", SECTION_UNDEFINED_SECTION, 1},
      {"no key", std::string(kHead) + "= 1\n", KEY_MISSING_KEY, 4},
      {"key not followed by =", std::string(kHead) + "major 1\n", KEY_ILLEGAL_CHARACTER, 4},
      {"key with a dot", std::string(kHead) + "ma.jor = 1\n", KEY_ILLEGAL_CHARACTER, 4},
      {"key of 33", std::string(kHead) + std::string(33, 'k') + " = 1\n", KEY_TOO_LONG, 4},
      {"sign only", std::string(kHead) + "major = -\n", VALUE_NUMERIC_MISSING_INTEGER_PART, 4},
      {"dot first", std::string(kHead) + "major = .5\n", VALUE_NUMERIC_MISSING_INTEGER_PART, 4},
      {"dot without fraction", std::string(kHead) + "major = 1.\n",
       VALUE_NUMERIC_MISSING_FRACTIONAL_PART, 4},
      {"empty number", std::string(kHead) + "major =\n", VALUE_NUMERIC_MISSING_VALUE, 4},
      {"number then comment only", std::string(kHead) + "major = # x\n",
       VALUE_NUMERIC_MISSING_VALUE, 4},
      {"leading zero", std::string(kHead) + "major = 01\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 4},
      {"number glued to text", std::string(kHead) + "major = 1x\n", VALUE_NUMERIC_ILLEGAL_SYNTAX,
       4},
      {"int32 overflow", std::string(kHead) + "major = 2147483648\n", VALUE_NUMERIC_ILLEGAL_SYNTAX,
       4},
      {"uint64 overflow", "[File]\nmax_size = 18446744073709551616\n", VALUE_NUMERIC_ILLEGAL_SYNTAX,
       2},
      {"negative size", "[File]\nmax_size = -1\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 2},
      {"string without quote", "[Common]\nblack_char = :\n", VALUE_STRING_MISSING_LEFT_QUOTE, 2},
      {"set member without quote", "[File]\nblack_ext = \"a\", b\n",
       VALUE_STRING_MISSING_LEFT_QUOTE, 2},
      {"unclosed string", "[Common]\nblack_char = \":\n[File]\n", VALUE_STRING_MISSING_RIGHT_QUOTE,
       2},
      {"backslash 8", "[Common]\nblack_char = \"\\8\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"octal first digit 7", "[Common]\nblack_char = \"\\777\"\n", VALUE_STRING_ILLEGAL_CHARACTER,
       2},
      {"short hex", "[Common]\nblack_char = \"\\x4\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"unknown escape", "[Common]\nblack_char = \"\\q\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"escaped NUL", "[Common]\nblack_char = \"a\\x00\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"raw tab in string", "[Common]\nblack_char = \"a\tb\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"empty string", "[Common]\nblack_char = \"\"\n", VALUE_STRING_EMPTY, 2},
      {"member then text", "[File]\nblack_ext = \"a\" \"b\"\n", VALUE_SET_MISSING_SEPARATER, 2},
      {"string of 513", "[Common]\nblack_char = \"" + std::string(513, 'c') + "\"\n",
       VALUE_TOO_LONG, 2},
      {"number text of 512", std::string(kHead) + "major = 1." + std::string(510, '0') + "\n",
       VALUE_TOO_LONG, 4},
      {"text after section", "[Version] x\n", LINE_NOT_ENDED, 1},
      {"text after number", std::string(kHead) + "major = 1 2\n", LINE_NOT_ENDED, 4},
      {"text after string", "[Common]\nblack_char = \":\" x\n", LINE_NOT_ENDED, 2},
      {"key before any section", "major = 1\n", LINE_NOT_EXPECTED, 1},
      {"key where continuation expected", "[File]\nblack_ext = \"a\",\nmax_size = 1\n",
       LINE_NOT_EXPECTED, 3},
      {"section where continuation expected", "[File]\nblack_ext = \"a\",\n[EA]\n",
       LINE_NOT_EXPECTED, 3},
  };
  // One directory for all cases; ReadText overwrites its file each time.
  TestDir dir;
  for (const auto& c : cases) {
    Filter f;
    FilterReadStatus st;
    // Every refusal must return -1, whatever the error.
    EXPECT_EQ(ReadText(dir, c.text, &f, &st), -1) << c.label;
    // Compared through get_parser_error_string, so a failure shows both error names instead of
    // bare numbers.
    EXPECT_STREQ(get_parser_error_string(st.parse_error), get_parser_error_string(c.error))
        << c.label;
    EXPECT_EQ(st.line, c.line) << c.label;
  }
}

// Each case must read with 0 and satisfy its check; the captureless lambdas convert to the
// function pointer in Case.
TEST(FilterReadTest, AcceptedForms) {
  struct Case {
    const char* label;
    std::string text;
    bool (*check)(const Filter&);
  } cases[] = {
      {"hex and octal escapes give A", "[Common]\nblack_char = \"\\x41\\101\"\n",
       [](const Filter& f) { return f.common.black_char.str == "AA"; }},
      {"simple escapes", "[Common]\nblack_char = \"\\a\\b\\f\\n\\r\\t\\v\\'\\\"\\\\\\?\"\n",
       [](const Filter& f) { return f.common.black_char.str == "\a\b\f\n\r\t\v'\"\\?"; }},
      {"set over two lines with comments",
       "[File]\nblack_ext = \"tmp\",  # first\n  # between\n\t\"swp\" , \"bak\"\n",
       [](const Filter& f) {
         // Members spread over a continuation line, with comments after a comma and on a line of
         // their own, keep their order.
         return f.file.black_ext.set == std::vector<std::string>{"tmp", "swp", "bak"};
       }},
      {"repeated set key adds, string key replaces",
       "[File]\nblack_name = \"a\"\nblack_char = \"x\"\nblack_name = \"b\"\nblack_char = "
       "\"y\"\n",
       [](const Filter& f) {
         // Two black_name lines add to one set, while the second black_char replaces the first.
         return f.file.black_name.set == std::vector<std::string>{"a", "b"} &&
                f.file.black_char.str == "y";
       }},
      {"repeated integer overwrites, fraction ignored, sign allowed",
       "[Common]\nmax_length = 7\nmax_length = +255.99\n",
       [](const Filter& f) { return f.common.max_length == 255; }},
      {"largest size", "[File]\nmax_size = 18446744073709551615\n",
       [](const Filter& f) { return f.file.max_size == UINT64_MAX; }},
      {"negative version", "[Version]\nmajor = -2147483648\n",
       [](const Filter& f) { return f.version.major == INT32_MIN; }},
      {"CRLF lines and a comment glued to a string",
       "[Directory]\r\nblack_name = \"@x\"# c\r\n\r\n[EA]\r\n",
       [](const Filter& f) {
         // A CR before each line end and a comment right after the closing quote are both
         // accepted.
         return f.directory.black_name.set == std::vector<std::string>{"@x"};
       }},
      {"string left open at the end of a text without line end", "[Common]\nblack_char = \":",
       [](const Filter& f) { return f.common.black_char.str == ":"; }},
      {"UTF-8 kept as bytes", "[Directory]\nblack_name = \"caf\xc3\xa9\"\n",
       [](const Filter& f) {
         // Non-ASCII bytes are stored as given, neither folded nor converted.
         return f.directory.black_name.set == std::vector<std::string>{"caf\xc3\xa9"};
       }},
      {"line longer than 1024 bytes",
       "[File]\nblack_name = " +
           [] {
             // Builds "n0" to "n199" on one line: 10 members of 4 bytes, 90 of 5, 100 of 6 and 199
             // separators of 2 bytes make 1488 bytes, or 1501 after "black_name = ".
             std::string s;
             for (int i = 0; i < 200; ++i) {
               s += (i > 0 ? ", \"n" : "\"n") + std::to_string(i) + "\"";
             }
             return s + "\n";
           }(),
       [](const Filter& f) { return f.file.black_name.set.size() == 200; }},
  };
  TestDir dir;
  for (const auto& c : cases) {
    Filter f;
    FilterReadStatus st;
    // Stops the test at the first refused text, since its check would mean nothing.
    ASSERT_EQ(ReadText(dir, c.text, &f, &st), 0) << c.label;
    EXPECT_TRUE(c.check(f)) << c.label;
  }
}

// The unknown key "future" sits in [Version]; whether the file loads depends only on the version
// beside it.
TEST(FilterReadTest, UnknownKeysNeedVersionOneOneOrLater) {
  struct Case {
    const char* label;
    const char* version;
    int want;
  } cases[] = {
      {"1.1", "major = 1\nminor = 1\n", 0},
      {"1.0", "major = 1\nminor = 0\n", -1},
      {"2.0", "major = 2\nminor = 0\n", 0},
      {"no version", "", -1},
  };
  TestDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Filter f;
    // A rule set before the read, which no outcome may leave behind.
    f.file.black_name.set = {"left over"};
    FilterReadStatus st;
    const std::string text =
        std::string("[Version]\n") + c.version + "future = \"x\"\n[File]\nblack_ext = \"tmp\"\n";
    EXPECT_EQ(ReadText(dir, text, &f, &st), c.want) << c.label;
    // The key is counted even when the file is then refused.
    EXPECT_EQ(st.unknown_keys, 1) << c.label;
    // A refused file leaves no rules behind, not even the old ones.
    EXPECT_EQ(f.file.black_ext.set.size(), c.want == 0 ? 1u : 0u) << c.label;
    // Cleared on success too: filter_read replaces the whole Filter instead of merging into it.
    EXPECT_TRUE(f.file.black_name.set.empty()) << c.label;
  }

  // A newer key may hold a set over several lines, or a number; the lines
  // that follow still count.
  Filter f;
  FilterReadStatus st;
  ASSERT_EQ(ReadText(dir,
                     std::string(kHead) +
                         "[File]\nfuture_set = \"a\",\n  \"b\",\n  \"c\"\nfuture_n = 3 4\n"
                         "future_bad = \"x\" y\nblack_ext = \"tmp\"\n",
                     &f, &st),
            0);
  // Three unknown keys are skipped without an error: future_set with its two continuation lines,
  // future_n and future_bad, whose values would end in LINE_NOT_ENDED for a known key.
  EXPECT_EQ(st.unknown_keys, 3);
  // The known key that follows them is still read.
  EXPECT_EQ(f.file.black_ext.set, std::vector<std::string>{"tmp"});
}

TEST(FilterReadTest, UnreadableFile) {
  TestDir dir;
  Filter f;
  FilterReadStatus st;
  // A name never created in the fresh directory, so the read gives ENOENT.
  const std::string missing = dir.Sub("none");
  EXPECT_EQ(filter_read(&f, std::wstring(missing.begin(), missing.end()), &st), -1);
  EXPECT_EQ(st.open_errno, ENOENT);
  // The directory itself is not a regular file and gives EISDIR.
  EXPECT_EQ(filter_read(&f, dir.wpath(), &st), -1);
  EXPECT_EQ(st.open_errno, EISDIR);
}

// Start-up must not hang on a rule file that is a named pipe nobody writes.
TEST(FilterReadTest, NamedPipeIsRefusedWithoutWaiting) {
  TestDir dir;
  const std::string fifo = dir.Sub("filter");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread, so a read blocked in open fails the test instead of hanging it.
  auto reader = std::async(std::launch::async, [&fifo] {
    Filter f;
    FilterReadStatus st;
    return filter_read(&f, std::wstring(fifo.begin(), fifo.end()), &st);
  });
  // Ten seconds is the bound for a read that should return at once.
  const bool prompt = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!prompt) {
    // Lets a reader blocked in open go, so that the test ends.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
    }
  }
  EXPECT_TRUE(prompt);
  // get() waits for the reader; if it had blocked, the write end opened above lets it go.
  EXPECT_EQ(reader.get(), -1);
}

TEST(FilterWriteTest, OutputReadsBackToTheSameFilter) {
  Filter f;
  f.version.major = 1;
  f.version.minor = 3;
  // A quote, a backslash, a control byte and the two bytes of "é": PrintQuoted must escape each of
  // them for it to come back the same.
  f.common.black_char.str = "\"\\:\x01\xc3\xa9";
  f.common.black_prefix.set = {"~", "._"};
  f.common.max_length = 255;
  f.common.max_path = 4096;
  f.file.black_char.str = "*";
  // Set members with a quote and a backslash inside them.
  f.file.black_ext.set = {"tmp", "a\"b", "x\\y"};
  f.file.black_name.set = {".DS_Store"};
  f.file.black_prefix.set = {".~lock."};
  f.file.max_size = UINT64_MAX;  // above the signed range
  f.directory.black_char.str = "|";
  f.directory.black_name.set = {"@eaDir", "caf\xc3\xa9"};
  f.directory.black_prefix.set = {".Trash-"};
  f.ea.black_ea_name.set = {"user.x"};

  TestDir dir;
  const std::string path = dir.Sub("out");
  ASSERT_EQ(filter_write(&f, path), 0);
  Filter back;
  FilterReadStatus st;
  // The written text is shown on failure.
  ASSERT_EQ(filter_read(&back, std::wstring(path.begin(), path.end()), &st), 0)
      << ReadTextFile(path);
  EXPECT_TRUE(SameFilter(f, back)) << ReadTextFile(path);

  // An empty filter writes only the headers and the numbers.
  Filter empty;
  ASSERT_EQ(filter_write(&empty, path), 0);
  // Numbers are always printed; empty strings and sets produce no line at all.
  EXPECT_EQ(ReadTextFile(path),
            "[Version]\nmajor = 0\nminor = 0\n\n[Common]\nmax_length = 0\nmax_path = 0\n\n"
            "[File]\nmax_size = 0\n\n[Directory]\n\n[EA]\n\n");
  // A path whose parent directory does not exist cannot be opened.
  EXPECT_EQ(filter_write(&f, dir.Sub("no/such/dir")), -1);
}

// A named pipe (or a device) at the path is not a rule file to write: the
// writer must neither wait for a reader nor pour the rules into it.
TEST(FilterWriteTest, NamedPipeIsRefusedWithoutWaiting) {
  TestDir dir;
  const std::string fifo = dir.Sub("filter");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Filter f;
  // The write runs on its own thread, so a block in open is caught by the timeout below.
  auto writer = std::async(std::launch::async, [&] { return filter_write(&f, fifo); });
  const bool prompt = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Stays -1 unless a read end had to be opened to free the writer.
  int reader = -1;
  // A read end opened with O_NONBLOCK does not wait for a writer, so freeing the writer cannot
  // block the test.
  if (!prompt) {
    // Lets a writer blocked in open go; the reader stays open until it has
    // written, so that it does not die of a broken pipe.
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  }
  EXPECT_TRUE(prompt);
  EXPECT_EQ(writer.get(), -1);
  // Closed only after get(), so the writer never writes into a pipe that has no reader.
  if (reader >= 0) {
    close(reader);
  }
}

// One filter with a rule of every kind; each case names the rule it is meant to trip or to pass.
TEST(FilterTestPathTest, Decisions) {
  Filter f;
  f.common.black_char.str = ":";
  f.common.black_prefix.set = {"~"};
  // Names of up to 10 bytes pass: "abcdefghij" passes and "abcdefghijk" is FILTER_NAME_TOO_LONG,
  // as a file name and as a directory component alike.
  f.common.max_length = 10;
  f.file.black_char.str = "*\xc3\xa9";  // a multi-byte character
  f.file.black_ext.set = {"tmp"};
  f.file.black_name.set = {"thumbs.db"};
  f.file.black_prefix.set = {".~lock"};
  f.directory.black_char.str = "|";
  f.directory.black_name.set = {"@eaDir"};
  f.directory.black_prefix.set = {".trash"};

  struct Case {
    const char* label;
    bool dir;
    std::string path;
    int want;
  } cases[] = {
      {"plain file", false, "/docs/a.txt", FILTER_PASS},
      {"no leading slash", false, "docs/a.txt", FILTER_BAD_PATH},
      {"empty", false, "", FILTER_BAD_PATH},
      {"extension any case", false, "/a.Tmp", FILTER_BAD_EXT},
      {"no dot: no extension", false, "/tmp", FILTER_PASS},
      {"only dot first: no extension", false, "/.tmp", FILTER_PASS},
      {"dot in directory only", false, "/x.tmp/file", FILTER_PASS},
      {"colon in file name", false, "/a:b", FILTER_BAD_CHAR},
      {"colon in a directory", false, "/d/a:b/f", FILTER_BAD_CHAR},
      {"colon in a directory path", true, "/d/a:b", FILTER_BAD_CHAR},
      {"file char rule spares directories", false, "/a*b/f", FILTER_PASS},
      {"file char rule on the name", false, "/d/a*b", FILTER_BAD_CHAR},
      {"multi-byte char matched whole", false, "/caf\xc3\xa9", FILTER_BAD_CHAR},
      {"shared lead byte is no match", false, "/\xc3\xbc", FILTER_PASS},
      {"directory char rule spares names", false, "/a|b", FILTER_PASS},
      {"directory char rule", true, "/a|b", FILTER_BAD_CHAR},
      {"common prefix", false, "/~x", FILTER_BAD_PREFIX},
      {"file prefix any case", false, "/.~LOCK.a#", FILTER_BAD_PREFIX},
      {"file name any case", false, "/d/Thumbs.DB", FILTER_BAD_NAME},
      {"file name rule spares directories", true, "/thumbs.db", FILTER_PASS},
      {"name of 11", false, "/abcdefghijk", FILTER_NAME_TOO_LONG},
      {"name of 10", false, "/abcdefghij", FILTER_PASS},
      {"directory component of 11", false, "/abcdefghijk/a", FILTER_NAME_TOO_LONG},
      {"directory name any case", false, "/x/@EADIR/f", FILTER_BAD_NAME},
      {"directory name is not a prefix", true, "/x/@eaDir2", FILTER_PASS},
      {"directory prefix", true, "/.Trash-1", FILTER_BAD_PREFIX},
      {"empty components skipped", true, "//a//b/", FILTER_PASS},
      {"name rules before directory rules", false, "/a:b/c.tmp", FILTER_BAD_EXT},
  };
  // Every case runs even after a failure, and its label tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(filter_test_path(&f, c.dir, c.path), c.want) << c.label;
  }

  // Length limits of a testable path, with no rule set at all.
  Filter none;
  // 511 bytes is kFilterMaxName and passes; 512 is refused before any rule runs.
  EXPECT_EQ(filter_test_path(&none, false, "/" + std::string(511, 'n')), FILTER_PASS);
  EXPECT_EQ(filter_test_path(&none, false, "/" + std::string(512, 'n')), FILTER_BAD_PATH);
  // A directory path is measured whole against kFilterMaxDirPart, 4095: "/" plus 4094 bytes
  // passes, while "/" plus 4095 bytes makes 4096 and is refused.
  EXPECT_EQ(filter_test_path(&none, true, "/" + std::string(4094, 'd')), FILTER_PASS);
  EXPECT_EQ(filter_test_path(&none, true, "/" + std::string(4095, 'd')), FILTER_BAD_PATH);
  // A long component is tested whole, not as pieces that each pass.
  Filter len600;
  // With a 600-byte limit a 1000-byte component fails as one name; cut at the limit, its pieces
  // would each pass.
  len600.common.max_length = 600;
  EXPECT_EQ(filter_test_path(&len600, true, "/" + std::string(1000, 'd')), FILTER_NAME_TOO_LONG);
}

// Limits are inclusive: a value equal to its limit passes and one more is refused.
TEST(FilterTestSizeTest, Limits) {
  Filter f;
  f.file.max_size = 100;
  f.common.max_path = 20;
  // Mixed case in the rule, so the EA cases show that names match ASCII case-insensitively.
  f.ea.black_ea_name.set = {"user.Secret"};
  struct Case {
    const char* label;
    int got;
    int want;
  } cases[] = {
      {"size at limit", filter_test_file_size(&f, 100), FILTER_PASS},
      {"size over", filter_test_file_size(&f, 101), FILTER_FILE_TOO_LARGE},
      {"path at limit", filter_test_full_path_size(&f, 20), FILTER_PASS},
      {"path over", filter_test_full_path_size(&f, 21), FILTER_PATH_TOO_LONG},
      {"ea any case", filter_test_ea(&f, "USER.secret"), FILTER_BAD_EA},
      {"other ea", filter_test_ea(&f, "user.other"), FILTER_PASS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.label;
  }
  Filter none;  // zero limits never trigger
  EXPECT_EQ(filter_test_file_size(&none, UINT64_MAX), FILTER_PASS);
  EXPECT_EQ(filter_test_full_path_size(&none, UINT64_MAX), FILTER_PASS);
}

TEST(ParserTest, BadSchemaTypeIsAnInternalError) {
  int value = 0;
  const ParserKey keys[] = {{"k", 99, [](void* t) -> void* { return t; }}};
  const ParserSection sections[] = {{"S", keys, 1}};
  const ParserSchema schema = {sections, 1};
  ParserResult result;
  EXPECT_EQ(parser_parse_text("[S]\nk = 1\n", schema, &value, &result), 2);
  EXPECT_EQ(result.error, INTERNAL_ERROR);
  EXPECT_EQ(result.line, 2);
}

// Known codes map to their own names, and the last two codes map to "Unknown error".
TEST(ParserTest, ErrorNames) {
  EXPECT_STREQ(get_parser_error_string(NO_ERROR), "NO_ERROR");
  EXPECT_STREQ(get_parser_error_string(VALUE_SET_MISSING_SEPARATER), "VALUE_SET_MISSING_SEPARATER");
  EXPECT_STREQ(get_parser_error_string(INTERNAL_ERROR), "INTERNAL_ERROR");
  EXPECT_STREQ(get_parser_error_string(-27), "Unknown error");
  EXPECT_STREQ(get_parser_error_string(1), "Unknown error");
}

TEST(DefaultFilterTest, ShippedFileLoads) {
  // The shipped rules live at conf/filter.default of the source tree.
  std::string root = __FILE__;
  // Cuts __FILE__ at its last "/filter/" to find the source root, so the test needs __FILE__ to
  // hold that directory.
  root = root.substr(0, root.rfind("/filter/"));
  const std::string path = root + "/conf/filter.default";
  Filter f;
  FilterReadStatus st;
  ASSERT_EQ(filter_read(&f, std::wstring(path.begin(), path.end()), &st), 0)
      << filter_read_error_text(std::wstring(path.begin(), path.end()), st);
  // The shipped file is version 1.1 and uses only known keys.
  EXPECT_EQ(f.version.major, 1);
  EXPECT_EQ(f.version.minor, 1);
  EXPECT_EQ(st.unknown_keys, 0);
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/src/.main.c.swp", FILTER_BAD_EXT},
      {"/Downloads/big.iso.part", FILTER_BAD_EXT},
      {"/photos/.DS_Store", FILTER_BAD_NAME},
      {"/docs/.~lock.report.odt#", FILTER_BAD_PREFIX},
      {"/docs/report.odt", FILTER_PASS},
      {"/src/main.c", FILTER_PASS},
      {"/.Trash-1000/files/x", FILTER_BAD_PREFIX},
      {"/@eaDir/x.jpg", FILTER_BAD_NAME},
      {"/line\nbreak", FILTER_BAD_CHAR},
      {"/" + std::string(256, 'n'), FILTER_NAME_TOO_LONG},
  };
  // The last dot decides the extension: ".main.c.swp" is tested as "swp" and "big.iso.part" as
  // "part". The 256-byte name being refused shows that the shipped max_length is below 256.
  for (const auto& c : cases) {
    EXPECT_EQ(filter_test_path(&f, false, c.path), c.want) << c.path;
  }
}

}  // namespace
