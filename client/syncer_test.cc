#include "client/syncer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/connection.h"
#include "client/connection_pool.h"
#include "client/sync_id_store.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/socket.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/test_peer.h"

namespace {

// --- reply bytes, as a server sends them ----------------------------------

std::string ConnReply(uint32_t alive) {
  return ReplyHeader(SCMD_REQUEST_CONNECT) + ReplySection(SPROTO_ID_RES, SPROTO_RES_OK, 1) +
         ReplySection(SPROTO_ID_ALIVE, alive, 4);
}

struct Rec {
  uint32_t seq;
  uint64_t sid;
  uint8_t type;    // SFT_FILE, SFT_DIR, or anything for a broken record
  uint8_t status;  // FS_DEL, FS_EXIST
  std::string path;
};

// An existing file carries the size 7 and the hash "h<sync id>".
std::string Record(const Rec& r) {
  std::string out =
      ReplySection(SPROTO_ID_SEQID, r.seq, 4) + ReplySection(SPROTO_ID_SID, r.sid, 8) +
      ReplySection(SPROTO_ID_FILETYPE, r.type, 1) + ReplySection(SPROTO_ID_FILESTATUS, r.status, 1);
  if (r.type == SFT_FILE && r.status == FS_EXIST) {
    out += ReplySection(SPROTO_ID_FILESIZE, 7, 8) +
           ReplyText(SPROTO_ID_FILEHASH, "h" + std::to_string(r.sid));
  }
  return out + ReplyText(SPROTO_ID_PATH, r.path);
}

// `count` is the announced number of records (default: as many as sent).
std::string PullReply(uint64_t to_id, const std::vector<Rec>& recs, uint32_t alive,
                      uint64_t count = UINT64_MAX - 1) {
  if (count == UINT64_MAX - 1) {
    count = recs.size();
  }
  std::string out = ReplyHeader(SCMD_EVT_PULL) + ReplySection(SPROTO_ID_RES, SPROTO_RES_OK, 1) +
                    ReplySection(SPROTO_ID_SID, to_id, 8) +
                    ReplySection(SPROTO_ID_EVT_COUNT, count, 8);
  for (const Rec& r : recs) {
    out += Record(r);
  }
  return out + ReplySection(SPROTO_ID_ALIVE, alive, 4);
}

// How many request headers for `cmd` the bytes hold.
int CountRequests(const std::string& bytes, uint8_t cmd) {
  const std::string magic = HexBytes("25 52 18 14");
  int n = 0;
  for (size_t at = bytes.find(magic); at != std::string::npos; at = bytes.find(magic, at + 1)) {
    if (at + 5 < bytes.size() && static_cast<uint8_t>(bytes[at + 5]) == cmd) {
      ++n;
    }
  }
  return n;
}

// A loopback port that nothing listens on (the server is "stopped").
int ClosedPort() {
  int fd = kSockInvalid;
  int port = 0;
  if (SockListen("127.0.0.1", 0, 1, &fd, &port) != 0) {
    return 1;
  }
  SockClose(fd);
  return port;
}

// --- collaborators -------------------------------------------------------

class FakeSyncIds : public SyncIdStore {
 public:
  int Get(uint64_t* id) override {
    if (fail_get) {
      return ERR_SYS;
    }
    *id = value;
    return 0;
  }
  int Set(uint64_t id) override {
    value = id;
    ++sets;
    return 0;
  }
  uint64_t value = 0;
  bool fail_get = false;
  int sets = 0;
};

// Makes the real puller (the task manager's own, so its connection state
// counts in ReportError) and one idle worker that the test drives by hand.
class PullerFactory : public FakeTaskFactory {
 public:
  PullerFactory(ConnectionPool* pool, const SyncerEnv& env) : m_pool(pool), m_env(env) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager* owner, int) override {
    syncer = new Syncer4(owner, m_pool, m_env);
    return syncer;
  }
  Syncer* syncer = nullptr;

