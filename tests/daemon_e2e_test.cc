// The daemon as its user interface sees it: a process with a configuration
// file, a log, and commands on its standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "tests/child_process.h"
#include "tests/server_process.h"
#include "tests/test_daemon.h"

namespace {

// Each test runs the daemon binary as a child process in its own TestDir and judges it only by its
// exit status, its standard output in out.txt and the log file, which the daemon writes under log/
// beside the conf/ folder that LayOutDaemonFiles lays out.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text becomes the log-level settings of the laid-out files; the tests below that need
    // more detail write log/dodoruzave_c.debug themselves before starting the daemon.
    ASSERT_TRUE(LayOutDaemonFiles(dir_.path(), "sysinfo_mgr = 6\nclient_debug = 6\n"));
    // Every test starts from this configuration unless it calls WriteConf again before
    // StartDaemon; StartsLogsAndStopsOnTerminateByte checks that each of these four values comes
    // back in the log.
    WriteConf("watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
              "\"\nserver = 127.0.0.1\nport = 9\n");
  }
  void WriteConf(const std::string& text) {
    WriteTextFile(conf_, text);
    chmod(conf_.c_str(), 0600);
  }
  // The daemon appends to this file while the test reads it, so every check reads the whole file
  // again instead of keeping a copy.
  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }
  bool StartDaemon() {
    // The daemon gets the configuration path as its only argument and the test folder as its
    // working directory; its standard output goes to out.txt, where the refusal tests look for
    // their messages.
    return daemon_.Start({DZ_DAEMON_PATH, conf_}, dir_.path(), dir_.Sub("out.txt"));
  }
  bool WaitReady() {
    // Polls the log for the line the daemon writes once it is ready for commands; a start that
    // leaves an older log in place would satisfy this at once, which is why the working-directory
    // test unlinks the log before each start.
    return WaitFor(
        [&] { return Log().find("main thread starts receiving events") != std::string::npos; },
        20000);
  }
  static bool IsDir(const std::string& p) {
    // stat follows links, so a link to a directory also counts as a directory here; the
    // working-directory test uses lstat where that difference matters.
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each match, so matches may overlap: Count("aaa",
    // "aa") finds offsets 0 and 1 and returns 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  TestDir dir_;
  std::string conf_ = dir_.Sub("client.conf");
  ChildProcess daemon_;
};

TEST_F(DaemonTest, StartsLogsAndStopsOnTerminateByte) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log() << ReadTextFile(dir_.Sub("out.txt"));
  EXPECT_TRUE(IsDir(dir_.Sub("w")));
  EXPECT_TRUE(IsDir(dir_.Sub("db")));
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] sysinfo-mgr("), std::string::npos);
  EXPECT_NE(log.find("CLIENT_INFO:\n"), std::string::npos);
  EXPECT_NE(log.find("  watch: " + dir_.Sub("w") + "\n"), std::string::npos);
  EXPECT_NE(log.find("  db_loc: " + dir_.Sub("db") + "\n"), std::string::npos);
  EXPECT_NE(log.find("  server: 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(log.find("  port: 9\n"), std::string::npos);

  const long t0 = NowMs();
  // Byte 1 on standard input is the stop command: the daemon must exit with status 0 within the
  // same 2000 it is given to wait.
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(2000), 0);
  EXPECT_LE(NowMs() - t0, 2000);
  EXPECT_NE(Log().find("main thread down"), std::string::npos);
}

TEST_F(DaemonTest, FirstStartCreatesTheLogFolder) {
  // No server or port is given, and fresh/log does not exist yet; the daemon must create it beside
  // fresh/db.
  WriteConf("watch = \"" + dir_.Sub("fresh/w") + "\"\ndb_loc = \"" + dir_.Sub("fresh/db") + "\"\n");
  ASSERT_EQ(mkdir(dir_.Sub("fresh").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.Sub("fresh/conf").c_str(), 0700), 0);
  // The filter is looked up at db_loc/../conf/filter (see RefusesFilterThatDoesNotLoad), so it
  // must be copied to fresh/conf before the start.
  ASSERT_TRUE(WriteTextFile(dir_.Sub("fresh/conf/filter"), ReadTextFile(dir_.Sub("conf/filter"))));
  ASSERT_TRUE(StartDaemon());
  struct stat st;
  EXPECT_TRUE(WaitFor(
      [&] { return stat(dir_.Sub("fresh/log/dodoruzave_c.log").c_str(), &st) == 0; }, 20000))
      << ReadTextFile(dir_.Sub("out.txt"));
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(20000), 0);
}

