// The helper that starts the programs under test must never leave one
// running or reap a process that is not its own.
#include "tests/child_process.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

namespace {

// True when `pid` no longer runs (gone, or a zombie nobody has reaped yet).
bool Gone(pid_t pid) {
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) {
    return true;
  }
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(ChildProcessTest, ProgramDiesWithTheTestProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t test_process = fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    // A test process that starts a program and then dies without running
    // any destructor, as a crash or a timeout kill would end it.
    ChildProcess program;
    pid_t pid = program.Start({"/bin/sleep", "60"}) ? program.pid() : -1;
    if (write(fds[1], &pid, sizeof(pid)) != sizeof(pid)) {
      _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  pid_t program = -1;
  ASSERT_EQ(read(fds[0], &program, sizeof(program)), static_cast<ssize_t>(sizeof(program)));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(test_process, &status, 0), test_process);
  ASSERT_GT(program, 0);
  const bool gone = WaitFor([&] { return Gone(program); }, 10000);
  EXPECT_TRUE(gone) << "program " << program << " outlived the process that started it";
  if (!gone) {
    kill(program, SIGKILL);
  }
}

TEST(ChildProcessTest, WaitingAgainNeitherReapsAnotherChildNorForgetsTheStatus) {
  ChildProcess first;
  ASSERT_TRUE(first.Start({"/bin/sh", "-c", "exit 4"}));
  ASSERT_EQ(first.Wait(20000), 4);

  ChildProcess second;
  ASSERT_TRUE(second.Start({"/bin/sh", "-c", "exit 3"}));
  siginfo_t info = {};
  // Wait for the second one to end without reaping it.
  ASSERT_EQ(waitid(P_PID, second.pid(), &info, WEXITED | WNOWAIT), 0);

  EXPECT_EQ(first.Wait(100), 4);
  EXPECT_EQ(second.Wait(20000), 3);
}

TEST(ChildProcessTest, WritingToAProgramThatHasEndedFailsInsteadOfKillingTheTest) {
  ChildProcess program;
  ASSERT_TRUE(program.Start({"/bin/sh", "-c", "exit 0"}));
  ASSERT_EQ(program.Wait(20000), 0);
  EXPECT_FALSE(program.WriteStdin(std::string("\x01", 1)));
}

// A test that checks which stream a program wrote to gets them apart, and
// together when it gives one file.
TEST(ChildProcessTest, StandardOutputAndErrorApartOrTogether) {
  TestDir dir;
  const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2"};
  ChildProcess apart;
  ASSERT_TRUE(apart.Start(both, "", dir.Sub("out"), dir.Sub("err")));
  ASSERT_EQ(apart.Wait(20000), 0);
  EXPECT_EQ(ReadTextFile(dir.Sub("out")), "out\n");
  EXPECT_EQ(ReadTextFile(dir.Sub("err")), "err\n");
  ChildProcess together;
  ASSERT_TRUE(together.Start(both, "", dir.Sub("all")));
  ASSERT_EQ(together.Wait(20000), 0);
  EXPECT_EQ(ReadTextFile(dir.Sub("all")), "out\nerr\n");
}

}  // namespace