 private:
  ConnectionPool* m_pool;
  SyncerEnv m_env;
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConf("127.0.0.1", ClosedPort());
    info_.reset(new SFSysInfo(FromUTF8(conf_), dir_.wpath()));
    // Short waits, so that a broken script fails the test quickly.
    Connection* c = pool_.pop();
    c->GetChannel()->SetPollWait(100);
    c->GetChannel()->SetTimeout(10);
    pool_.push(c);
    SyncerEnv env;
    env.info = info_.get();
    env.clock = &clock_;
    env.sync_ids = &ids_;
    factory_.reset(new PullerFactory(&pool_, env));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.notifier = &notifier_;
    tm_.reset(new TaskManager(1, 40, services));
    syncer_ = factory_->syncer;
    worker_ = tm_->GetWorker(0);
    // Every run is bounded, whatever the code under test does.
    clock_.on_wait = [this](int) {
      if (clock_.waits.size() > 500) {
        syncer_->SetState(Task::STOP);
      }
    };
  }
  void TearDown() override {
    tm_.reset();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  void WriteConf(const std::string& ip, int port) {
    WriteTextFile(conf_, "server = " + ip + "\nport = " + std::to_string(port) +
                             "\nsession = sess\nworker_count = 1\n");
    chmod(conf_.c_str(), 0600);
  }
  void LogToFile() {
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.wpath() + L"/t.log",
                                 dir_.wpath() + L"/none", 20),
              0);
  }
  std::string Log() { return ReadTextFile(dir_.Sub("t.log")); }

  // The puller's loop on the test thread; the clock's hooks end it.
  void RunPuller() {
    syncer_->SetState(Task::RUN);
    syncer_->DoTask();
  }
  // What a worker would do: take every queued server event and finish it.
  std::vector<Event> FinishAll() {
    std::vector<Event> done;
    Event local;
    Event server;
    while (tm_->PullEvent(&local, &server, worker_) > 0) {
      done.push_back(server);
      tm_->DoneEvent(server);
    }
    return done;
  }
  std::vector<int> ErrorsShown() {
    std::vector<int> out;
    for (int c : notifier_.Codes()) {
      if (c <= 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::vector<int> WaitSeconds() {
    std::vector<int> out;
    for (const auto& w : clock_.waits) {
      out.push_back(w.seconds);
    }
    return out;
  }
  Connection* PeekConnection() {
    Connection* c = pool_.pop();
    pool_.push(c);
    return c;
  }
  void CloseConnections() {
    Connection* c = pool_.pop();
    c->Reset();
    pool_.push(c);
  }

  TestDir dir_;
  std::string conf_ = dir_.Sub("client.conf");
  std::unique_ptr<SFSysInfo> info_;
  FakeClock clock_;
  FakeSyncIds ids_;
  ConnectionPool pool_{CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), 1, false, &clock_};
  FakeNotifier notifier_;
  std::unique_ptr<PullerFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
  Syncer* syncer_ = nullptr;
  Task* worker_ = nullptr;
};

std::wstring Describe(const Event& e) {
  return std::wstring(e.m_type == Event::EV_CREATE ? L"create " : L"remove ") +
         (e.m_mode == (Event::F_SERVER | Event::F_DIR) ? L"dir "
          : e.m_mode == Event::F_SERVER                ? L"file "
                                                       : L"mode? ") +
         e.m_path + L" @" + std::to_wstring(e.m_syncID) + L" " + std::to_wstring(e.m_size) + L" " +
         e.m_hash;
}

TEST_F(SyncerTest, ServerDownRetriesEvery3sThenReportsOnceAndWaitsLongUntilItReturns) {
  ScriptPeer server({ScriptPeer::Send(ConnReply(30) + PullReply(0, {}, 30))});
  ASSERT_TRUE(server.listening());
  const time_t start = clock_.Now();
  bool back = false;
  clock_.on_wait = [&](int seconds) {
    if (!back && clock_.Now() - start >= 400) {
      // The server comes back; the address is reloaded as on command 4.
      back = true;
      WriteConf("127.0.0.1", server.port());
      info_->ReloadIP(FromUTF8(conf_));
    }
    if (seconds == Syncer::kIdleSec || clock_.waits.size() > 100) {
      syncer_->SetState(Task::STOP);
    }
  };
  RunPuller();

  // Ten tries 3 s apart (0 to 27 s), the report at 30 s, then 120 s apart
  // until the server is back (at 510 s), then the idle wait of a pull that
  // brought nothing new.
  std::vector<int> expected(10, 3);
  expected.insert(expected.end(), {120, 120, 120, 120, 5});
  EXPECT_EQ(WaitSeconds(), expected);
  ASSERT_GE(clock_.waits.size(), 11u);
  EXPECT_EQ(clock_.waits[10].at - start, 30);
  // The task manager shows the I/O error once although the puller reports
  // it on every try after 30 s, and shows success once it is over.
  EXPECT_EQ(ErrorsShown(), (std::vector<int>{ERR_IO, ERR_OK}));
  EXPECT_TRUE(syncer_->IsConnected());
  EXPECT_EQ(ids_.sets, 0) << "nothing new: the sync id is not rewritten";
  CloseConnections();
  const std::string got = server.Received();
  EXPECT_EQ(CountRequests(got, SCMD_REQUEST_CONNECT), 1);
  EXPECT_EQ(CountRequests(got, SCMD_EVT_PULL), 1);
}

TEST_F(SyncerTest, OneReplyTable) {
  struct Case {
    const char* label;
    std::string reply;
    bool finish;  // the worker finishes what was pushed (else: stop while pending)
    std::vector<std::wstring> pushed;
    uint64_t stored;  // the sync id stored at the end (5 before)
    std::vector<int> waits;
    std::vector<int> shown;
    std::string log_has;
  };
  const std::string too_long = "/" + std::string(1100, 'x');
  const Case cases[] = {
      {"first record numbered 1",
       PullReply(9, {{1, 6, SFT_FILE, FS_EXIST, "/a"}}, 30),
       true,
       {},
       5,
       {Syncer::kRetrySec},
       {},
       "ReadEvents: Bad sequence id. Expect 0 but read 1\n"},
      {"a path with '..' between two good records",
       PullReply(9,
                 {{0, 6, SFT_FILE, FS_EXIST, "/a"},
                  {1, 7, SFT_FILE, FS_EXIST, "/../x"},
                  {2, 8, SFT_DIR, FS_EXIST, "/d"}},
                 30),
       true,
       {L"create file /a @6 7 h6", L"create dir /d @8 0 "},
       9,
       {0},
       {},
       "skip event 1 (sync id 7), path an empty, '.' or '..' component: '/../x'\n"},
      {"every kind of unacceptable path",
       PullReply(20,
                 {{0, 11, SFT_FILE, FS_EXIST, "/ok1"},
                  {1, 12, SFT_FILE, FS_EXIST, "/bad\xFF"},
                  {2, 13, SFT_FILE, FS_EXIST, "/.VelmoraWorkingDirectory/t"},
                  {3, 14, SFT_DIR, FS_EXIST, "/a\x01"},
                  {4, 15, SFT_FILE, FS_DEL, too_long},
                  {5, 16, SFT_FILE, FS_EXIST, "relative"},
                  {6, 17, SFT_FILE, FS_EXIST, std::string("/z\0/../y", 8)},
                  {7, 18, SFT_FILE, FS_DEL, "/ok2"},
                  {8, 19, SFT_DIR, FS_DEL, "/gone"}},
                 30),
       true,
       {L"create file /ok1 @11 7 h11", L"remove file /ok2 @18 0 ", L"remove dir /gone @19 0 "},
       20,
       {0},
       {},
       "skip event 1 (sync id 12), path not valid UTF-8: '/bad\\xff'\n"},
      {"same sync id as sent, though events are listed",
       PullReply(5, {{0, 6, SFT_FILE, FS_EXIST, "/a"}}, 30),
       true,
       {},
       5,
       {Syncer::kIdleSec},
       {},
       ""},
      {"no events, new sync id", PullReply(9, {}, 30), true, {}, 9, {0}, {}, ""},
      {"more records announced than any memory could hold",
       PullReply(9, {{0, 6, SFT_FILE, FS_DEL, "/a"}}, 30, UINT64_MAX),
       true,
       {},
       5,
       {Syncer::kRetrySec},
       {},
       "ReadEvents: fail to recv sequence id. Protocal error\n"},
      {"unknown object type",
       PullReply(9, {{0, 6, 7, FS_EXIST, "/a"}, {1, 7, SFT_FILE, FS_DEL, "/b"}}, 30),
       true,
       {},
       5,
       {Syncer::kRetrySec},
       {},
       "ReadEvents: fail to recv file type. Protocal error\n"},
      {"stopped while the workers hold the events",
       PullReply(9, {{0, 6, SFT_DIR, FS_EXIST, "/d"}}, 30),
       false,
       {L"create dir /d @6 0 "},
       5,
       {},
       {},
       "[WARNING] syncer-v4("},
      {"refused session",
       ReplyHeader(SCMD_EVT_PULL) + ReplySection(SPROTO_ID_RES, SPROTO_RES_SESSIONERR, 1) +
           ReplySection(SPROTO_ID_ALIVE, 0, 4),
       true,
       {},
       5,
       {Syncer::kLongRetrySec},
       {ERR_AUTH},
       "PullEvent: response: Authentication failure.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    clock_.waits.clear();
    notifier_.codes.clear();
    LogToFile();
    ids_.value = 5;
    ScriptPeer server({ScriptPeer::Send(ConnReply(30) + c.reply)});
    ASSERT_TRUE(server.listening());
    WriteConf("127.0.0.1", server.port());
    info_->ReloadIP(FromUTF8(conf_));

    std::vector<Event> pushed;
    std::vector<uint64_t> stored_while_pending;
    clock_.on_sleep = [&] {
      stored_while_pending.push_back(ids_.value);
      if (c.finish) {
        for (const Event& e : FinishAll()) {
          pushed.push_back(e);
        }
      } else {
        syncer_->SetState(Task::STOP);
      }
    };
    clock_.on_wait = [&](int) { syncer_->SetState(Task::STOP); };
    RunPuller();

    if (!c.finish) {
      EXPECT_EQ(tm_->GetSnapshot().server_queued, static_cast<int>(c.pushed.size()));
      pushed = FinishAll();
    }
    std::vector<std::wstring> described;
    for (const Event& e : pushed) {
      described.push_back(Describe(e));
    }
    EXPECT_EQ(described, c.pushed);
    for (uint64_t v : stored_while_pending) {
      EXPECT_EQ(v, 5u) << "stored while events were pending";
    }
    EXPECT_EQ(ids_.value, c.stored);
    EXPECT_EQ(WaitSeconds(), c.waits);
    EXPECT_EQ(ErrorsShown(), c.shown);
    EXPECT_NE(Log().find(c.log_has), std::string::npos) << Log();
    if (c.reply.find(ReplySection(SPROTO_ID_ALIVE, 0, 4)) == c.reply.size() - 5) {
      EXPECT_TRUE(PeekConnection()->GetChannel()->IsClosed()) << "alive 0 closes";
    }
    CloseConnections();
  }
}

// A server that hangs up in the middle of an exchange is one failure: the
// puller logs one error line in the words of its step, while the channel and
// the protocol layers below say what they saw at debug level only.
TEST_F(SyncerTest, AServerHangingUpMidExchangeIsOneErrorLine) {
  // Requests as the puller sends them with the session "sess".
  const size_t conn_request = 16;
  const size_t pull_request = 25;
  const std::string pull = PullReply(9, {{0, 6, SFT_FILE, FS_EXIST, "/a"}}, 30);
  struct Case {
    const char* label;
    std::string conn_reply;  // what the server sends before it hangs up ...
    bool pulls;              // ... or, after the pull request has come in,
    std::string pull_reply;  // this
    std::string error;
  };
  const Case cases[] = {
      {"nothing sent", "", false, "", "Syncer: failed to read response. I/O error\n"},
      {"channel reply without its alive value", ConnReply(30).substr(0, 10), false, "",
       "Syncer: failed to read alive value. I/O error\n"},
      {"no pull reply", ConnReply(30), true, "", "PullEvent: fail to recv response. I/O error\n"},
      {"a record cut inside its path", ConnReply(30), true, pull.substr(0, pull.size() - 8),
       "ReadEvents: Bad event path. I/O error\n"},
      {"pull reply without its alive value", ConnReply(30), true, pull.substr(0, pull.size() - 5),
       "PullEvent: fail to recv channel alive. I/O error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    clock_.waits.clear();
    WriteTextFile(dir_.Sub("t.log"), "");
    // Every layer of the exchange at debug level: what they log must be
    // debug lines, not further errors.
    WriteTextFile(dir_.Sub("t.debug"),
                  "channel_debug = 7\nproto_common_debug = 7\nproto_client_debug = 7\n"
                  "syncer_debug = 7\n");
    chmod(dir_.Sub("t.debug").c_str(), 0600);
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.wpath() + L"/t.log",
                                 dir_.wpath() + L"/t.debug", 20),
              0);
    // The server reads each request before it answers, so that it is always
    // a reply that breaks off.
    std::vector<ScriptPeer::Step> script = {ScriptPeer::Expect(conn_request),
                                            ScriptPeer::Send(c.conn_reply)};
    if (c.pulls) {
      script.push_back(ScriptPeer::Expect(conn_request + pull_request));
      script.push_back(ScriptPeer::Send(c.pull_reply));
    }
    script.push_back(ScriptPeer::Close());
    ScriptPeer server(script);
    ASSERT_TRUE(server.listening());
    WriteConf("127.0.0.1", server.port());
    info_->ReloadIP(FromUTF8(conf_));
    clock_.on_wait = [&](int) { syncer_->SetState(Task::STOP); };
    RunPuller();

    EXPECT_EQ(WaitSeconds(), (std::vector<int>{Syncer::kRetrySec}));
    const std::string log = Log();
    size_t errors = 0;
    for (size_t at = log.find("[ERROR]"); at != std::string::npos;
         at = log.find("[ERROR]", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << log;
    const size_t line = log.find("[ERROR] syncer-v4(");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find("): ", line) + 3, c.error.size()), c.error) << log;
    EXPECT_NE(log.find("[DEBUG] channel("), std::string::npos) << log;
    CloseConnections();
  }
}

TEST_F(SyncerTest, ALiveConnectionIsReusedWithoutANewChannelRequest) {
  ScriptPeer server(
      {ScriptPeer::Send(ConnReply(30) + PullReply(0, {}, 30) + PullReply(0, {}, 30))});
  ASSERT_TRUE(server.listening());
  WriteConf("127.0.0.1", server.port());
  info_->ReloadIP(FromUTF8(conf_));
  int idle = 0;
  clock_.on_wait = [&](int seconds) {
    if (seconds == Syncer::kIdleSec && ++idle == 2) {
      syncer_->SetState(Task::STOP);
    }
  };
  RunPuller();
  // Each pass: the idle wait of a pull without news, then the loop's own
  // zero wait.
  EXPECT_EQ(WaitSeconds(), (std::vector<int>{Syncer::kIdleSec, 0, Syncer::kIdleSec}));
  Connection* c = PeekConnection();
  EXPECT_FALSE(c->GetChannel()->IsClosed());
  EXPECT_EQ(c->alive_value, 30u);
  EXPECT_EQ(c->last_access, static_cast<uint32_t>(clock_.Now() - Syncer::kIdleSec));
  CloseConnections();
  const std::string got = server.Received();
  EXPECT_EQ(CountRequests(got, SCMD_REQUEST_CONNECT), 1);
  EXPECT_EQ(CountRequests(got, SCMD_EVT_PULL), 2);
}

// The task manager stops and starts its puller again (Stop, Init, Run):
// the second run must not find its connections cancelled.
TEST_F(SyncerTest, APullerStartedAgainAfterAStopPulls) {
  ScriptPeer server({ScriptPeer::Send(ConnReply(30) + PullReply(0, {}, 30))});
  ASSERT_TRUE(server.listening());
  WriteConf("127.0.0.1", server.port());
  info_->ReloadIP(FromUTF8(conf_));
  syncer_->Stop();
  ASSERT_EQ(syncer_->Init(), 0);
  clock_.on_wait = [&](int seconds) {
    if (seconds == Syncer::kIdleSec) {
      syncer_->SetState(Task::STOP);
    }
  };
  RunPuller();
  CloseConnections();
  EXPECT_EQ(CountRequests(server.Received(), SCMD_EVT_PULL), 1);
}

TEST_F(SyncerTest, ErrorTableDecidesActionAndWhatTheUserSees) {
  struct Case {
    int code;
    int action;
    bool shown;
  };
  const Case cases[] = {
      {ERR_OK, Syncer::ACTION_DONE, false},  // nothing to clear yet
      {ERR_INT, Syncer::ACTION_RETRY_LONG_WAIT, false},
      {ERR_IO, Syncer::ACTION_RETRY, false},  // the first of a run is not shown
      {ERR_SYS, Syncer::ACTION_RETRY, false},
      {ERR_INVAL, -1, false},
      {ERR_PROTO, -1, false},
      {ERR_AUTH, Syncer::ACTION_RETRY_LONG_WAIT, true},
      {ERR_SERVER, Syncer::ACTION_RETRY, false},
      {ERR_CONFLICT, -1, false},
      {ERR_TIMEOUT, Syncer::ACTION_RETRY, false},
      {ERR_VERSION, Syncer::ACTION_RETRY_LONG_WAIT, true},
      {ERR_NOENT, -1, false},
      {ERR_USER, -1, false},
      {ERR_PASSWORD, -1, false},
      {ERR_BVMDISABLE, Syncer::ACTION_RETRY_LONG_WAIT, true},
      {ERR_QUOTA, -1, false},
      {ERR_DISKFULL, -1, false},
      {ERR_DODORUZAVE_MISS, -1, false},
      {1, -1, false},
  };
  for (const Case& c : cases) {
    Syncer4 s(tm_.get(), &pool_, {info_.get(), &clock_, &ids_});
    // Something else is on display, so a report of `code` is always seen.
    tm_->ReportError(99);
    EXPECT_EQ(s.HandleError(c.code), c.action) << c.code;
    EXPECT_EQ(tm_->GetLastError() == c.code, c.shown) << c.code;
  }
}

TEST_F(SyncerTest, ReportsEachCodeOnceUntilResumedAndTimeoutsJoinTheIoRun) {
  EXPECT_EQ(syncer_->NotifyUI(ERR_AUTH), 1);
  EXPECT_EQ(syncer_->NotifyUI(ERR_AUTH), 0);
  syncer_->Resume();
  EXPECT_EQ(syncer_->NotifyUI(ERR_AUTH), 1) << "a persisting error is shown again after resume";

  EXPECT_EQ(syncer_->HandleError(ERR_IO), Syncer::ACTION_RETRY);
  clock_.Advance(29000);
  EXPECT_EQ(syncer_->HandleError(ERR_TIMEOUT), Syncer::ACTION_RETRY) << "29 s: not yet";
  clock_.Advance(1000);
  EXPECT_EQ(syncer_->HandleError(ERR_TIMEOUT), Syncer::ACTION_RETRY_LONG_WAIT);
  EXPECT_EQ(tm_->GetLastError(), ERR_IO);
  EXPECT_FALSE(syncer_->IsConnected());
}

TEST_F(SyncerTest, ServerAddressMustBeDottedIpv4ThatFits) {
  ScriptPeer server({});
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* label;
    std::string ip;
    int port;
    int rc;
  };
  const Case cases[] = {
      {"listening server", "127.0.0.1", server.port(), 0},
      {"nothing listening", "127.0.0.1", ClosedPort(), ERR_IO},
      {"host name", "localhost", server.port(), ERR_IO},
      {"three parts", "127.0.1", server.port(), ERR_IO},
      {"IPv6", "::1", server.port(), ERR_IO},
      {"longer than the address field", "127.000000000000000000000.0.1", server.port(), ERR_IO},
      {"no address", "\"\"", server.port(), ERR_IO},
      {"port 0", "127.0.0.1", 0, ERR_IO},
      {"negative port", "127.0.0.1", -1, ERR_IO},
      {"port too large", "127.0.0.1", 65536 + server.port(), ERR_IO},
  };
  for (const Case& c : cases) {
    WriteConf(c.ip, c.port);
    info_->ReloadIP(FromUTF8(conf_));
    Connection* conn = pool_.pop();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(syncer_->EstablishConnection(conn), c.rc) << c.label;
    // A refused address never reaches a connect: the channel stays closed
    // even where a server listens.
    EXPECT_EQ(conn->GetChannel()->IsClosed(), c.rc != 0) << c.label;
    conn->Reset();
    pool_.push(conn);
  }
}

