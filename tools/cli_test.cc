#include "tools/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/channel.h"
#include "lib/platform/socket.h"
#include "lib/proto_common.h"
#include "lib/proto_enc.h"
#include "lib/sync_pass.h"
#include "lib/test_peer.h"

namespace {

// A message header made of fixed leading bytes, the command byte and two trailing zero bytes; each
// test appends the body as hex.
std::string Header(uint8_t cmd) {
  return HexBytes("25 52 18 14 28") + std::string(1, static_cast<char>(cmd)) + HexBytes("00 00");
}

// Rewinds before reading, so it returns everything written to the stream whatever position the
// writer left it at; this needs the read-write streams that tmpfile gives.
std::string Slurp(FILE* f) {
  std::string s;
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) {
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// One run of the program with its three streams captured.
struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// args is taken by value so the program name can be put in front without touching the caller's
// list. The c_str pointers stay valid because args outlives the call to CliRun.
CliResult RunCli(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "dodoruzave-cli");
  std::vector<const char*> argv;
  for (const std::string& a : args) {
    argv.push_back(a.c_str());
  }
  // Each stream is an anonymous temporary file, so CliRun writes to a real FILE* that Slurp can
  // read back.
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  CliResult r;
  // If a temporary file is missing, status stays -1, which matches none of kCliOk, kCliFailed or
  // kCliUsage, so the caller's checks fail as well.
  if (in == nullptr || out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile";
    return r;
  }
  // The input is written and then rewound so CliRun reads it from the start; an empty input gives
  // a stream that ends at once.
  fputs(input.c_str(), in);
  rewind(in);
  // No version is passed, so the default empty one applies.
  r.status = CliRun(static_cast<int>(argv.size()), argv.data(), in, out, err);
  r.out = Slurp(out);
  r.err = Slurp(err);
  fclose(in);
  fclose(out);
  fclose(err);
  return r;
}

TEST(CliTest, HelpAndWrongCommandLines) {
  const CliResult help = RunCli({"--help"});
  EXPECT_EQ(help.status, kCliOk);
  // The help must list pull with its optional SYNCID.
  EXPECT_NE(help.out.find("pull IP PORT SESSION [SYNCID]"), std::string::npos);

  // Each entry is wrong in its own way: no command, an unknown command, a missing port, a port
  // above 65535, a negative port, a sync id with trailing letters, mkdir without its path, and an
  // argument too many for login.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"test-conn", "127.0.0.1"},
      {"test-conn", "127.0.0.1", "70000"},
      {"test-conn", "127.0.0.1", "-1"},
      {"pull", "127.0.0.1", "1", "s", "12x"},
      {"mkdir", "127.0.0.1", "1", "s", "0"},
      {"login", "127.0.0.1", "1", "u", "extra"},
  };
  for (const auto& args : wrong) {
    const CliResult r = RunCli(args);
    const std::string label = args.empty() ? "(none)" : args[0] + " ...";
    EXPECT_EQ(r.status, kCliUsage) << label;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

TEST(CliTest, PullPrintsTheSyncIdThenOneEventPerLine) {
  ScriptPeer peer({ScriptPeer::Send(
      Header(SCMD_EVT_PULL) +
      HexBytes("01 01  09 00 00 00 00 00 00 00 64  0B 00 00 00 00 00 00 00 02"
               "  0C 00 00 00 00  09 00 00 00 00 00 00 00 0A  0E 01  0F 01  07 00 03 2F 64 00"
               "  0C 00 00 00 01  09 00 00 00 00 00 00 00 0C  0E 00  0F 01"
               "  12 00 00 00 00 00 00 00 05  10 00 02 68 00  07 00 06 2F 64 2F C3 A9 00"
               "  1E 00 00 00 00"))});
  ASSERT_TRUE(peer.listening());
  // Sync id 7 is given as the optional SYNCID; the check on Received below shows it reaching the
  // request.
  const CliResult r = RunCli({"pull", "127.0.0.1", std::to_string(peer.port()), "s", "7"});
  EXPECT_EQ(r.status, kCliOk) << r.err;
  // The sync id comes first, then each event on its own line, with the path's non-ASCII bytes
  // printed as they are.
  EXPECT_EQ(r.out,
            "sync id: 100\n"
            "Event<EV_ADD>: [10] /d (server,dir)\n"
            "Event<EV_ADD>: [12] /d/\xC3\xA9 (server,file) size = 5, hash = h\n");
  // Session "s", since sync id 7.
  EXPECT_EQ(ToHex(peer.Received()),
            ToHex(Header(SCMD_EVT_PULL) + HexBytes("06 00 02 73 00  09 00 00 00 00 00 00 00 07")));
}

TEST(CliTest, LoginTakesThePasswordFromAPipeAndPrintsTheSession) {
  ScriptPeer peer({ScriptPeer::Send(Header(SCMD_AUTH) + HexBytes("01 01  06 00 04 61 62 63 00"))});
  ASSERT_TRUE(peer.listening());
  // The password arrives on the input stream with a trailing newline, and the check below shows
  // the newline does not reach the server.
  const CliResult r = RunCli({"login", "127.0.0.1", std::to_string(peer.port()), "u"}, "s3cret\n");
  EXPECT_EQ(r.status, kCliOk) << r.err;
  EXPECT_EQ(r.out, "abc\n");

  // What the server got decodes to the user and the password.
  LoopbackWire w(peer.Received());
  // The captured bytes are replayed through w.ch so the protocol readers can decode the request.
  ASSERT_TRUE(w.ok());
  uint16_t len = 0;
  uint8_t cmd = 0, version = 0;
  std::wstring user, password;
  ASSERT_EQ(ProtoReadHeader(w.ch, len, cmd, version), 0);
  EXPECT_EQ(cmd, SCMD_AUTH);
  EXPECT_GT(ProtoReadSection(w.ch, SPROTO_ID_USER, user), 0);
  // The password section is read with ProtoReadDecSection, while the user section uses
  // ProtoReadSection.
  EXPECT_GT(ProtoReadDecSection(w.ch, SPROTO_ID_PASSWD, password), 0);
  EXPECT_EQ(user, L"u");
  EXPECT_EQ(password, L"s3cret");
}

TEST(CliTest, FailuresGoToStandardErrorWithANonZeroStatus) {
  int fd = kSockInvalid;
  int closed_port = 0;
  // Listening and then closing yields a loopback port that was just free, so a connect to it is
  // refused.
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &closed_port), 0);
  SockClose(fd);

