// DZ_FAULT's grammar: each rule gives exactly the window of calls and the
// error it says, and a setting with any bad rule arms nothing.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/platform/fault_env.h"

namespace {

// Builds an expected rule field by field; the default empty path means the rule has no while_path.
FaultRule Rule(int call, int first, int last, int err, const std::string& path = "") {
  FaultRule r;
  r.call = call;
  r.first = first;
  r.last = last;
  r.err = err;
  r.while_path = path;
  return r;
}

// Each text must parse to exactly the listed rules, in the order written.
TEST(FaultEnvTest, ParsesRules) {
  struct Row {
    const char* text;
    std::vector<FaultRule> want;
  };
  // The rows cover blank texts, every call name, every window form, white space around parts and a
  // path holding a colon.
  const Row rows[] = {
      {"", {}},
      {"  ", {}},
      {"write:3:EIO", {Rule(kFaultWrite, 3, 3, EIO)}},
      {"rename:7:ENOSPC,write:3:EIO",
       {Rule(kFaultRename, 7, 7, ENOSPC), Rule(kFaultWrite, 3, 3, EIO)}},
      {"fsync:2+:EDQUOT", {Rule(kFaultFsync, 2, kFaultForever, EDQUOT)}},
      {"open:4-9:EACCES", {Rule(kFaultOpen, 4, 9, EACCES)}},
      {"open:5-5:EMFILE", {Rule(kFaultOpen, 5, 5, EMFILE)}},
      {" write : 1+ : ENOSPC : /tmp/x/full ",
       {Rule(kFaultWrite, 1, kFaultForever, ENOSPC, "/tmp/x/full")}},
      // The path is the rest of the rule, colons and all.
      {"any:1:EROFS:/tmp/a:b", {Rule(kFaultAny, 1, 1, EROFS, "/tmp/a:b")}},
      {"mkdir:1:EPERM,unlink:2:EIO,read:3:EIO,stat:4:EACCES,utimes:5:EPERM",
       {Rule(kFaultMkdir, 1, 1, EPERM), Rule(kFaultUnlink, 2, 2, EIO), Rule(kFaultRead, 3, 3, EIO),
        Rule(kFaultStat, 4, 4, EACCES), Rule(kFaultUtimes, 5, 5, EPERM)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Prefilled with a rule no row expects, so an empty expectation proves the vector was replaced
    // rather than left alone.
    std::vector<FaultRule> got = {Rule(kFaultAny, 1, 1, EIO)};
    std::string error;
    EXPECT_EQ(ParseFaultSpec(row.text, &got, &error), 0) << error;
    EXPECT_EQ(got, row.want);
  }
}

// Each text must fail with ERR_INVAL and a message holding `why`, and must leave the caller's
// vector unchanged.
TEST(FaultEnvTest, RefusesBadRules) {
  struct Row {
    const char* text;
    const char* why;  // a part of the message
  };
  // "9999999999" exercises the nine-digit cap, "28" shows that errors are accepted only by name,
  // and the empty path after a trailing colon is refused like a relative one.
  const Row rows[] = {
      {"write", "expected call:calls:error"},
      {"write:3", "expected call:calls:error"},
      {"wirte:3:EIO", "unknown call 'wirte'"},
      {"write:0:EIO", "calls '0'"},
      {"write:-2:EIO", "calls '-2'"},
      {"write:x:EIO", "calls 'x'"},
      {"write:9-3:EIO", "calls '9-3'"},
      {"write:3++:EIO", "calls '3++'"},
      {"write:9999999999:EIO", "calls '9999999999'"},
      {"write:3:ENOSPACE", "unknown error 'ENOSPACE'"},
      {"write:3:28", "unknown error '28'"},
      {"write:3:EIO:relative/path", "not absolute"},
      {"write:3:EIO:", "not absolute"},
      // One bad rule spoils the setting, and the message names it.
      {"write:3:EIO,,rename:1:EIO", "rule ''"},
      {"write:3:EIO,rename:1", "rule 'rename:1'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Kept apart from `got` so the later comparison shows nothing was written on failure.
    const std::vector<FaultRule> before = {Rule(kFaultAny, 1, 1, EIO)};
    std::vector<FaultRule> got = before;
    std::string error;
    EXPECT_EQ(ParseFaultSpec(row.text, &got, &error), ERR_INVAL);
    // Only a substring is checked, so the message may carry more around it.
    EXPECT_NE(error.find(row.why), std::string::npos) << error;
    EXPECT_EQ(got, before);
  }
}

}  // namespace
