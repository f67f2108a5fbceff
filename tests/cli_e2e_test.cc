// dodoruzave-cli against the reference server, both as real programs.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/server_process.h"

namespace {

// Result of one client run: `status` is what ChildProcess::Wait returned. `output` holds both
// streams because Cli gives Start a single file.
struct CliResult {
  int status;
  std::string output;  // standard output and error together
};

// Each test gets a fresh TestDir and a server started on it. The server has one account and a
// session named "fixed" that the tests use without logging in.
class CliE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comment line and the single account "alice" are the whole user list.
    ASSERT_TRUE(WriteTextFile(dir_.Sub("users"), "# who may log in\nalice:s3cret\n"));
    ASSERT_TRUE(server_.Start(dir_.Sub("shared"), dir_.Sub("server.out"),
                              {"--session", "fixed", "--users", dir_.Sub("users")}))
        << ReadTextFile(dir_.Sub("server.out"));
    // Kept as a string because every use is a command-line argument.
    port_ = std::to_string(server_.port());
  }

  // Runs the client with `args` and feeds it `input` on standard input. It waits up to 20 seconds
  // and returns the status with the combined output. Every call writes to the same cli.out, so
  // read the output before the next call.
  CliResult Cli(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {DZ_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    const std::string out = dir_.Sub("cli.out");
    EXPECT_TRUE(cli.Start(argv, "", out));
    // With no input nothing is written; stdin is still closed below.
    if (!input.empty()) {
      cli.WriteStdin(input);
    }
    // Closing stdin lets a client that reads a password or other input see end of file instead of
    // blocking until the wait times out.
    cli.CloseStdin();
    const int status = cli.Wait(20000);
    return {status, ReadTextFile(out)};
  }

  TestDir dir_;
  ServerProcess server_;
  std::string port_;
};

TEST_F(CliE2ETest, EveryCommandAgainstTheServer) {
  const CliResult conn = Cli({"test-conn", "127.0.0.1", port_});
  EXPECT_EQ(conn.status, 0) << conn.output;

  const CliResult login = Cli({"login", "127.0.0.1", port_, "alice"}, "s3cret\n");
  ASSERT_EQ(login.status, 0) << login.output;
  // The session is the last word printed.
  std::string session = login.output;
  // Trailing newlines and spaces go first. Otherwise the last separator found would be the final
  // newline and the session would come out empty.
  while (!session.empty() && (session.back() == '\n' || session.back() == ' ')) {
    session.pop_back();
  }
  // If there is no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
  // trimmed text is kept.
  session = session.substr(session.find_last_of(" \n") + 1);
  ASSERT_FALSE(session.empty());

  const CliResult views = Cli({"views", "127.0.0.1", port_, session});
  EXPECT_EQ(views.status, 0) << views.output;
  EXPECT_NE(views.output.find("shared"), std::string::npos) << views.output;

  const CliResult made = Cli({"mkdir", "127.0.0.1", port_, session, "0", "/docs"});
  ASSERT_EQ(made.status, 0) << made.output;
  const size_t at = made.output.find("sync id: ");
  ASSERT_NE(at, std::string::npos) << made.output;
  // Skips the 9 characters of "sync id: " and parses the leading digits, dropping whatever follows
  // them. For example "sync id: 17\n" gives "17".
  const std::string docs_id = std::to_string(std::stoull(made.output.substr(at + 9)));

  const CliResult pulled = Cli({"pull", "127.0.0.1", port_, session});
  EXPECT_EQ(pulled.status, 0) << pulled.output;
  // The pull must list an add event for the new directory, carrying the id that mkdir reported.
  EXPECT_NE(pulled.output.find("Event<EV_ADD>: [" + docs_id + "] /docs (server,dir)"),
            std::string::npos)
      << pulled.output;

  // rm-dir names the directory by its id and path. The following pull passes that id as an extra
  // argument.
  const CliResult removed = Cli({"rm-dir", "127.0.0.1", port_, session, docs_id, "/docs"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  const CliResult after = Cli({"pull", "127.0.0.1", port_, session, docs_id});
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_NE(after.output.find("Event<EV_REMOVE>: "), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("/docs (server,dir)"), std::string::npos) << after.output;

  // The fixed session works too, and the removed directory is gone on disk.
  EXPECT_EQ(Cli({"pull", "127.0.0.1", port_, "fixed"}).status, 0);
  struct stat st;
  // A failing stat means the directory no longer exists under the server's files tree.
  EXPECT_NE(stat(dir_.Sub("shared/files/docs").c_str(), &st), 0);
}

TEST_F(CliE2ETest, RefusalsExitNonZeroWithTheReason) {
  // Status 1 is expected for refusals by the server or the connection, and 2 for a malformed
  // command line. Every case must also print its reason.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int status;
  } cases[] = {
      {"unknown session", {"pull", "127.0.0.1", port_, "nobody"}, "", 1},
      {"wrong password", {"login", "127.0.0.1", port_, "alice"}, "wrong\n", 1},
      {"missing path", {"rm-dir", "127.0.0.1", port_, "fixed", "0", "/none"}, "", 1},
      {"hostile path", {"mkdir", "127.0.0.1", port_, "fixed", "0", "/../x"}, "", 1},
      {"no server", {"test-conn", "127.0.0.1", "1"}, "", 1},
      {"wrong command line", {"mkdir", "127.0.0.1"}, "", 2},
  };
  for (const auto& c : cases) {
    const CliResult r = Cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.output;
    EXPECT_FALSE(r.output.empty()) << c.label;
  }
  struct stat st;
  // The hostile path must not have created anything named x in the test directory.
  EXPECT_NE(stat(dir_.Sub("x").c_str(), &st), 0);
}

}  // namespace
