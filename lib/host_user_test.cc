/*
 * Tests the three host and account helpers: the host name is compared with the kernel's node name,
 * and table-driven cases cover splitting user names and reading the TLS flag from JSON files,
 * including malformed, wrongly typed and very deeply nested input.
 */
#include "lib/host_user.h"

#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

TEST(HostUserTest, HostNameIsTheKernelNodeName) {
  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  // Starting from "stale" proves that the call overwrites out instead of appending to it.
  std::string name = "stale";
  ASSERT_EQ(GetSysHostName(name), 0);
  EXPECT_EQ(name, un.nodename);
}

TEST(HostUserTest, ParseUsrNameSplitsAtTheLastSeparator) {
  const struct {
    const char* label;
    const char* user;
    const char* want_user;
    const char* want_domain;
  } cases[] = {
      {"slash", "corp/alice", "alice", "corp"},
      {"two slashes", "a/b/alice", "alice", "a/b"},
      {"backslash", "corp\\alice", "alice", "corp"},
      {"slash wins over backslash", "x\\y/alice", "alice", "x\\y"},
      {"trailing separator", "corp/", "", "corp"},
      {"no separator", "alice", "alice", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string user = c.user;
    // The "untouched" preset is also the expected domain of the case without a separator, which
    // shows that such a call leaves the domain alone.
    std::string domain = "untouched";
    ParseUsrName(user, domain);
    EXPECT_EQ(user, c.want_user);
    EXPECT_EQ(domain, c.want_domain);
  }
}

TEST(HostUserTest, GetUseSSLOnlyForTheStringTrue) {
  TestDir dir;
  const struct {
    const char* label;
    const char* json;
    bool want;
  } cases[] = {
      {"true", R"({"ssl_info": {"use_ssl": "true"}, "other": 1})", true},
      {"false", R"({"ssl_info": {"use_ssl": "false"}})", false},
      {"boolean, not a string", R"({"ssl_info": {"use_ssl": true}})", false},
      {"missing use_ssl", R"({"ssl_info": {}})", false},
      {"ssl_info not an object", R"({"ssl_info": "true"})", false},
      {"missing ssl_info", R"({"use_ssl": "true"})", false},
      {"top level array", R"([{"ssl_info": {"use_ssl": "true"}}])", false},
      {"not JSON", "ssl_info use_ssl true", false},
      {"deep nesting", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A null json field stands for 100000 nested arrays, input the parser can throw on. GetUseSSL
    // must catch that and return false.
    const std::string json =
        c.json != nullptr ? c.json : std::string(100000, '[') + std::string(100000, ']');
    ASSERT_TRUE(WriteTextFile(dir.Sub("s.json"), json));
    EXPECT_EQ(GetUseSSL(dir.Sub("s.json")), c.want);
  }
  // A file that was never written cannot be opened, which also gives false.
  EXPECT_FALSE(GetUseSSL(dir.Sub("missing.json")));
}