TEST_F(SyncerTest, UnreadableStoredSyncIdStartsFromZero) {
  ids_.fail_get = true;
  ids_.value = 77;
  ScriptPeer server({ScriptPeer::Send(ConnReply(30) + PullReply(0, {}, 30))});
  ASSERT_TRUE(server.listening());
  WriteConf("127.0.0.1", server.port());
  info_->ReloadIP(FromUTF8(conf_));
  clock_.on_wait = [&](int) { syncer_->SetState(Task::STOP); };
  RunPuller();
  EXPECT_EQ(WaitSeconds(), (std::vector<int>{Syncer::kIdleSec})) << "0 sent, 0 received";
  CloseConnections();
  const std::string got = server.Received();
  // The pull request ends with the sync id it asks from.
  EXPECT_EQ(ToHex(got.substr(got.size() - 9)), ToHex(ReplySection(SPROTO_ID_SID, 0, 8)));
}

TEST_F(SyncerTest, StopEndsABlockedExchangeAtOnce) {
  // The server accepts and never answers: the puller blocks in a read that
  // would only time out after a minute.
  ScriptPeer server({ScriptPeer::Expect(1 << 20)});
  ASSERT_TRUE(server.listening());
  WriteConf("127.0.0.1", server.port());
  info_->ReloadIP(FromUTF8(conf_));
  Connection* c = pool_.pop();
  c->GetChannel()->SetTimeout(60);
  pool_.push(c);
  clock_.on_wait = nullptr;
  ASSERT_EQ(syncer_->Run(), 0);
  // Let the request go out and the read begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = std::chrono::steady_clock::now();
  syncer_->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ids_.sets, 0);
}