TEST_F(DaemonTest, StopsOnSigtermWhileReadingStdin) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log();
  const long t0 = NowMs();
  ASSERT_TRUE(daemon_.Signal(SIGTERM));
  EXPECT_EQ(daemon_.Wait(2000), 0);
  EXPECT_LE(NowMs() - t0, 2000);
}

TEST_F(DaemonTest, StopsOnSigintAfterEndOfInput) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log();
  daemon_.CloseStdin();
  // After end of input the daemon logs the read as an unknown command and keeps running; the test
  // waits for that line so that SIGINT then arrives after end of input, as the test's name
  // requires.
  ASSERT_TRUE(
      WaitFor([&] { return Log().find("unknown command: [0]") != std::string::npos; }, 5000));
  ASSERT_TRUE(daemon_.Signal(SIGINT));
  EXPECT_EQ(daemon_.Wait(2000), 0);
}

TEST_F(DaemonTest, RefusesDatabaseInsideWatchedFolder) {
  WriteConf("watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("w/db") + "\"\n");
  ASSERT_TRUE(StartDaemon());
  EXPECT_EQ(daemon_.Wait(20000), 255);
  EXPECT_NE(ReadTextFile(dir_.Sub("out.txt")).find("inside the watched folder"), std::string::npos);
  // The refusal must come before the daemon creates the database folder.
  EXPECT_FALSE(IsDir(dir_.Sub("w/db")));
}

// A watched folder that cannot be made or entered leaves the daemon nothing
// to watch: it must say so and stop, not run on as if it synchronised.
TEST_F(DaemonTest, RefusesWatchedFolderItCannotEnter) {
  // A regular file in the path means blocker/w can neither be created nor entered.
  ASSERT_TRUE(WriteTextFile(dir_.Sub("blocker"), "a file, not a folder\n"));
  WriteConf("watch = \"" + dir_.Sub("blocker/w") + "\"\ndb_loc = \"" + dir_.Sub("db") + "\"\n");
  ASSERT_TRUE(StartDaemon());
  const int status = daemon_.Wait(20000);
  EXPECT_EQ(status, 255) << Log();
  EXPECT_NE(ReadTextFile(dir_.Sub("out.txt")).find("cannot enter watched folder"),
            std::string::npos);
}

TEST_F(DaemonTest, PauseAndResumeBytesChangeTheTaskManagerStatus) {
  WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"),
                "client_debug = 6\nclient_task_mgr_debug = 6\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log();
  // Byte 3 pauses the daemon; the task manager logs its new status as 12, and byte 2 then logs 11.
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x03", 1)));
  ASSERT_TRUE(WaitFor([&] { return Log().find("TaskManager: now 12") != std::string::npos; }, 5000))
      << Log();
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x02", 1)));
  // The start-up rescan sets the status too: the resume's line is the one
  // after the pause's.
  const auto idle_after_pause = [&] {
    const std::string log = Log();
    // If the pause line is not yet in the log, the first find returns npos and the second find
    // then returns npos too, so the wait keeps polling instead of matching the 11 logged by the
    // start-up rescan.
    return log.find("TaskManager: now 11", log.find("TaskManager: now 12"));
  };
  ASSERT_TRUE(WaitFor([&] { return idle_after_pause() != std::string::npos; }, 5000)) << Log();
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(2000), 0);
}

