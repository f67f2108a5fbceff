// Every program, as a user runs it: --help, --version and an option it
// does not know, each on its own stream with its own exit status; and the
// command-line client's one line for a server it cannot reach.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/platform/socket.h"
#include "tests/child_process.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

RunResult RunProgram(const TestDir& dir, const std::vector<std::string>& argv) {
  ChildProcess p;
  RunResult r;
  // Started in an empty directory: nothing there for a program to pick up.
  EXPECT_TRUE(p.Start(argv, dir.Sub("cwd"), dir.Sub("out"), dir.Sub("err")));
  p.CloseStdin();
  r.status = p.Wait(30000);
  r.out = ReadTextFile(dir.Sub("out"));
  r.err = ReadTextFile(dir.Sub("err"));
  return r;
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

// What --version must print: the project's version and, for a build from a
// git checkout, the commit it was built from.
bool IsVersionLine(const std::string& line, const std::string& name) {
  const std::string plain = name + " " DZ_PROJECT_VERSION;
  struct stat st;
  if (stat(DZ_SOURCE_DIR "/.git", &st) != 0) {
    return line == plain;
  }
  const std::string prefix = plain + " (git ";
  return line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 &&
         line.back() == ')';
}

TEST(CommandLineE2ETest, EveryProgramAnswersHelpVersionAndAnUnknownOptionAlike) {
  const struct {
    const char* name;
    const char* path;
  } programs[] = {
      {"dodoruzave-daemon", DZ_DAEMON_PATH}, {"dodoruzave-server", DZ_SERVER_PATH},
      {"dodoruzave-cli", DZ_CLI_PATH},       {"dodoruzave-monitor", DZ_MONITOR_PATH},
      {"dodoruzave-relay", DZ_RELAY_PATH},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    TestDir dir;
    ASSERT_EQ(mkdir(dir.Sub("cwd").c_str(), 0700), 0);
    const std::string name = p.name;

    const RunResult help = RunProgram(dir, {p.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(FirstLine(help.out).rfind("usage: " + name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const RunResult version = RunProgram(dir, {p.path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(Lines(version.out), 1u) << version.out;
    EXPECT_TRUE(IsVersionLine(FirstLine(version.out), name)) << version.out;
    EXPECT_EQ(version.err, "");

    // Nothing starts: the option is refused before anything else is read.
    const RunResult unknown = RunProgram(dir, {p.path, "--frobnicate", "x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, name + ": unknown option --frobnicate; try '" + name + " --help'\n");
  }
}

// One refused connection is one line, not the log's account of it; the log
// comes with --verbose.
TEST(CommandLineE2ETest, CliPullAgainstAClosedPortIsOneLineAndStatusOne) {
  int fd = kSockInvalid;
  int port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &port), 0);
  SockClose(fd);
  TestDir dir;
  ASSERT_EQ(mkdir(dir.Sub("cwd").c_str(), 0700), 0);
  const std::string line = "dodoruzave-cli: cannot connect to 127.0.0.1:" + std::to_string(port) +
                           ": connection refused\n";

  const RunResult quiet =
      RunProgram(dir, {DZ_CLI_PATH, "pull", "127.0.0.1", std::to_string(port), "s"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, line);

  const RunResult verbose =
      RunProgram(dir, {DZ_CLI_PATH, "--verbose", "pull", "127.0.0.1", std::to_string(port), "s"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_EQ(verbose.out, "");
  EXPECT_NE(verbose.err.find("[ERROR] cli("), std::string::npos) << verbose.err;
  ASSERT_GE(verbose.err.size(), line.size());
  EXPECT_EQ(verbose.err.substr(verbose.err.size() - line.size()), line) << verbose.err;
}

}  // namespace
