/*
 * Checks ParseMonitorArgs on good and bad command lines, including the exact error texts, and
 * checks SettingsFromConfig's resolution of paths and ui_port against a fixed start directory.
 */
#include "tools/monitor/monitor_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// Prepends a program name because ParseMonitorArgs starts at argv[1]; args is taken by value, so
// each call inserts into its own copy.
int Parse(std::vector<const char*> args, MonitorOptions* o, std::string* error) {
  args.insert(args.begin(), "dodoruzave-monitor");
  return ParseMonitorArgs(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(MonitorOptionsTest, ParsesTheCommandLine) {
  MonitorOptions o;
  std::string error;
  ASSERT_EQ(Parse({"c.conf"}, &o, &error), 0) << error;
  EXPECT_EQ(o.config, "c.conf");
  EXPECT_EQ(o.ui_port, 0);
  EXPECT_TRUE(o.web);
  EXPECT_EQ(o.web_port, 8386);
  EXPECT_FALSE(o.headless);
  EXPECT_EQ(o.daemon, "");

  ASSERT_EQ(Parse({"--headless", "--web", "off", "--ui-port", "7000", "--daemon", "/x/d", "c"}, &o,
                  &error),
            0)
      << error;
  EXPECT_TRUE(o.headless);
  EXPECT_FALSE(o.web);
  EXPECT_EQ(o.ui_port, 7000);
  EXPECT_EQ(o.daemon, "/x/d");
  // For --web, 0 is accepted and means a free port; the bad table below shows that --ui-port
  // refuses it.
  ASSERT_EQ(Parse({"--web", "0", "c"}, &o, &error), 0);
  EXPECT_TRUE(o.web);
  EXPECT_EQ(o.web_port, 0);
  // --help returns 0 without any configuration file because the parse stops before the
  // missing-file check.
  ASSERT_EQ(Parse({"--help"}, &o, &error), 0);
  EXPECT_TRUE(o.help);

  const struct {
    std::vector<const char*> args;
    const char* why;
  } bad[] = {
      {{}, "the daemon's configuration file is missing"},
      {{"a", "b"}, "one configuration file only: b"},
      {{"--ui-port", "0", "c"}, "--ui-port: not a port: 0"},
      {{"--ui-port", "65536", "c"}, "--ui-port: not a port: 65536"},
      {{"--web", "on", "c"}, "--web: neither a port nor off: on"},
      {{"--web", "-1", "c"}, "--web: neither a port nor off: -1"},
      {{"c", "--web"}, "--web needs a value"},
      {{"--tui", "c"}, "unknown option --tui"},
  };
  // Each bad line must fail with ERR_INVAL and exactly the text given, so changing a message means
  // changing this table.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_EQ(Parse(b.args, &o, &error), ERR_INVAL);
    EXPECT_EQ(error, b.why);
  }
}

// --version answers like --help; after "--" a configuration file may
// begin with "-".
TEST(MonitorOptionsTest, VersionAndTheEndOfOptions) {
  MonitorOptions o;
  std::string error;
  // --version ends the parse before the unknown --tui is reached.
  ASSERT_EQ(Parse({"--headless", "--version", "--tui"}, &o, &error), 0) << error;
  EXPECT_TRUE(o.version);
  EXPECT_FALSE(o.help);
  ASSERT_EQ(Parse({"--headless", "--", "-odd.conf"}, &o, &error), 0) << error;
  EXPECT_EQ(o.config, "-odd.conf");
  EXPECT_TRUE(o.headless);
  // version is false again because each parse starts from a fresh MonitorOptions, even though the
  // same object was used before.
  EXPECT_FALSE(o.version);
  // After "--" the later "--help" is a second operand, not a request for help.
  EXPECT_EQ(Parse({"--", "a", "--help"}, &o, &error), ERR_INVAL);
  EXPECT_EQ(error, "one configuration file only: --help");
  // Without "--", a leading dash makes the argument an option, and here an unknown one.
  EXPECT_EQ(Parse({"-odd.conf"}, &o, &error), ERR_INVAL);
  EXPECT_EQ(error, "unknown option -odd.conf");
}

// The monitor must look where the daemon writes and listen where it
// connects, so it resolves the configuration the same way.
TEST(MonitorOptionsTest, ResolvesTheDaemonsPathsAndPort) {
  // Relative paths are joined to /start/dir, and a missing watch or db_loc resolves to /start/dir
  // itself; "6800 " keeps its leading number.
  const struct {
    std::map<std::string, std::string> entries;
    DaemonSettings want;
  } cases[] = {
      {{{"watch", "/home/u/Sync"}, {"db_loc", "/home/u/.local/db"}, {"ui_port", "7001"}},
       {"/home/u/Sync", "/home/u/.local/db", 7001}},
      {{{"watch", "Sync"}, {"db_loc", "../state/./db/"}},
       {"/start/dir/Sync", "/start/state/db", 6695}},
      {{{"ui_port", "0"}}, {"/start/dir", "/start/dir", 6695}},
      {{{"ui_port", "70000"}}, {"/start/dir", "/start/dir", 6695}},
      {{{"ui_port", "6800 "}}, {"/start/dir", "/start/dir", 6800}},
  };
  for (const auto& c : cases) {
    const DaemonSettings got = SettingsFromConfig(c.entries, "/start/dir");
    EXPECT_EQ(got.watch, c.want.watch);
    EXPECT_EQ(got.db_loc, c.want.db_loc);
    EXPECT_EQ(got.ui_port, c.want.ui_port);
  }
}

}  // namespace