TEST_F(DaemonTest, EditingAFileReachesTheTaskManager) {
  WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"),
                "client_debug = 6\nclient_task_mgr_debug = 7\n");
  ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(dir_.Sub("w/notes.txt"), "first"));
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log();
  ASSERT_TRUE(WriteTextFile(dir_.Sub("w/notes.txt"), "second"));
  // The modification of a file that existed before start is logged with size 0 and an empty hash
  // at debug level 7.
  const std::string want =
      "push local event: Event<EV_MODIFY>: [0] /notes.txt (local,file) size = 0, hash = \n";
  EXPECT_TRUE(WaitFor([&] { return Log().find(want) != std::string::npos; }, 10000)) << Log();
  ASSERT_TRUE(daemon_.Signal(SIGTERM));
  EXPECT_EQ(daemon_.Wait(2000), 0);
}

TEST_F(DaemonTest, RefusesDatabaseReachingTheWatchedFolderThroughALink) {
  ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);
  // alias/state/db resolves to w/state/db, so only a check that follows the link can find the
  // database inside the watched folder.
  ASSERT_EQ(symlink(dir_.Sub("w").c_str(), dir_.Sub("alias").c_str()), 0);
  // A filter where that database folder finds it, so nothing else refuses.
  ASSERT_EQ(mkdir(dir_.Sub("w/state").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.Sub("w/state/conf").c_str(), 0700), 0);
  ASSERT_TRUE(
      WriteTextFile(dir_.Sub("w/state/conf/filter"), ReadTextFile(dir_.Sub("conf/filter"))));
  WriteConf("watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("alias/state/db") + "\"\n");
  ASSERT_TRUE(StartDaemon());
  EXPECT_EQ(daemon_.Wait(20000), 255);
  EXPECT_NE(ReadTextFile(dir_.Sub("out.txt")).find("inside the watched folder"), std::string::npos)
      << ReadTextFile(dir_.Sub("out.txt"));
}

TEST_F(DaemonTest, RefusesFilterThatDoesNotLoad) {
  ASSERT_TRUE(WriteTextFile(dir_.Sub("conf/filter"), "this is not a rule file\n"));
  ASSERT_TRUE(StartDaemon());
  EXPECT_EQ(daemon_.Wait(20000), 255);
  const std::string out = ReadTextFile(dir_.Sub("out.txt"));
  EXPECT_NE(out.find(dir_.Sub("db") + "/../conf/filter"), std::string::npos) << out;
  EXPECT_NE(Log().find("[ERROR] client("), std::string::npos);
  EXPECT_NE(Log().find("Failed to load filter"), std::string::npos);
}

