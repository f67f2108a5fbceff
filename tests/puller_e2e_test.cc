// The server event puller against the reference server: changes made by
// other clients reach the task manager one event per change, in sync-id
// order, and the stored sync id moves only once they are done.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection_pool.h"
#include "client/daemon.h"
#include "client/daemon_task_factory.h"
#include "client/sync_id_store.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "server/wire_test_client.h"
#include "tests/child_process.h"
#include "tests/test_daemon.h"
#include "tests/test_server.h"

namespace {

const std::string kCli = DZ_CLI_PATH;

// The daemon's puller, made by the daemon's own factory; the worker is an
// idle task whose part the test plays by hand.
class PullerOnlyFactory : public TaskFactory {
 public:
  explicit PullerOnlyFactory(const SyncerEnv& env) : m_daemon(env) {}
  ConnectionPool* NewConnectionPool(int proto, int size) override {
    return m_daemon.NewConnectionPool(proto, size);
  }
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager* owner, int proto) override {
    return m_daemon.NewSyncer(owner, proto);
  }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    return new FakeTask(owner, ctx, 'W');
  }

 private:
  DaemonTaskFactory m_daemon;
};

struct PushLine {
  uint64_t sync_id;
  std::string path;
  std::string kind;  // "EV_ADD dir", "EV_REMOVE file", ...
};

class PullerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LayOutDaemonFiles(dir_.path(), "client_task_mgr_debug = 7\nsyncer_debug = 7\n"));
    ASSERT_TRUE(server_.Start()) << server_.Output();
    port_ = server_.port();
  }
  void TearDown() override {
    // The daemon's start-up entered the watched folder, which goes now.
    if (chdir("/") != 0) {
      perror("chdir");
    }
  }

  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }

  std::vector<PushLine> Pushes() {
    static const std::regex kLine(
        R"(push server event: Event<(\w+)>: \[(\d+)\] (.*) \(server,(dir|file)\))");
    std::vector<PushLine> out;
    const std::string log = Log();
    for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
      out.push_back({std::stoull((*it)[2]), (*it)[3], (*it)[1].str() + " " + (*it)[4].str()});
    }
    return out;
  }

  // Runs dodoruzave-cli; its standard output.
  std::string Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    const std::string out = dir_.Sub("cli.out");
    EXPECT_TRUE(cli.Start(argv, "", out));
    EXPECT_EQ(cli.Wait(20000), 0) << ReadTextFile(out);
    return ReadTextFile(out);
  }

  uint64_t Upload(const std::wstring& path, const std::string& content) {
    const std::string body = dir_.Sub("body");
    WriteTextFile(body, content);
    Channel ch;
    EXPECT_EQ(ch.Open("127.0.0.1", port_, false), 0);
    WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, L"sess", 0, path, SFT_FILE, body, false,
                             content.size(), WireMd4(body), 1700000000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.res, SPROTO_RES_OK);
    return r.obj.sync_id;
  }

  static uint64_t StoredSyncId() {
    uint64_t id = UINT64_MAX;
    SyncIdStore::EventDB()->Get(&id);
    return id;
  }

  // Plays the worker: takes every queued server event and marks it done.
  static int FinishAll(TaskManager* tm) {
    int n = 0;
    Event local;
    Event server;
    while (tm->PullEvent(&local, &server, tm->GetWorker(0)) > 0) {
      tm->DoneEvent(server);
      ++n;
    }
    return n;
  }

  TestDir dir_;
  TestServer server_{dir_.path()};
  int port_ = 0;
};

TEST_F(PullerE2ETest, OnePushPerServerChangeAndTheSyncIdWaitsForTheWorkers) {
  const std::string conf = dir_.Sub("client.conf");
  WriteTextFile(conf, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") +
                          "\"\nserver = 127.0.0.1\nport = " + std::to_string(port_) +
                          "\nsession = sess\nworker_count = 1\n");
  chmod(conf.c_str(), 0600);
  SFSysInfo info(FromUTF8(conf), dir_.wpath());
  ASSERT_EQ(initialize(info), 0) << Log();

  // Three changes by other clients before the daemon runs.
  const std::string port = std::to_string(port_);
  const std::string made = Cli({"mkdir", "127.0.0.1", port, "sess", "0", "/docs"});
  ASSERT_NE(made.find("sync id: "), std::string::npos) << made;
  const uint64_t docs_id = std::stoull(made.substr(made.find("sync id: ") + 9));
  const uint64_t a_id = Upload(L"/docs/a.txt", "alpha");
  const uint64_t b_id = Upload(L"/b.txt", "bravo!");
  ASSERT_LT(docs_id, a_id);
  ASSERT_LT(a_id, b_id);

  SyncerEnv env;
  env.info = &info;
  PullerOnlyFactory factory(env);
  TaskManagerServices services;
  services.tasks = &factory;
  {
    TaskManager tm(1, info.ProtoVersionGet(), services);
    tm.Start();

    ASSERT_TRUE(WaitFor([&] { return Pushes().size() >= 3; }, 30000)) << Log();
    // No worker has finished them: the stored sync id stays where it was.
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("Wait for workers (still 3 pending") != std::string::npos; },
        10000))
        << Log();
    EXPECT_EQ(StoredSyncId(), 0u);
    EXPECT_EQ(FinishAll(&tm), 3);
    EXPECT_TRUE(WaitFor([&] { return StoredSyncId() == b_id; }, 15000)) << StoredSyncId();

    // A removal while the daemon runs comes with the next pull.
    Cli({"rm-file", "127.0.0.1", port, "sess", std::to_string(b_id), "/b.txt"});
    ASSERT_TRUE(WaitFor([&] { return Pushes().size() >= 4; }, 30000)) << Log();
    EXPECT_EQ(StoredSyncId(), b_id) << "the removal is not done yet";
    EXPECT_EQ(FinishAll(&tm), 1);
    EXPECT_TRUE(WaitFor([&] { return StoredSyncId() > b_id; }, 15000));
    tm.Stop();
  }

  const std::vector<PushLine> pushes = Pushes();
  ASSERT_EQ(pushes.size(), 4u) << Log();
  const char* paths[] = {"/docs", "/docs/a.txt", "/b.txt", "/b.txt"};
  const char* kinds[] = {"EV_ADD dir", "EV_ADD file", "EV_ADD file", "EV_REMOVE file"};
  for (size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].path, paths[i]) << i;
    EXPECT_EQ(pushes[i].kind, kinds[i]) << i;
    if (i > 0) {
      EXPECT_LT(pushes[i - 1].sync_id, pushes[i].sync_id) << i;
    }
  }
  EXPECT_EQ(pushes[0].sync_id, docs_id);
  EXPECT_EQ(pushes[2].sync_id, b_id);
  EXPECT_EQ(StoredSyncId(), pushes[3].sync_id);
  destroy();
}

}  // namespace
