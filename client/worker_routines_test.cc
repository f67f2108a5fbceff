#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "client/sys_info.h"
#include "client/worker.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/temp_file.h"
#include "rsapi/rsapi.h"

namespace {

class WorkerRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile(dir_.Sub("client.conf"), "server = 127.0.0.1\nsession = s\n");
    chmod(dir_.Sub("client.conf").c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(dir_.Sub("client.conf")), dir_.wpath()));
    WorkerEnv env;
    env.info = info_.get();
    worker_.reset(new Worker3(nullptr, nullptr, env));
    WriteTextFile(dir_.Sub("dbg"), "worker_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, W("t.log"), W("dbg"), 20), 0);
  }
  void TearDown() override {
    worker_.reset();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", W("none"), 0);
  }
  std::wstring W(const std::string& rel) const { return FromUTF8(dir_.Sub(rel)); }
  std::string Log() {
    Logger::Destroy();
    std::string log = ReadTextFile(dir_.Sub("t.log"));
    Logger::Initialize(Logger::FILE_LOGGER, W("t.log"), W("dbg"), 20);
    return log;
  }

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
    std::wstring md4 = L"stale";
    EXPECT_EQ(worker_->CalculateMD4(W("f"), md4), 0) << c.content;
    EXPECT_EQ(md4, c.md4) << c.content;
  }
  std::wstring md4 = L"stale";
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
  ASSERT_TRUE(WriteTextFile(dir_.Sub("not-a-signature"), "garbage"));
  EXPECT_LT(worker_->CalculateSignature(W("missing"), out), 0);
  EXPECT_LT(worker_->CalculateDelta(W("not-a-signature"), W("new"), out), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] worker-v3("), std::string::npos);
  EXPECT_NE(log.find("): CalculateSignature: Failed to calculate signature for '" +
                     dir_.Sub("missing") + "'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[NOTE] worker-v3("), std::string::npos);
  EXPECT_NE(log.find("): CalculateDelta: Failed to calculate delta for '" + dir_.Sub("new") +
                     "', upload whole file\n"),
            std::string::npos)
      << log;
}

}  // namespace