// A pull reply of `count` records, made as it is read: the test itself
// holds no more of it than one chunk. Existing files "/f<i>".
class GeneratedPull : public Channel {
 public:
  GeneratedPull(uint64_t to_id, uint32_t count) : m_count(count) {
    m_pending = ReplyHeader(SCMD_EVT_PULL) + ReplySection(SPROTO_ID_RES, SPROTO_RES_OK, 1) +
                ReplySection(SPROTO_ID_SID, to_id, 8) + ReplySection(SPROTO_ID_EVT_COUNT, count, 8);
  }
  ~GeneratedPull() override { m_open = false; }
  bool IsClosed() const override { return !m_open; }

 protected:
  long ReadFd(void* buf, size_t len) override {
    while (m_at == m_pending.size() && !m_done) {
      m_pending.clear();
      m_at = 0;
      for (int i = 0; i < 256 && m_next < m_count; ++i, ++m_next) {
        m_pending +=
            Record({m_next, m_next + 1u, SFT_FILE, FS_EXIST, "/f" + std::to_string(m_next)});
      }
      if (m_next == m_count) {
        m_pending += ReplySection(SPROTO_ID_ALIVE, 30, 4);
        m_done = true;
      }
    }
    const size_t n = std::min(len, m_pending.size() - m_at);
    if (n == 0) {
      return ERR_IO;
    }
    memcpy(buf, m_pending.data() + m_at, n);
    m_at += n;
    return static_cast<long>(n);
  }
  long WriteFd(const void*, size_t len) override { return static_cast<long>(len); }

