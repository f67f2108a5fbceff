/*
 * Checks the rsync routines and some helpers of the worker against real files in a test directory.
 * SetUp writes a client config that points at a port with nothing listening, writes a debug config
 * that turns on the worker_debug tag, and sends the log to a file. Each test then compares return
 * codes, outputs and exact log texts, which have the form "[LEVEL] module(line): ...". TearDown
 * frees the worker before the file logger is destroyed.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "client/black_list2.h"
#include "client/clock_test_util.h"
#include "client/connection_pool.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/socket.h"
#include "lib/temp_file.h"
#include "rsapi/rsapi.h"

namespace {

class WorkerRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens on the port: the server is "stopped".
    int fd = kSockInvalid;
    // SockListen on port 0 picks a free port and stores it in `port`. Closing the socket leaves
    // that port unused, so any connect to it fails. If the listen fails, `port` keeps the value 1.
    int port = 1;
    if (SockListen("127.0.0.1", 0, 1, &fd, &port) == 0) {
      SockClose(fd);
    }
    WriteTextFile(dir_.Sub("client.conf"), "server = 127.0.0.1\nport = " + std::to_string(port) +
                                               "\nsession = sess\nwatch = " + dir_.Sub("w") + "\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    WorkerEnv env;
    env.info = info_.get();
    // No task manager and no context are given; the tests expect this worker's log texts to carry
    // the module "worker-v3".
    worker_.reset(new Worker3(nullptr, nullptr, env));
    WriteTextFile(dir_.Sub("dbg"), "worker_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, W("t.log"), W("dbg"), 20), 0);
  }
  void TearDown() override {
    worker_.reset();
    Logger::Destroy();
    // Sends logging back to stderr, so later tests do not write into this test's removed
    // directory.
    Logger::Initialize(Logger::STDERR_LOGGER, L"", W("none"), 0);
  }
  std::wstring W(const std::string& rel) const { return FromUTF8(dir_.Sub(rel)); }
  std::string Log() { return ReadFileLog(dir_.Sub("t.log"), dir_.Sub("dbg")); }

  TestDir dir_;
  std::unique_ptr<SFSysInfo> info_;
  std::unique_ptr<Worker> worker_;
};

// RFC 1320's digests; a failed digest leaves no stale text behind.
TEST_F(WorkerRoutinesTest, Md4IsTheHexTextOfTheKnownDigests) {
  const struct {
    std::string content;
    std::wstring md4;
  } cases[] = {
      {"", L"31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", L"a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", L"d9130a8164549fe818874806e1c7014b"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteTextFile(dir_.Sub("f"), c.content));
    // Starts as "stale" so the test can prove CalculateMD4 replaces the value.
    std::wstring md4 = L"stale";
    EXPECT_EQ(worker_->CalculateMD4(W("f"), md4), 0) << c.content;
    EXPECT_EQ(md4, c.md4) << c.content;
  }
  std::wstring md4 = L"stale";
  // A missing file must fail and also empty `md4`.
  EXPECT_LT(worker_->CalculateMD4(W("missing"), md4), 0);
  EXPECT_EQ(md4, L"");
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] worker-v3("), std::string::npos) << log;
  EXPECT_NE(
      log.find("): CaculateMD4: Failed to calculate checksum for '" + dir_.Sub("missing") + "'\n"),
      std::string::npos)
      << log;
}

// A signature of the old content and a delta of the new one against it
// rebuild the new content from the old.
TEST_F(WorkerRoutinesTest, SignatureAndDeltaRebuildTheNewContent) {
  std::string old_content;
  for (int i = 0; i < 3000; ++i) {
    old_content += "line " + std::to_string(i) + "\n";
  }
  std::string new_content = old_content;
  new_content.replace(10000, 5, "CHANGED");
  ASSERT_TRUE(WriteTextFile(dir_.Sub("old"), old_content));
  ASSERT_TRUE(WriteTextFile(dir_.Sub("new"), new_content));
  TempFile sig(dir_.wpath());
  TempFile delta(dir_.wpath());
  ASSERT_EQ(sig.create(), 0);
  ASSERT_EQ(delta.create(), 0);
  ASSERT_EQ(worker_->CalculateSignature(W("old"), sig), 0);
  ASSERT_EQ(worker_->CalculateDelta(sig.getPath(), W("new"), delta), 0);
  // Patching the old file with the delta must give back the new content byte for byte.
  ASSERT_EQ(RSPatchFile(W("old"), delta.getPath(), W("out")), 0);
  EXPECT_EQ(ReadTextFile(dir_.Sub("out")), new_content);
  const std::string log = Log();
  EXPECT_NE(log.find("): delta: " + ToUTF8(delta.getPath()) +
                     ", signature: " + ToUTF8(sig.getPath()) + "\n"),
            std::string::npos)
      << log;
}

TEST_F(WorkerRoutinesTest, FailuresAreLoggedInTheWorkersWords) {
  TempFile out(dir_.wpath());
  ASSERT_EQ(out.create(), 0);
  ASSERT_TRUE(WriteTextFile(dir_.Sub("new"), "x"));
  // This file holds no valid signature, so CalculateDelta against it must fail.
  ASSERT_TRUE(WriteTextFile(dir_.Sub("not-a-signature"), "garbage"));
  EXPECT_LT(worker_->CalculateSignature(W("missing"), out), 0);
  EXPECT_LT(worker_->CalculateDelta(W("not-a-signature"), W("new"), out), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] worker-v3("), std::string::npos);
  EXPECT_NE(log.find("): CalculateSignature: Failed to calculate signature for '" +
                     dir_.Sub("missing") + "'\n"),
            std::string::npos)
      << log;
  // The delta failure appears as a NOTE, not an ERROR, unlike the signature failure.
  EXPECT_NE(log.find("[NOTE] worker-v3("), std::string::npos);
  EXPECT_NE(log.find("): CalculateDelta: Failed to calculate delta for '" + dir_.Sub("new") +
                     "', upload whole file\n"),
            std::string::npos)
      << log;
}

// Paths, the session and the filter as the operations see them.
TEST_F(WorkerRoutinesTest, PathsSessionAndFilter) {
  // Event paths are appended to the `watch` folder from the config.
  EXPECT_EQ(worker_->GetFullPath(L"/d/a.txt"), W("w") + L"/d/a.txt");
  EXPECT_EQ(worker_->GetSession(), L"sess");
  // Limits: full path at most 20, file size at most 100, extension "tmp" barred, and directories
  // named "@eaDir" barred.
  ASSERT_TRUE(WriteTextFile(dir_.Sub("filter"),
                            "[Version]\nmajor = 1\nminor = 0\n[Common]\nmax_path = 20\n"
                            "[File]\nblack_ext = \"tmp\"\nmax_size = 100\n"
                            "[Directory]\nblack_name = \"@eaDir\"\n"));
  BlackList2 rules;
  ASSERT_EQ(rules.Load(W("filter")), 0) << rules.LoadError();
  WorkerEnv env;
  env.info = info_.get();
  env.black_list = &rules;
  Worker4 w(nullptr, nullptr, env);
  const struct {
    const char* label;
    int got;
    bool filtered;
  } cases[] = {
      {"file passes", w.TestFile(L"/a.txt", 100, 20), false},
      {"full path too long", w.TestFile(L"/a.txt", 100, 21), true},
      {"file too large", w.TestFile(L"/a.txt", 101, 20), true},
      {"file name", w.TestFile(L"/a.tmp", 1, 10), true},
      {"directory passes", w.TestDirectory(L"/x", 20), false},
      {"directory full path too long", w.TestDirectory(L"/x", 21), true},
      {"directory name", w.TestDirectory(L"/x/@eaDir", 10), true},
      {"a directory name is no file rule", w.TestFile(L"/x/@eaDir", 1, 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got != 0, c.filtered) << c.label;
  }
  EXPECT_EQ(w.CheckFileByPlatform(L"/a:b?"), 0);
}

// The server connection of the operations, in the worker's words: the
// connection comes from the task manager's pool and goes back to it.
TEST_F(WorkerRoutinesTest, ServerConnectionInTheWorkersWords) {
  // Only the connection pool is built; the other task kinds are never needed here and come back
  // null.
  class PoolFactory : public TaskFactory {
   public:
    explicit PoolFactory(Clock* clock) : m_clock(clock) {}
    Task* NewExpander(TaskManager*) override { return nullptr; }
    Task* NewSyncer(TaskManager*, int) override { return nullptr; }
    Task* NewWorker(TaskManager*, TaskContext*, int) override { return nullptr; }
    ConnectionPool* NewConnectionPool(int, int size) override {
      return new ConnectionPool(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), size, false, m_clock);
    }

   private:
    Clock* m_clock;
  };
  FakeClock clock;
  PoolFactory factory(&clock);
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(1, 40, services, &clock);
  WorkerEnv env;
  env.info = info_.get();
  env.clock = &clock;
  Worker4 w(&tm, tm.GetContext(0), env);
  {
    PooledConnection conn = w.BorrowConnection();
    ASSERT_NE(conn.get(), nullptr);
    // While `conn` is borrowed the pool reports size 1; the test expects 2 after `conn` goes out
    // of scope and is returned.
    EXPECT_EQ(tm.GetConnectionPool()->size(), 1);
    // Nothing listens on the configured port, so the channel request fails with ERR_IO and the
    // worker reports itself as not connected.
    EXPECT_EQ(w.RequestChannel(conn.get()), ERR_IO);
    EXPECT_FALSE(w.IsConnected());
  }
  EXPECT_EQ(tm.GetConnectionPool()->size(), 2);
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] worker-v4("), std::string::npos) << log;
  // The error line names the worker by its id from GetId.
  EXPECT_NE(
      log.find("): Worker (" + std::to_string(w.GetId()) + "): failed to connect to server.\n"),
      std::string::npos)
      << log;
}

}  // namespace
