// The upload of one path, as a worker carries it out, against the reference
// server on loopback (and a scripted peer for replies the server never
// gives), in both protocol versions: what is sent, what is recorded, what
// the server's answers lead to.
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/black_list2.h"
#include "client/connection_pool.h"
#include "client/file_event_db.h"
#include "client/sign_mgr.h"
#include "client/sys_info.h"
#include "client/task_context.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "client/worker_upload.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/platform/fs.h"
#include "lib/temp_file.h"
#include "lib/test_peer.h"
#include "rsapi/rsapi.h"
#include "server/wire_test_client.h"
#include "tests/test_server.h"

namespace {

constexpr uint32_t kT0 = 1700000000;  // the files' time; long past
constexpr time_t kLater = kT0 + 100;  // "now" for the weak check, unless a case says

// The client side of a daemon without its threads: one worker of the
// protocol version under test, on a pool that leads to the given port.
class ClientFactory : public TaskFactory {
 public:
  ClientFactory(SFSysInfo* info, const BlackList2* filter) : m_info(info), m_filter(filter) {}
  ConnectionPool* NewConnectionPool(int proto, int size) override {
    return ConnectionPool::FromConfig(*m_info, proto, size).release();
  }
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto) override {
    WorkerEnv env;
    env.info = m_info;
    env.black_list = m_filter;
    if (proto == 3) {
      return new Worker3(owner, ctx, env);
    }
    return new Worker4(owner, ctx, env);
  }

 private:
  SFSysInfo* const m_info;
  const BlackList2* const m_filter;
};

// Bytes of the scripted peer's replies.
std::string ConnReply() {
  return ReplyHeader(SCMD_REQUEST_CONNECT) + ReplySection(SPROTO_ID_RES, SPROTO_RES_OK, 1) +
         ReplySection(SPROTO_ID_ALIVE, 30, 4);
}
// The acknowledgement, then the response to `cmd`; alive 0 ends the
// connection, so the peer is not kept waiting.
std::string UploadReply(uint8_t cmd, uint32_t ack, uint8_t res, const std::string& path) {
  std::string out = ReplySection(SPROTO_ID_DATA_BLOCK, ack, 4) + ReplyHeader(cmd) +
                    ReplySection(SPROTO_ID_RES, res, 1);
  if (res == SPROTO_RES_OK) {
    out += ReplySection(SPROTO_ID_SID, 77, 8) + ReplyText(SPROTO_ID_PATH, path) +
           ReplySection(SPROTO_ID_FILETIME, kT0, 4);
  }
  return out + ReplySection(SPROTO_ID_ALIVE, 0, 4);
}

struct Outcome {
  int rc;
  NotifyEventType notify;
};

class UploadTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"), "worker_debug = 7\n"));
    WriteTextFile(dir_.Sub("filter"), "[Version]\nmajor = 1\nminor = 1\n");
    ASSERT_EQ(filter_.Load(FromUTF8(dir_.Sub("filter"))), 0) << filter_.LoadError();
    ASSERT_TRUE(server_.Start()) << server_.Output();
    MakeClient(server_.port());
  }
  void TearDown() override {
    tm_.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  // A client whose connections lead to `port`; its stores stay.
  void MakeClient(int port) {
    tm_.reset();
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + watch_ + "\"\ndb_loc = \"" + dir_.Sub("db") +
                            "\"\nserver = 127.0.0.1\nport = " + std::to_string(port) +
                            "\nsession = sess\nclient = tester\n");
    chmod(conf.c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(conf), dir_.wpath()));
    const std::wstring working = FromUTF8(watch_) + L"/.VelmoraWorkingDirectory";
    ASSERT_EQ(FSMKDir(working, true), 0);
    ASSERT_EQ(FSInit(FromUTF8(watch_)), 0);
    TempFile::initialize(working);
    SignMgr::initialize(info_->SignLocGet());
    ASSERT_EQ(FileEventDB::initialize(info_->CFEDBLocGet()), 0);
    factory_.reset(new ClientFactory(info_.get(), &filter_));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.watched_folder = FromUTF8(watch_);
    tm_.reset(new TaskManager(1, GetParam() == 3 ? 3 : 40, services));
  }
  Worker* worker() { return static_cast<Worker*>(tm_->GetWorker(0)); }

  std::string Local(const std::string& rel) { return watch_ + rel; }
  void Write(const std::string& rel, const std::string& content, uint32_t mtime = kT0) {
    ASSERT_TRUE(WriteTextFile(Local(rel), content));
    SetTime(rel, mtime);
  }
  void SetTime(const std::string& rel, uint32_t mtime) {
    struct utimbuf t = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(utime(Local(rel).c_str(), &t), 0);
  }
  uint32_t TimeOf(const std::string& rel) {
    struct stat st;
    return stat(Local(rel).c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
  }

  // One attempt, as the worker makes it for a local event of `type`.
  Outcome Up(const std::string& rel, Event::Type type = Event::EV_CREATE, time_t now = kLater) {
    Event e;
    e.m_type = type;
    e.m_path = FromUTF8(rel);
    WorkerAttempt attempt;
    attempt.worker = worker();
    attempt.event = &e;
    const int rc = UploadLocal(attempt, e.m_path, now);
    return {rc, attempt.notify};
  }
  ClientFileEventInfo Row(const std::string& rel) {
    ClientFileEventInfo row;
    FileEventDB::getEventInfo(FromUTF8(rel), row);
    return row;
  }
  std::string ServerFile(const std::string& rel) { return server_.File(rel); }
  // The server's row: "sync_id size hash", or "" when there is none.
  std::string ServerRow(const std::string& rel) {
    return server_.MetaRow("SELECT sync_id, size, hash FROM objects WHERE path = ?", rel);
  }
  std::string Md4(const std::string& content) {
    const std::string f = dir_.Sub("md4-input");
    WriteTextFile(f, content);
    return ToUTF8(WireMd4(f));
  }
  // The log written since `from` (an offset into it).
  std::string LogSince(size_t from) {
    const std::string log = ReadFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"));
    return log.size() > from ? log.substr(from) : "";
  }
  size_t LogSize() { return ReadTextFile(dir_.Sub("t.log")).size(); }
  static bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }
  static bool Exists(const std::wstring& path) { return !path.empty() && IsFileExist(path); }

  TestDir dir_;
  const std::string watch_ = dir_.Sub("w");
  BlackList2 filter_;
  TestServer server_{dir_.path()};
  std::unique_ptr<SFSysInfo> info_;
  std::unique_ptr<ClientFactory> factory_;
  std::unique_ptr<TaskManager> tm_;
};