// What a run left in the working directory (temporary files, removals it
// staged) goes at the next start; links in it go as links, and a working
// directory that is itself a link is replaced, so nothing outside the
// folder is touched.
TEST_F(DaemonTest, StartEmptiesTheWorkingDirectoryWithoutFollowingLinks) {
  const std::string wd = dir_.Sub("w/.VelmoraWorkingDirectory");
  ASSERT_EQ(mkdir(dir_.Sub("outside").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(dir_.Sub("outside/keep"), "not the daemon's"));
  ASSERT_EQ(mkdir(dir_.Sub("w").c_str(), 0700), 0);

  const struct {
    const char* label;
    std::function<void()> leave;
  } runs[] = {
      {"leftovers and links inside",
       [&] {
         ASSERT_EQ(mkdir(wd.c_str(), 0700), 0);
         ASSERT_TRUE(WriteTextFile(wd + "/Xa1b2c", "half a download"));
         ASSERT_EQ(mkdir((wd + "/3.temp").c_str(), 0700), 0);
         ASSERT_EQ(mkdir((wd + "/3.temp/sub").c_str(), 0700), 0);
         ASSERT_TRUE(WriteTextFile(wd + "/3.temp/sub/f", "a staged removal"));
         ASSERT_EQ(symlink(dir_.Sub("outside").c_str(), (wd + "/dirlink").c_str()), 0);
         ASSERT_EQ(symlink(dir_.Sub("outside/keep").c_str(), (wd + "/filelink").c_str()), 0);
       }},
      {"the working directory is a link",
       [&] {
         ASSERT_EQ(FSRemove(FromUTF8(wd), false), 0);
         ASSERT_EQ(symlink(dir_.Sub("outside").c_str(), wd.c_str()), 0);
       }},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.label);
    r.leave();
    // An ASSERT inside the lambda returns only from the lambda, so a failure in setting up the
    // leftovers has to be checked here.
    ASSERT_FALSE(HasFatalFailure());
    // Without this, WaitReady would match the ready line of the previous run.
    unlink(dir_.Sub("log/dodoruzave_c.log").c_str());
    // A fresh process for each run, because the fixture's daemon_ could not be started again here.
    ChildProcess daemon;
    ASSERT_TRUE(daemon.Start({DZ_DAEMON_PATH, conf_}, dir_.path(), dir_.Sub("out.txt")));
    ASSERT_TRUE(WaitReady()) << Log();
    ASSERT_TRUE(daemon.WriteStdin(std::string("\x01", 1)));
    EXPECT_EQ(daemon.Wait(5000), 0);

    struct stat st;
    // lstat shows whether the working directory is still a link: after the second run it must be a
    // real directory again, while outside keeps only its own file.
    ASSERT_EQ(lstat(wd.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(DirNames(wd), std::vector<std::string>{});
    EXPECT_EQ(DirNames(dir_.Sub("outside")), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadTextFile(dir_.Sub("outside/keep")), "not the daemon's");
  }
}

// Byte 4 moves the daemon to the server now configured, even while the old
// one answers and renews its keep-alive with every pull.
TEST_F(DaemonTest, ReloadByteMovesTheNextRequestToTheNewServer) {
  // The Syncer lines counted below are logged only at syncer_debug 7.
  WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"),
                "client_debug = 6\nclient_task_mgr_debug = 7\nsyncer_debug = 7\n");
  // A keeps its connections open far longer than the test runs; only B
  // holds a change.
  ServerProcess old_server;
  ServerProcess new_server;
  // Both servers use the same session as the daemon's configuration, so the move to the other
  // server cannot fail on the session.
  ASSERT_TRUE(
      old_server.Start(dir_.Sub("a"), dir_.Sub("a.out"), {"--session", "sess", "--alive", "600"}))
      << ReadTextFile(dir_.Sub("a.out"));
  ASSERT_TRUE(
      new_server.Start(dir_.Sub("b"), dir_.Sub("b.out"), {"--session", "sess", "--alive", "600"}))
      << ReadTextFile(dir_.Sub("b.out"));
  ChildProcess cli;
  // The folder is created on B only, so its appearance in the log proves that the daemon's
  // requests reached B.
  ASSERT_TRUE(cli.Start({DZ_CLI_PATH, "mkdir", "127.0.0.1", std::to_string(new_server.port()),
                         "sess", "0", "/only-on-b"},
                        "", dir_.Sub("cli.out")));
  ASSERT_EQ(cli.Wait(20000), 0) << ReadTextFile(dir_.Sub("cli.out"));

  auto conf = [&](int port) {
    return "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
           "\"\nserver = 127.0.0.1\nport = " + std::to_string(port) + "\nsession = sess\n";
  };
  WriteConf(conf(old_server.port()));
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitReady()) << Log();
  // Two pulls from A: the second one reused the connection the first opened.
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Syncer: pull event since 0") >= 2; }, 20000))
      << Log();
  // Exactly one connection for both pulls, so without the reload the daemon would keep using A.
  ASSERT_EQ(Count(Log(), "Syncer: Connect to server"), 1) << Log();

  // The configuration is rewritten first, because byte 4 makes the daemon use whatever the file
  // then names.
  WriteConf(conf(new_server.port()));
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x04", 1)));
  EXPECT_TRUE(
      WaitFor([&] { return Log().find("/only-on-b (server,dir)") != std::string::npos; }, 20000))
      << Log();
  // The count covers the whole log: one connection to A and exactly one new connection to B.
  EXPECT_EQ(Count(Log(), "Syncer: Connect to server"), 2) << Log();
  ASSERT_TRUE(daemon_.WriteStdin(std::string("\x01", 1)));
  EXPECT_EQ(daemon_.Wait(5000), 0);
}

}  // namespace
