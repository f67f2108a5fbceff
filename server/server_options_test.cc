/*
 * Checks ParseServerOptions through a helper that puts a program name in front, since the parser
 * starts reading at index 1. One test sets most values and checks them and the defaults, and
 * another walks a table of inputs that must be refused. A third writes a users file and reads it
 * back. The last two pin the exact results of help, version and unknown options, and confirm that
 * every option named in ServerUsage is one the parser knows.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"

namespace {

// Taken by value so the name can be inserted; with it, args[0] of the caller becomes argv[1], the
// first one parsed.
int Parse(std::vector<const char*> args, ServerOptions* o, std::string* err) {
  args.insert(args.begin(), "dodoruzave-server");
  return ParseServerOptions(static_cast<int>(args.size()), args.data(), o, err);
}

TEST(ServerOptionsTest, ValuesAndDefaults) {
  ServerOptions o;
  std::string err;
  const std::pair<const char*, const char*> given[] = {
      {"--root", "/r"},
      {"--listen", "127.0.0.1:0"},
      {"--session", "s1"},
      {"--session", "s2"},
      {"--alive", "5"},
      {"--max-events", "3"},
      {"--versions", "2"},
      {"--quota", "1000"},
      {"--fault-error-every", "4"},
      {"--fault-corrupt-delta-every", "3"},
      {"--session-lifetime", "60"},
      {"--fault-crash-at", "upload-committed"},
      {"--delta-time-limit", "0"},
      {"--fault-stall", "5:12"},
  };
  std::vector<const char*> args;
  for (const auto& [option, value] : given) {
    args.push_back(option);
    args.push_back(value);
  }
  // On failure the parser's sentence is printed with the assertion.
  ASSERT_EQ(0, Parse(args, &o, &err)) << err;
  EXPECT_EQ("/r", o.root);
  EXPECT_EQ("127.0.0.1", o.listen_ip);
  EXPECT_EQ(0, o.listen_port);
  // A repeated --session adds to the list in order instead of replacing it.
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), o.sessions);
  EXPECT_EQ(5u, o.alive_sec);
  EXPECT_EQ(3u, o.max_events);
  EXPECT_EQ(2, o.versions);
  EXPECT_EQ(1000u, o.quota_bytes);
  EXPECT_EQ(4u, o.fault_error_every);
  EXPECT_EQ(3u, o.fault_corrupt_delta_every);
  EXPECT_EQ(60, o.session_lifetime_sec);
  EXPECT_EQ("upload-committed", o.fault_crash_at);
  // 0 is the lower bound of --delta-time-limit, the setting that always sends files whole.
  EXPECT_EQ(0u, o.delta_time_limit_sec);
  // Not given above, so the default of 64 must remain.
  EXPECT_EQ(64, o.max_connections);
  // "5:12" splits at the colon: every 5th request stalls, for 12 seconds.
  EXPECT_EQ(5u, o.fault_stall_every);
  EXPECT_EQ(12u, o.fault_stall_sec);

  // A second run with only --root shows the initialisers of ServerOptions untouched.
  ServerOptions d;
  ASSERT_EQ(0, Parse({"--root", "/r"}, &d, &err));
  EXPECT_EQ(6690, d.listen_port);
  EXPECT_EQ(30u, d.alive_sec);
  EXPECT_EQ(10000u, d.max_events);
  EXPECT_EQ(8, d.versions);
  // A week: 7 * 86400 = 604800 seconds.
  EXPECT_EQ(7 * 86400, d.session_lifetime_sec);
  EXPECT_EQ("", d.fault_crash_at);
  EXPECT_EQ(0u, d.fault_corrupt_delta_every);
  EXPECT_EQ(20u, d.delta_time_limit_sec);
  EXPECT_EQ(0u, d.fault_stall_every);
}

TEST(ServerOptionsTest, Refusals) {
  // Each case fails in one way: a missing --root, a value outside its range (alive 0, port 70000,
  // 3601 seconds), a value that is not a plain number, or a missing colon. "-1" is refused because
  // its first character is not a digit, before strtoull could turn it into a huge number.
  struct Case {
    const char* label;
    std::vector<const char*> args;
  } cases[] = {
      {"no root", {"--alive", "3"}},
      {"alive 0", {"--root", "/r", "--alive", "0"}},
      {"alive not a number", {"--root", "/r", "--alive", "3x"}},
      {"negative events", {"--root", "/r", "--max-events", "-1"}},
      {"zero events", {"--root", "/r", "--max-events", "0"}},
      {"port too big", {"--root", "/r", "--listen", "127.0.0.1:70000"}},
      {"listen without port", {"--root", "/r", "--listen", "127.0.0.1"}},
      {"unknown option", {"--root", "/r", "--bogus", "1"}},
      {"missing value", {"--root"}},
      {"missing users file", {"--root", "/r", "--users", "/nonexistent/users"}},
      {"session lifetime 0", {"--root", "/r", "--session-lifetime", "0"}},
      {"delta time limit above an hour", {"--root", "/r", "--delta-time-limit", "3601"}},
      {"unknown crash point", {"--root", "/r", "--fault-crash-at", "upload"}},
      {"stall without its length", {"--root", "/r", "--fault-stall", "3"}},
      {"stall of every 0th", {"--root", "/r", "--fault-stall", "0:5"}},
      {"stall of 0 s", {"--root", "/r", "--fault-stall", "3:0"}},
      {"stall above an hour", {"--root", "/r", "--fault-stall", "3:3601"}},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    std::string err;
    const int rc = Parse(c.args, &o, &err);
    // ERR_NOENT is what the unreadable users file gives; every other case gives ERR_INVAL.
    EXPECT_TRUE(rc == ERR_INVAL || rc == ERR_NOENT) << c.label << ": " << rc;
    EXPECT_FALSE(err.empty()) << c.label;
  }
}

TEST(ServerOptionsTest, UsersFile) {
  TestDir dir;
  // Covers a comment line, a line ending in CR that must be stripped, a blank line, and "bob:a:b",
  // which splits at the first colon so the password keeps its own colon.
  ASSERT_TRUE(WriteTextFile(dir.Sub("users"), "# demo\nalice:secret\r\n\nbob:a:b\n"));
  ServerOptions o;
  std::string err;
  std::string path = dir.Sub("users");
  ASSERT_EQ(0, Parse({"--root", "/r", "--users", path.c_str()}, &o, &err)) << err;
  EXPECT_EQ(2u, o.users.size());
  EXPECT_EQ("secret", o.users["alice"]);
  EXPECT_EQ("a:b", o.users["bob"]);
  // A line with no colon at all makes the whole read fail.
  ASSERT_TRUE(WriteTextFile(path, "alice\n"));
  ServerOptions bad;
  EXPECT_EQ(ERR_INVAL, Parse({"--root", "/r", "--users", path.c_str()}, &bad, &err));
}

// --help and --version where an option stands; an unknown option named as
// such, whether or not something follows it.
TEST(ServerOptionsTest, HelpVersionAndUnknownOptions) {
  // --version stops the parse before "--bogus" is reached; "--help" after "--serial" is taken as
  // its value, so no flag is set and parsing goes on; an unknown option is refused before a later
  // --help is seen; "/r" alone is an operand.
  const struct {
    std::vector<const char*> args;
    int rc;
    bool help;
    bool version;
    std::string error;
  } cases[] = {
      {{"--help"}, 0, true, false, ""},
      {{"--root", "/r", "--version"}, 0, false, true, ""},
      {{"--version", "--bogus"}, 0, false, true, ""},
      {{"--serial", "--help", "--root", "/r"}, 0, false, false, ""},  // a value
      {{"--root", "/r", "--bogus"}, ERR_INVAL, false, false, "unknown option --bogus"},
      {{"--bogus", "1", "--help"}, ERR_INVAL, false, false, "unknown option --bogus"},
      {{"-x"}, ERR_INVAL, false, false, "unknown option -x"},
      {{"--root"}, ERR_INVAL, false, false, "missing value for --root"},
      {{"/r"}, ERR_INVAL, false, false, "unexpected argument '/r'"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    std::string err;
    // The empty check keeps args[0] from being read when a case has no arguments.
    const std::string label = c.args.empty() ? "" : std::string(c.args[0]) + " ...";
    // The error text is compared exactly, so a change of wording in the parser must be made here
    // too.
    EXPECT_EQ(Parse(c.args, &o, &err), c.rc) << label;
    EXPECT_EQ(o.help, c.help) << label;
    EXPECT_EQ(o.version, c.version) << label;
    EXPECT_EQ(err, c.error) << label;
  }
}

// The usage and the parser name the same options: each option the usage
// lists is taken as one (its value may still be refused).
TEST(ServerOptionsTest, EveryOptionTheUsageListsIsKnown) {
  const std::string usage = ServerUsage();
  int listed = 0;
  // Option lines in the usage start with a newline, two spaces and "--"; continuation lines are
  // indented further and never match.
  for (size_t at = usage.find("\n  --"); at != std::string::npos;
       at = usage.find("\n  --", at + 1)) {
    // at + 3 skips the newline and the two spaces.
    const size_t begin = at + 3;
    // The name ends at the first space or newline, e.g. "--session-lifetime" from
    // "--session-lifetime SECONDS".
    const std::string opt = usage.substr(begin, usage.find_first_of(" \n", begin) - begin);
    if (opt == "--help" || opt == "--version") {
      continue;
    }
    ++listed;
    ServerOptions o;
    std::string err;
    // The value "1" may be refused (e.g. as a crash point) and the result is ignored; only an
    // "unknown option" error fails the test.
    Parse({"--root", "/r", opt.c_str(), "1"}, &o, &err);
    EXPECT_EQ(err.find("unknown option"), std::string::npos) << opt << ": " << err;
  }
  // Guards against a scan that finds nothing and so passes without checking anything.
  EXPECT_GT(listed, 0);
}

}  // namespace
