/*
 * Checks ParseDaemonArgs against a table of argument lists, each run with the program name added
 * as argv[0], and compares the return code, the configuration, both flags and the error text.
 */
#include "client/daemon_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace {

// The user interface starts the daemon with one operand, the configuration
// file; that must keep working for every file name, "-" ones included.
TEST(DaemonCommandLineTest, TheOperandIsTheConfigurationAndOnlyDoubleDashIsAnOption) {
  // Each row holds the arguments after argv[0], then the expected return code, config, help flag,
  // version flag and error text. The default config is expected whenever no operand comes before
  // the point where parsing stops.
  const struct {
    std::vector<const char*> args;
    int rc;
    std::string config;
    bool help;
    bool version;
    std::string error;
  } cases[] = {
      {{}, 0, "/tmp/client.conf", false, false, ""},
      {{"/home/u/client.conf"}, 0, "/home/u/client.conf", false, false, ""},
      {{"a.conf", "b.conf"}, 0, "a.conf", false, false, ""},
      {{"-h"}, 0, "-h", false, false, ""},
      {{"-weird.conf"}, 0, "-weird.conf", false, false, ""},
      {{"-"}, 0, "-", false, false, ""},
      {{"--", "--odd.conf"}, 0, "--odd.conf", false, false, ""},
      {{"--help"}, 0, "/tmp/client.conf", true, false, ""},
      {{"a.conf", "--version"}, 0, "a.conf", false, true, ""},
      {{"--frob"}, ERR_INVAL, "/tmp/client.conf", false, false, "unknown option --frob"},
      {{"a.conf", "--frob", "--help"}, ERR_INVAL, "a.conf", false, false, "unknown option --frob"},
      {{"--", "a.conf", "--help"}, 0, "a.conf", false, false, ""},
  };
  for (const auto& c : cases) {
    // The parser starts at index 1, so the value of argv[0] does not affect any expectation.
    std::vector<const char*> argv = {"dodoruzave-daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DaemonArgs got;
    std::string error;
    // Joining the arguments with spaces gives each failing expectation the name of its row.
    std::string label;
    for (const char* a : c.args) {
      label += std::string(a) + " ";
    }
    EXPECT_EQ(ParseDaemonArgs(static_cast<int>(argv.size()), argv.data(), &got, &error), c.rc)
        << label;
    EXPECT_EQ(got.config, c.config) << label;
    EXPECT_EQ(got.help, c.help) << label;
    EXPECT_EQ(got.version, c.version) << label;
    // The error starts empty and the parser writes it only for an unknown option, so the empty
    // expectations also check that nothing was written.
    EXPECT_EQ(error, c.error) << label;
  }
}

}  // namespace
