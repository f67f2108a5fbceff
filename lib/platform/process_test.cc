/*
 * Tests ChildProc by running real shell commands. Each case writes the input, drains the output
 * until its end, then checks the exit status, that the status is kept after reaping, and that a
 * reaped child refuses input and signals. A second test checks the working directory, the kill on
 * destruction and the refusals of an unstarted object.
 */
#include "lib/platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// Everything the child wrote, up to its end (bounded by `ms`).
std::string Output(ChildProc& p, int ms) {
  std::string out;
  char buf[256];
  // Each pass counts 10 ms whether or not data came, so `ms` bounds the number of reads. A 0 from
  // ReadOutput, the end of the output, stops the loop early.
  for (int waited = 0; waited < ms; waited += 10) {
    const long n = p.ReadOutput(buf, sizeof(buf));
    if (n == 0) {
      break;
    }
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    usleep(10000);
  }
  return out;
}

TEST(ChildProcTest, TalksThroughThePipesAndReportsHowTheChildEnded) {
  // Ignored so that a write into a pipe the child no longer reads returns an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::string input;
    std::string want_output;
    int want_status;
  } cases[] = {
      {"reads its input, writes both streams",
       {"/bin/sh", "-c", "read x; echo \"got $x\"; echo err >&2; exit 3"},
       "hello\n",
       "got hello\nerr\n",
       3},
      {"a program that does not exist", {"/nonexistent/program"}, "", "", 127},
      {"killed by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, "", "", 128 + SIGTERM},
      {"looked up in PATH", {"true"}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChildProc p;
    ASSERT_EQ(p.Start(c.argv, "", true), 0);
    EXPECT_EQ(getpgid(p.pid()), p.pid()) << "a process group of its own";
    if (!c.input.empty()) {
      EXPECT_EQ(p.WriteStdin(c.input.data(), c.input.size()), 0);
    }
    // Drained before Wait, so the status is read only once the child has closed its output.
    EXPECT_EQ(Output(p, 10000), c.want_output);
    int status = -1;
    ASSERT_EQ(p.Wait(10000, &status), 1);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(p.Wait(0, &status), 1) << "the status is kept";
    EXPECT_EQ(status, c.want_status);
    // Wait closed stdin on reaping, so this fails without touching the pipe.
    EXPECT_EQ(p.WriteStdin("x", 1), ERR_IO);
    EXPECT_EQ(p.Signal(SIGTERM), ERR_SYS) << "a reaped PID may be someone else's";
  }
}

TEST(ChildProcTest, RunsInItsFolderAndIsKilledWhenDropped) {
  pid_t pid = -1;
  {
    ChildProc p;
    // exec makes the sleeping program keep the shell's PID, so `pid` is the process the destructor
    // must kill.
    ASSERT_EQ(p.Start({"/bin/sh", "-c", "pwd; exec sleep 60"}, "/usr", true), 0);
    pid = p.pid();
    std::string out;
    char buf[64];
    for (int i = 0; i < 1000 && out.find('\n') == std::string::npos; ++i) {
      const long n = p.ReadOutput(buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else {
        usleep(10000);
      }
    }
    EXPECT_EQ(out, "/usr\n");
    int status = -1;
    EXPECT_EQ(p.Wait(50, &status), 0) << "still running";
  }
  // Signal 0 only checks existence, and fails because the destructor killed and reaped the child.
  EXPECT_NE(kill(pid, 0), 0) << "killed and reaped";
  ChildProc never;
  int status;
  EXPECT_EQ(never.Wait(0, &status), ERR_INVAL);
  EXPECT_EQ(never.Start({}, "", false), ERR_INVAL);
}

TEST(ProcSelfPathTest, NamesThisTestProgram) {
  std::string path;
  ASSERT_EQ(ProcSelfPath(&path), 0);
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "dz_platform_tests");
}

}  // namespace
