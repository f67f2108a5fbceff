/*
 * Table-driven test of ParseRelayOptions: each argument list, prefixed with a program name, is
 * checked for its return code and exact error text. The test then checks the parsed fields of a
 * full command line and that --version sets only its own flag.
 */
#include "tools/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace {

TEST(RelayOptionsTest, ParsesTheCommandLine) {
  // The cases show that an unknown option is refused before its value is looked for, that --help
  // and --version succeed without TLS options, and that the TLS rule refuses an empty argument
  // list.
  const struct {
    std::vector<const char*> args;
    int rc;
    std::string error;
  } cases[] = {
      {{"--tls-dir", "/d", "--listen", "127.0.0.1:0", "--idle", "5", "--max-connections", "2"},
       0,
       ""},
      {{"--tls-cert", "c", "--tls-key", "k"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{}, ERR_INVAL, "give either --tls-dir or both --tls-cert and --tls-key"},
      {{"--tls-dir", "/d", "--tls-cert", "c", "--tls-key", "k"},
       ERR_INVAL,
       "give either --tls-dir or both --tls-cert and --tls-key"},
      {{"--tls-dir", "/d", "--frob"}, ERR_INVAL, "unknown option --frob"},
      {{"--frob", "1", "--tls-dir", "/d"}, ERR_INVAL, "unknown option --frob"},
      {{"--tls-dir"}, ERR_INVAL, "missing value for --tls-dir"},
      {{"--tls-dir", "/d", "--idle", "0"}, ERR_INVAL, "bad value for --idle: '0'"},
      {{"--tls-dir", "/d", "--listen", "127.0.0.1"},
       ERR_INVAL,
       "bad value for --listen: '127.0.0.1'"},
      {{"--tls-dir", "/d", "extra"}, ERR_INVAL, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"dodoruzave-relay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RelayOptions o;
    std::string error;
    // Failures are labelled by each case's first argument.
    const std::string label = c.args.empty() ? "(none)" : std::string(c.args[0]) + " ...";
    EXPECT_EQ(ParseRelayOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.rc)
        << label;
    EXPECT_EQ(error, c.error) << label;
  }
  const char* all[] = {
      "dodoruzave-relay",  "--tls-dir", "/d", "--listen", "10.0.0.1:7", "--idle", "5",
      "--max-connections", "2"};
  RelayOptions o;
  std::string error;
  ASSERT_EQ(ParseRelayOptions(9, all, &o, &error), 0) << error;
  EXPECT_EQ(o.tls_dir, "/d");
  EXPECT_EQ(o.listen_ip, "10.0.0.1");
  EXPECT_EQ(o.listen_port, 7);
  EXPECT_EQ(o.idle_sec, 5u);
  EXPECT_EQ(o.max_connections, 2);
  const char* version[] = {"dodoruzave-relay", "--version"};
  RelayOptions v;
  ASSERT_EQ(ParseRelayOptions(2, version, &v, &error), 0);
  EXPECT_TRUE(v.version);
  EXPECT_FALSE(v.help);
}

}  // namespace