// Content travels whole when there is nothing to make a delta against, as
// an rsync delta when the signature of the recorded version is at hand; the
// server ends up with the file byte for byte, the row with the server's
// version, size, hash and the new signature, and the signature it replaced
// is gone.
TEST_P(UploadTest, ContentTravelsAsDeltaAgainstTheRecordedSignatureElseWhole) {
  std::string big(64 * 1024, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  std::string edited = big;
  edited.replace(30000, 5, "EDIT!");
  const struct {
    const char* label;
    std::string first;  // synchronised before, when not empty
    bool drop_signature;
    std::string content;
    const char* sent;
  } cases[] = {
      {"a new file", "", false, "hello", "whole"},
      {"an empty new file", "", false, "", "whole"},
      {"an edit with the signature at hand", big, false, edited, "delta"},
      {"an edit whose signature went", big, true, edited, "whole"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string rel = "/f" + std::to_string(n++);
    std::wstring old_sig;
    if (!c.first.empty()) {
      Write(rel, c.first);
      ASSERT_EQ(Up(rel).rc, 0);
      old_sig = Row(rel).signaturePath;
      ASSERT_TRUE(Exists(old_sig));
      if (c.drop_signature) {
        ASSERT_EQ(unlink(ToUTF8(old_sig).c_str()), 0);
      }
    }
    Write(rel, c.content, kT0 + 10);
    const size_t from = LogSize();
    const Outcome out = Up(rel, Event::EV_MODIFY);
    ASSERT_EQ(out.rc, 0) << LogSince(from);
    EXPECT_EQ(out.notify, NOTIFY_CLIENT_MODIFY);
    const std::string log = LogSince(from);
    const std::string sent = std::string("content sent: ") + c.sent + ", ";
    const size_t at = log.find(sent);
    ASSERT_NE(at, std::string::npos) << log;
    const unsigned long long bytes = std::stoull(log.substr(at + sent.size()));
    if (std::string(c.sent) == "delta") {
      EXPECT_LT(bytes, c.content.size() / 4) << "a small edit travels as a small delta";
    } else {
      EXPECT_EQ(bytes, c.content.size());
    }
    EXPECT_EQ(ServerFile(rel), c.content);
    const ClientFileEventInfo row = Row(rel);
    EXPECT_EQ(ServerRow(rel), std::to_string(row.syncID) + " " + std::to_string(c.content.size()) +
                                  " " + Md4(c.content));
    EXPECT_EQ(row.fileSize, c.content.size());
    EXPECT_EQ(ToUTF8(row.fileCheckSum), Md4(c.content));
    EXPECT_EQ(row.fileModTime, kT0 + 10);
    EXPECT_TRUE(Exists(row.signaturePath));
    EXPECT_EQ(row.signaturePath.compare(0, info_->SignLocGet().size(), info_->SignLocGet()), 0);
    if (!old_sig.empty()) {
      EXPECT_NE(row.signaturePath, old_sig);
      EXPECT_FALSE(Exists(old_sig)) << "the replaced signature is removed";
    }
  }
}

// Size and time as recorded: the file is not read, unless that cannot be
// trusted: the recorded time is the current second (a later write in it
// leaves both as they were), or the detector saw the file written. Then the
// digest decides, and a change of the same size goes out.
TEST_P(UploadTest, WeakCheckIsNotTrustedWithinItsSecondOrAfterAWrite) {
  const struct {
    const char* label;
    Event::Type type;
    time_t now;
    bool sent;
  } cases[] = {
      {"created long after its recorded time", Event::EV_CREATE, kLater, false},
      {"recorded time is the current second", Event::EV_CREATE, kT0, true},
      {"the detector saw it written", Event::EV_MODIFY, kLater, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string rel = "/w" + std::to_string(n++);
    Write(rel, "aaaa");
    ASSERT_EQ(Up(rel).rc, 0);
    const uint64_t before = Row(rel).syncID;
    Write(rel, "bbbb");  // same size, same time
    const size_t from = LogSize();
    const Outcome out = Up(rel, c.type, c.now);
    ASSERT_EQ(out.rc, 0);
    const std::string log = LogSince(from);
    EXPECT_EQ(Contains(log, "is not modified (weak check)"), !c.sent) << log;
    EXPECT_EQ(ServerFile(rel), c.sent ? "bbbb" : "aaaa");
    EXPECT_EQ(Row(rel).syncID != before, c.sent);
    EXPECT_EQ(out.notify, c.sent ? NOTIFY_CLIENT_MODIFY : NOTIFY_NONE);
  }
}

// A file touched without a change of content is not sent, and gets its
// recorded time back so that the weak check holds again.
TEST_P(UploadTest, TouchedFileIsNotSentAndGetsItsTimeBack) {
  Write("/t", "same");
  ASSERT_EQ(Up("/t").rc, 0);
  const uint64_t before = Row("/t").syncID;
  SetTime("/t", kT0 + 50);
  const size_t from = LogSize();
  const Outcome out = Up("/t", Event::EV_MODIFY);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.notify, NOTIFY_NONE);
  EXPECT_TRUE(Contains(LogSince(from), "is not changed, adjust mtime back"));
  EXPECT_EQ(TimeOf("/t"), kT0);
  EXPECT_EQ(Row("/t").syncID, before);
  EXPECT_EQ(ServerRow("/t").substr(0, std::to_string(before).size() + 1),
            std::to_string(before) + " ");
}

// What each of the server's refusals leads to, as the real server gives
// them: before any content (acknowledged with 0 blocks) or after it.
TEST_P(UploadTest, ServerRefusalsAndWhatTheyLeadTo) {
  const struct {
    const char* label;
    std::string rel;
    std::function<void(const std::string&)> setup;
    int want_rc;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"SPROTO_RES_WAIT: another client's newer version is kept and comes down later", "/wait",
       [&](const std::string& rel) {
         Write(rel, "v1");
         ASSERT_EQ(Up(rel).rc, 0);
         ASSERT_NE(server_.Put(rel, "other v2", Row(rel).syncID, kT0), 0u);
         Write(rel, "mine v2", kT0 + 10);
       },
       0,
       [&](const std::string& rel) {
         EXPECT_EQ(ServerFile(rel), "other v2");
         EXPECT_EQ(ReadTextFile(Local(rel)), "mine v2");
         EXPECT_EQ(ToUTF8(Row(rel).fileCheckSum), Md4("v1")) << "the row is not touched";
       }},
      {"SPROTO_RES_CONFLICT: a directory on the server; the file is moved aside", "/clash",
       [&](const std::string& rel) {
         ASSERT_NE(server_.Mkdir(rel), 0u);
         Write(rel, "local file");
       },
       ERR_INT,
       [&](const std::string& rel) {
         EXPECT_FALSE(IsFileExist(FromUTF8(Local(rel))));
         int aside = 0;
         DIR_HANDLE dh;
         FSOpenDir(FromUTF8(watch_), 0, dh);
         DIR_ENTRY e;
         while (FSReadDir(dh, e) == 1) {
           if (e.name.rfind(L"clash_", 0) == 0 &&
               ReadTextFile(watch_ + "/" + ToUTF8(e.name)) == "local file") {
             ++aside;
           }
         }
         FSCloseDir(dh);
         EXPECT_EQ(aside, 1);
         EXPECT_EQ(Row(rel).syncID, 0u);
       }},
      {"SPROTO_RES_ERR: a delta the server cannot apply; its signature is dropped", "/err",
       [&](const std::string& rel) {
         // The recorded signature describes other content than the server
         // holds: the delta copies blocks the server's version has not.
         Write(rel, std::string(4096, 'A'));
         ASSERT_EQ(Up(rel).rc, 0);
         const std::string other = dir_.Sub("other");
         WriteTextFile(other, std::string(4096, 'B'));
         ASSERT_EQ(RSCalcSign(FromUTF8(other), Row(rel).signaturePath), 0);
         Write(rel, std::string(4096, 'B') + "C", kT0 + 10);
       },
       ERR_SERVER,
       [&](const std::string& rel) {
         EXPECT_FALSE(Exists(Row(rel).signaturePath));
         EXPECT_EQ(ServerFile(rel), std::string(4096, 'A'));
         const size_t from = LogSize();
         EXPECT_EQ(Up(rel, Event::EV_MODIFY).rc, 0) << "the next attempt sends it whole";
         EXPECT_TRUE(Contains(LogSince(from), "content sent: whole"));
         EXPECT_EQ(ServerFile(rel), std::string(4096, 'B') + "C");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup(c.rel);
    if (HasFatalFailure()) {
      return;
    }
    const Outcome out = Up(c.rel, Event::EV_MODIFY);
    EXPECT_EQ(out.rc, c.want_rc);
    EXPECT_EQ(out.notify, NOTIFY_NONE);
    c.check(c.rel);
  }
}

// Directories are created once; a file that a newer local event has
// overtaken, or one that went, is not sent.
TEST_P(UploadTest, DirectoriesAndOvertakenOrVanishedFiles) {
  ASSERT_EQ(mkdir(Local("/d").c_str(), 0755), 0);
  Outcome out = Up("/d");
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.notify, NOTIFY_CLIENT_MODIFY);
  EXPECT_TRUE(Row("/d").IsDir());
  EXPECT_EQ(Row("/d").signaturePath, L"");
  const size_t from = LogSize();
  EXPECT_EQ(Up("/d").rc, 0);
  EXPECT_TRUE(Contains(LogSince(from), "is already up-to-date"));

  Write("/d/busy", "being written");
  Event newer;
  newer.m_type = Event::EV_MODIFY;
  newer.m_path = L"/d/busy";
  worker()->context()->PushEvent(newer);
  EXPECT_EQ(Up("/d/busy", Event::EV_MODIFY).rc, ERR_INT);
  EXPECT_EQ(ServerRow("/d/busy"), "");
  worker()->context()->Clear();

  out = Up("/never-there");
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.notify, NOTIFY_NONE);
}

// Replies the real server never gives: each is about something else than
// what was asked, and nothing of it is recorded.
TEST_P(UploadTest, RepliesThatDoNotAnswerTheRequest) {
  const uint8_t cmd = GetParam() == 3 ? SCMD_EVT_RECV : SCMD_EVT_RECV_2;
  const struct {
    const char* label;
    std::string reply;
    int want_rc;
  } cases[] = {
      {"SPROTO_RES_NOENT: the object went during the transfer",
       UploadReply(cmd, BLK_FILE | BLK_COMMON_ATTR, SPROTO_RES_NOENT, ""), ERR_INT},
      {"accepted as another path",
       UploadReply(cmd, BLK_FILE | BLK_COMMON_ATTR, SPROTO_RES_OK, "/x"), ERR_PROTO},
      {"a block that was never offered is asked for",
       UploadReply(cmd, BLK_FILE | BLK_COMMON_ATTR | BLK_MAC_ATTR, SPROTO_RES_OK, "/p"), ERR_PROTO},
      {"accepted, nothing asked for", UploadReply(cmd, 0, SPROTO_RES_OK, "/p"), 0},
  };
  Write("/p", "content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptPeer peer({ScriptPeer::Send(ConnReply() + c.reply)});
    ASSERT_TRUE(peer.listening());
    MakeClient(peer.port());
    const Outcome out = Up("/p");
    EXPECT_EQ(out.rc, c.want_rc);
    EXPECT_EQ(Row("/p").syncID, c.want_rc == 0 ? 77u : 0u);
    tm_.reset();  // closes the connection, so the peer ends
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol, UploadTest, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "v" + std::to_string(p.param);
                         });

}  // namespace
