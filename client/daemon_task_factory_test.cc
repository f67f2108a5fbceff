#include "client/daemon_task_factory.h"

#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/connection_pool.h"
#include "client/syncer.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// The task manager owns a pool with one connection per worker and one for
// the puller; the configured protocol picks the puller and worker classes,
// and their log texts name the version.
TEST(DaemonTaskFactoryTest, PoolForEveryTaskAndPullerOfTheConfiguredVersion) {
  TestDir dir;
  const std::string conf = dir.Sub("client.conf");
  WriteTextFile(conf, "server = 127.0.0.1\nsession = s\n");
  chmod(conf.c_str(), 0600);
  SFSysInfo info(FromUTF8(conf), dir.wpath());
  FakeClock clock;
  SyncerEnv env;
  env.info = &info;
  env.clock = &clock;
  DaemonTaskFactory factory(env);
  TaskManagerServices services;
  services.tasks = &factory;
  {
    TaskManager owner(3, 40, services);
    ASSERT_NE(owner.GetConnectionPool(), nullptr);
    EXPECT_EQ(owner.GetConnectionPool()->size(), 4);
  }

  // Without a pool (a task manager built without the factory) the pull
  // fails and is retried; nothing else happens.
  TaskManager tm(0, 40, TaskManagerServices());
  EXPECT_EQ(tm.GetConnectionPool(), nullptr);
  // The expander watches the configured folder.
  std::unique_ptr<Task> expander(factory.NewExpander(&tm));
  EXPECT_NE(dynamic_cast<Expander*>(expander.get()), nullptr);
  expander.reset();

  ASSERT_EQ(
      Logger::Initialize(Logger::FILE_LOGGER, dir.wpath() + L"/t.log", dir.wpath() + L"/none", 20),
      0);
  for (int version : {3, 4}) {
    std::unique_ptr<Task> t(factory.NewSyncer(&tm, version));
    auto* syncer = dynamic_cast<Syncer*>(t.get());
    ASSERT_NE(syncer, nullptr) << version;
    EXPECT_EQ(dynamic_cast<Syncer3*>(t.get()) != nullptr, version == 3);
    // An empty pool: the pull fails and is retried, nothing else happens.
    Syncer::PullEventContext ctx;
    EXPECT_EQ(syncer->PullEvent(ctx), ERR_SYS) << version;
    EXPECT_EQ(syncer->HandleError(ERR_PROTO), -1) << version;

    std::unique_ptr<Task> w(factory.NewWorker(&tm, tm.GetContext(0), version));
    auto* worker = dynamic_cast<Worker*>(w.get());
    ASSERT_NE(worker, nullptr) << version;
    EXPECT_EQ(dynamic_cast<Worker3*>(w.get()) != nullptr, version == 3);
    EXPECT_EQ(worker->HandleError(ERR_PROTO), -1) << version;
  }
  Logger::Destroy();
  Logger::Initialize(Logger::STDERR_LOGGER, L"", dir.wpath() + L"/none", 0);
  const std::string log = ReadTextFile(dir.Sub("t.log"));
  for (const char* v : {"syncer-v3", "syncer-v4"}) {
    const std::regex crit(std::string("\\[CRIT\\] ") + v +
                          "\\(\\d+\\): Syncer: unexpected error code \\[-5\\]\\.\n");
    EXPECT_TRUE(std::regex_search(log, crit)) << v << "\n" << log;
    EXPECT_NE(log.find(std::string("[ERROR] ") + v + "("), std::string::npos) << log;
  }
  for (const char* v : {"worker-v3", "worker-v4"}) {
    const std::regex crit(std::string("\\[CRIT\\] ") + v +
                          "\\(\\d+\\): Worker \\(\\d+\\): unexpected error code \\[-5\\]\\.\n");
    EXPECT_TRUE(std::regex_search(log, crit)) << v << "\n" << log;
  }
}

}  // namespace