  const CliResult refused = RunCli({"test-conn", "127.0.0.1", std::to_string(closed_port)});
  EXPECT_EQ(refused.status, kCliFailed);
  // Only a substring is checked. test-conn reports the refusal by its error text, unlike the
  // commands in AnUnreachableServerIsOneLineWithTheReason.
  EXPECT_NE(refused.err.find("test-conn: I/O error"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  // The scripted reply to mkdir is one the client must report as "Event conflict".
  ScriptPeer peer({ScriptPeer::Send(Header(SCMD_EVT_RECV) + HexBytes("01 09"))});
  ASSERT_TRUE(peer.listening());
  const CliResult conflict =
      RunCli({"mkdir", "127.0.0.1", std::to_string(peer.port()), "s", "0", "/d"});
  EXPECT_EQ(conflict.status, kCliFailed);
  EXPECT_NE(conflict.err.find("mkdir: Event conflict"), std::string::npos) << conflict.err;
  EXPECT_EQ(conflict.out, "");
}

// A failed request is decided by the command: the step that failed is
// logged once, as an error, and the command says what it could not do.
TEST(CliTest, AFailedRequestIsOneErrorLineAndOneMessage) {
  struct Case {
    const char* label;
    std::vector<ScriptPeer::Step> server;
    std::string command;
    std::vector<std::string> args;  // after IP and PORT
    std::string message;
    std::string logged;  // the error line after "(line): ", or none
  };
  // For each command, either the peer closes after receiving its bytes, or it answers with a
  // refusal.
  const Case cases[] = {
      {"login: the server hangs up",
       {ScriptPeer::Expect(1), ScriptPeer::Sleep(100), ScriptPeer::Close()},
       "login",
       {"u"},
       "dodoruzave-cli: login: I/O error (-2)\n",
       "ReadAuthResult: Failed to get response from server. I/O error\n"},
      {"login: refused",
       {ScriptPeer::Send(Header(SCMD_AUTH) + HexBytes("01 05"))},
       "login",
       {"u"},
       "dodoruzave-cli: login: Password and username not matched (-13)\n",
       "ReadAuthResult: Bad response: Password and username not matched\n"},
      {"views: the server hangs up",
       {ScriptPeer::Expect(1), ScriptPeer::Sleep(100), ScriptPeer::Close()},
       "views",
       {"s"},
       "dodoruzave-cli: views: I/O error (-2)\n",
       "ReadListViewResponse: fail to recv response. I/O error.\n"},
      {"views: refused, which the message says all about",
       {ScriptPeer::Send(Header(SCMD_LIST_VIEW) + HexBytes("01 07"))},
       "views",
       {"s"},
       "dodoruzave-cli: views: Authentication failure (-6)\n",
       ""},
      {"test-conn: the server hangs up",
       {ScriptPeer::Expect(8), ScriptPeer::Close()},
       "test-conn",
       {},
       "dodoruzave-cli: test-conn: I/O error (-2)\n",
       "TestConnection: I/O error\n"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so each log file holds only that case's lines.
    TestDir dir;
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir.wpath() + L"/t.log",
                                 dir.wpath() + L"/none", 20),
              0);
    // The peer is created after the logger, so all of the run's log lines land in this case's
    // file.
    ScriptPeer peer(c.server);
    ASSERT_TRUE(peer.listening());
    std::vector<std::string> args = {c.command, "127.0.0.1", std::to_string(peer.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = RunCli(args, "pw\n");
    // The logger is destroyed before its file is read, and a standard-error logger is put back so
    // later cases and tests still have one.
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir.wpath() + L"/none", 0);
    const std::string log = ReadTextFile(dir.Sub("t.log"));

    EXPECT_EQ(r.status, kCliFailed) << c.label;
    EXPECT_EQ(r.err, c.message) << c.label;
    size_t errors = 0;
    // Counts each "[ERROR]" occurrence; searching again from at + 1 moves past the match so none
    // is counted twice.
    for (size_t at = log.find("[ERROR]"); at != std::string::npos;
         at = log.find("[ERROR]", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, c.logged.empty() ? 0u : 1u) << c.label << "\n" << log;
    if (!c.logged.empty()) {
      // The text in parentheses after the proto-client tag is not compared; the match starts after
      // the "): " that follows it.
      const size_t at = log.find("[ERROR] proto-client(");
      ASSERT_NE(at, std::string::npos) << c.label << "\n" << log;
      // substr runs to the end of the log, so the logged line, including its newline, must be the
      // last thing written.
      EXPECT_EQ(log.substr(log.find("): ", at) + 3), c.logged) << c.label;
    }
  }
}

}  // namespace

namespace {

TEST(CliTest, ScramblePasswordPrintsWhatTheConfigurationDecodes) {
  const CliResult r = RunCli({"scramble-password"}, "pa ss\xC3\xA9\n");
  ASSERT_EQ(r.status, kCliOk) << r.err;
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  std::string plain;
  // The output minus its newline must decode with SyncPassDec back to the input, space and UTF-8
  // bytes included, but without the input's trailing newline.
  ASSERT_EQ(SyncPassDec(r.out.substr(0, r.out.size() - 1), plain), 0);
  EXPECT_EQ(plain, "pa ss\xC3\xA9");
  // No password at all is a failed request, not a usage error; an extra argument is a usage error.
  EXPECT_EQ(RunCli({"scramble-password"}, "").status, kCliFailed) << "no password at all";
  EXPECT_EQ(RunCli({"scramble-password", "x"}).status, kCliUsage);
}

TEST(CliTest, TestConnRefusesOptionsItDoesNotKnow) {
  // A bare --proxy, --proxy with a value, and --tunnel with a malformed value must each end as a
  // usage error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"test-conn", "127.0.0.1", "1", "--proxy"},
           {"test-conn", "127.0.0.1", "1", "--proxy", "10.0.0.1"},
           {"test-conn", "127.0.0.1", "1", "--tunnel", "10.0.0.1:x"}}) {
    const CliResult r = RunCli(args);
    EXPECT_EQ(r.status, kCliUsage) << args.back();
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

// An option nobody knows, before the command or among test-conn's, is one
// line that names it and points to --help; --help, --version and --verbose
// hold wherever they stand.
TEST(CliTest, UnknownOptionsHelpVersionAndVerbose) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err;
  } cases[] = {
      {{"--frob"},
       kCliUsage,
       "",
       "dodoruzave-cli: unknown option --frob; try 'dodoruzave-cli --help'\n"},
      {{"-x", "pull"},
       kCliUsage,
       "",
       "dodoruzave-cli: unknown option -x; try 'dodoruzave-cli --help'\n"},
      {{"test-conn", "127.0.0.1", "1", "--frob", "1"},
       kCliUsage,
       "",
       "dodoruzave-cli: unknown option --frob; try 'dodoruzave-cli --help'\n"},
      {{"--version"}, kCliOk, "dodoruzave-cli 9.8.7\n", ""},
      {{"pull", "127.0.0.1", "1", "--version"}, kCliOk, "dodoruzave-cli 9.8.7\n", ""},
      {{"views", "--help"}, kCliOk, "usage: dodoruzave-cli", ""},
      {{"--verbose", "--help"}, kCliOk, "usage: dodoruzave-cli", ""},
      {{"--verbose"}, kCliUsage, "", "usage: dodoruzave-cli"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "dodoruzave-cli");
    std::vector<const char*> ptrs;
    for (const std::string& a : argv) {
      ptrs.push_back(a.c_str());
    }
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_TRUE(in != nullptr && out != nullptr && err != nullptr);
    // Version "9.8.7" is passed so the --version line can be checked exactly.
    const int status = CliRun(static_cast<int>(ptrs.size()), ptrs.data(), in, out, err, "9.8.7");
    const std::string got_out = Slurp(out);
    const std::string got_err = Slurp(err);
    fclose(in);
    fclose(out);
    fclose(err);
    const std::string label = argv[1];
    EXPECT_EQ(status, c.status) << label;
    // Compares only a prefix. An empty out_starts matches any output, which is why the next check
    // also ties the output's emptiness to it.
    EXPECT_EQ(got_out.compare(0, c.out_starts.size(), c.out_starts), 0) << label << ": " << got_out;
    EXPECT_EQ(got_out.empty(), c.out_starts.empty()) << label;
    // An expected err that has a newline must be the whole text; one without a newline is only a
    // prefix, as for the usage text.
    if (c.err.find('\n') != std::string::npos) {
      EXPECT_EQ(got_err, c.err) << label;
    } else {
      EXPECT_EQ(got_err.compare(0, c.err.size(), c.err), 0) << label << ": " << got_err;
    }
  }
  // CliVerbose must find --verbose even after the command's own arguments.
  const char* verbose[] = {"dodoruzave-cli", "pull", "127.0.0.1", "1", "s", "--verbose"};
  const char* quiet[] = {"dodoruzave-cli", "pull", "127.0.0.1", "1", "s"};
  EXPECT_TRUE(CliVerbose(6, verbose));
  EXPECT_FALSE(CliVerbose(5, quiet));
}

// A server that cannot be reached is one line that names the address and
// the system's reason; the log gets the same once, for --verbose.
TEST(CliTest, AnUnreachableServerIsOneLineWithTheReason) {
  int fd = kSockInvalid;
  int closed_port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &closed_port), 0);
  SockClose(fd);
  const std::string port = std::to_string(closed_port);
  const std::string line =
      "dodoruzave-cli: cannot connect to 127.0.0.1:" + port + ": connection refused\n";
  const std::vector<std::vector<std::string>> commands = {
      {"pull", "127.0.0.1", port, "s"},
      {"views", "127.0.0.1", port, "s"},
      {"login", "127.0.0.1", port, "u"},
      {"mkdir", "127.0.0.1", port, "s", "0", "/d"},
      {"rm-file", "127.0.0.1", port, "s", "0", "/f"},
      {"rm-dir", "127.0.0.1", port, "s", "0", "/d"},
      {"pull", "127.0.0.1", port, "s", "--verbose"},
  };
  for (const auto& args : commands) {
    TestDir dir;
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir.wpath() + L"/t.log",
                                 dir.wpath() + L"/none", 20),
              0);
    const CliResult r = RunCli(args, "pw\n");
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir.wpath() + L"/none", 0);
    const std::string log = ReadTextFile(dir.Sub("t.log"));
    EXPECT_EQ(r.status, kCliFailed) << args[0];
    EXPECT_EQ(r.err, line) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    const size_t at = log.find("[ERROR] cli(");
    ASSERT_NE(at, std::string::npos) << args[0] << "\n" << log;
    EXPECT_EQ(log.find("[ERROR]", at + 1), std::string::npos) << log;
    EXPECT_NE(log.find(args[0] + ": cannot connect to 127.0.0.1:" + port, at), std::string::npos)
        << log;
  }
}

}  // namespace