 private:
  const uint32_t m_count;
  uint32_t m_next = 0;
  bool m_done = false;
  bool m_open = true;
  std::string m_pending;
  size_t m_at = 0;
};

// However many records a reply announces and sends, the puller holds one
// batch of them at a time and the queue grows only to its limit: the
// workers' progress, not the reply, sets the pace.
TEST_F(SyncerTest, AReplyOfMillionsOfEventsIsTakenInBoundedMemory) {
  constexpr uint32_t kEvents = 2000000;
  GeneratedPull reply(9, kEvents);
  int most_queued = 0;
  uint64_t finished = 0;
  uint32_t in_order = 0;
  clock_.on_sleep = [&] {
    most_queued = std::max(most_queued, tm_->GetSnapshot().server_queued);
    Event local;
    Event server;
    while (tm_->PullEvent(&local, &server, worker_) > 0) {
      in_order += server.m_path == L"/f" + std::to_wstring(finished) ? 1 : 0;
      ++finished;
      tm_->DoneEvent(server);
    }
  };
  syncer_->SetState(Task::RUN);
  Syncer::PullEventContext ctx;
  ctx.from_id = 5;
  ctx.session = L"sess";
  ASSERT_EQ(syncer_->ProtoPullEvent(reply, ctx), 0);
  EXPECT_LT(ctx.events.size(), Syncer::kPullBatch) << "the rest of the last batch";
  EXPECT_EQ(ctx.alive, 30u);
  EXPECT_EQ(ids_.sets, 0) << "nothing is stored while the reply is read";
  ASSERT_EQ(syncer_->ProcessEvents(ctx), 0);
  EXPECT_EQ(finished, kEvents);
  EXPECT_EQ(in_order, kEvents);
  EXPECT_EQ(ids_.value, 9u);
  EXPECT_GE(most_queued, Syncer::kMaxPendingServerEvents) << "the reader did wait";
  EXPECT_LE(most_queued, Syncer::kMaxPendingServerEvents + static_cast<int>(Syncer::kPullBatch));
}

}  // namespace
