// The download against the reference server on loopback: what lands at the
// path, what is kept under a conflict name, what the record says, and when
// the local change is queued again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/daemon_task_factory.h"
#include "client/file_event_db.h"
#include "client/sign_mgr.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/worker.h"
#include "client/worker_download.h"
#include "client/worker_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/proto_client.h"
#include "lib/temp_file.h"
#include "server/wire_test_client.h"
#include "tests/test_server.h"

namespace {

// The daemon's pool and worker; no puller, no expander. Nothing is started:
// the test calls the download on its own thread with the worker's helpers.
class DownloadFactory : public TaskFactory {
 public:
  // The pool and the worker come from the daemon's own factory, so the download runs with the
  // production worker. Expander and syncer requests get nullptr.
  explicit DownloadFactory(const SyncerEnv& env) : m_daemon(env) {}
  ConnectionPool* NewConnectionPool(int proto, int size) override {
    return m_daemon.NewConnectionPool(proto, size);
  }
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto) override {
    return m_daemon.NewWorker(owner, ctx, proto);
  }

 private:
  DaemonTaskFactory m_daemon;
};

// The parts of a WorkerAttempt that a test checks after DownloadRemote returns.
struct Result {
  int rc = 0;
  NotifyEventType notify = NOTIFY_NONE;
  bool patch_failed = false;
};

class DownloadTest : public ::testing::Test {
 protected:
  // The download hook is process-wide, so it is cleared before the next test. tm_ is released
  // before the event database, temp file setup and logger it was built against are reset. Logging
  // is then pointed at stderr, away from this test's t.log.
  void TearDown() override {
    SetDownloadBeforePlaceHook(nullptr);
    tm_.reset();
    FileEventDB::destroy();
    TempFile::initialize(L"");
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  }

  // The server (with `extra` switches), the client's stores and one worker.
  void Start(const std::vector<std::string>& extra = {}) {
    // The server starts first because the client configuration written below embeds
    // server_.ClientConf().
    ASSERT_TRUE(server_.Start(extra)) << server_.Output();
    ASSERT_TRUE(
        StartFileLog(dir_.Sub("t.log"), dir_.Sub("dbg"), "worker_debug = 7\nfile_op_debug = 7\n"));
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + dir_.Sub("w") + "\"\ndb_loc = \"" + dir_.Sub("db") + "\"\n" +
                            server_.ClientConf() + "client = tester\n");
    chmod(conf.c_str(), 0600);
    info_.reset(new SFSysInfo(FromUTF8(conf), dir_.wpath()));
    // The watched folder, its working directory and the database directory must exist before
    // FSInit, TempFile and the stores are initialised on them.
    ASSERT_EQ(mkdir(W("").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(W("/.VelmoraWorkingDirectory").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("db").c_str(), 0700), 0);
    ASSERT_EQ(FSInit(FromUTF8(W(""))), 0);
    ASSERT_EQ(TempFile::initialize(FromUTF8(W("/.VelmoraWorkingDirectory"))), 0);
    ASSERT_EQ(SignMgr::initialize(info_->SignLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info_->CFEDBLocGet()), 0);
    SyncerEnv env;
    env.info = info_.get();
    factory_.reset(new DownloadFactory(env));
    TaskManagerServices services;
    services.tasks = factory_.get();
    services.file_status = &status_;
    services.notifier = &notifier_;
    services.excep_list = &excep_;
    services.watched_folder = FromUTF8(W(""));
    tm_.reset(new TaskManager(1, 4, services));
    worker_ = static_cast<Worker*>(tm_->GetWorker(0));
  }

  std::string W(const std::string& rel) const { return dir_.Sub("w") + rel; }

  // Builds a server-side EV_CREATE for the path and sync id and runs DownloadRemote on it. Setting
  // whole turns on whole_content for the attempt. rc, notify and patch_failed are copied out of
  // the attempt.
  Result Download(const std::string& path, uint64_t sync_id, bool whole = false) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.setServerEvent();
    e.m_syncID = sync_id;
    e.m_path = FromUTF8(path);
    WorkerAttempt a;
    a.worker = worker_;
    a.event = &e;
    a.whole_content = whole;
    Result r;
    r.rc = DownloadRemote(a, sync_id, e.m_path);
    r.notify = a.notify;
    r.patch_failed = a.patch_failed;
    return r;
  }

  // The return value of getEventInfo is ignored, so a path with no row yields a
  // default-constructed row.
  ClientFileEventInfo Row(const std::string& path) {
    ClientFileEventInfo row;
    FileEventDB::getEventInfo(FromUTF8(path), row);
    return row;
  }
  // The names in the watched directory `rel` other than `except`, and the
  // working directory.
  std::vector<std::string> Others(const std::string& rel, const std::string& except) {
    // A directory that cannot be opened yields an empty list. The names are sorted, so indexes
    // into the result are stable.
    std::vector<std::string> names;
    if (DIR* d = opendir(W(rel).c_str())) {
      while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != except && n != ".VelmoraWorkingDirectory") {
          names.push_back(n);
        }
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // An empty except filters no extra name, so every entry in the working directory other than .
  // and .. is listed.
  std::vector<std::string> Working() { return Others("/.VelmoraWorkingDirectory", ""); }
  std::string Log() { return ReadFileLog(dir_.Sub("t.log"), dir_.Sub("dbg")); }
  static bool IsDir(const std::string& p) {
    struct stat st;
    // Because lstat is used, a symbolic link to a directory counts as not a directory.
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Local events queued since the last call.
  std::vector<Event> QueuedLocal() {
    std::vector<Event> out;
    Event local;
    Event server;
    // Each pulled event is handed back through DoneEvent before the next pull. Both events are
    // reset so that fields from one pull do not carry into the next. The local event is taken when
    // valid, else the server one.
    while (tm_->PullEvent(&local, &server, worker_) > 0) {
      out.push_back(local.isValid() ? local : server);
      tm_->DoneEvent(out.back());
      local = Event();
      server = Event();
    }
    return out;
  }

  TestDir dir_;
  TestServer server_{dir_.path()};
  std::unique_ptr<SFSysInfo> info_;
  std::unique_ptr<DownloadFactory> factory_;
  FakeFileStatusStore status_;
  FakeNotifier notifier_;
  MemoryExcepList excep_;
  // Declared after the stores and the factory it points into, so it is destroyed before them.
  std::unique_ptr<TaskManager> tm_;
  Worker* worker_ = nullptr;
};

TEST_F(DownloadTest, NewFilesArriveByteExactWithTheirRecordAndSignature) {
  Start();
  // The sizes are 0, 1, 8193 and 3 MiB (3145728). Each size also serves as the second argument to
  // RandomBytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8193}, size_t{3} << 20}) {
    const std::string path = "/dir/f" + std::to_string(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const uint64_t sid = server_.Put(path, content);
    const Result r = Download(path, sid);
    ASSERT_EQ(r.rc, 0) << size << Log();
    EXPECT_EQ(r.notify, NOTIFY_SERVER_MODIFY);
    EXPECT_EQ(ReadTextFile(W(path)), content) << size;
    const ClientFileEventInfo row = Row(path);
    EXPECT_EQ(row.syncID, sid);
    EXPECT_EQ(row.fileSize, size);
    // The row and the file on disk carry the same fixed modification time.
    EXPECT_EQ(row.fileModTime, 1700000000u);
    EXPECT_EQ(row.fileCheckSum, WireMd4(W(path)));
    EXPECT_TRUE(IsFileExist(row.signaturePath)) << size;
    struct stat st;
    ASSERT_EQ(stat(W(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
  }
  // After four downloads no temporary is left in the working directory.
  EXPECT_TRUE(Working().empty());
}

TEST_F(DownloadTest, AnEditOnTheServerArrivesAsADeltaAndTheOldSignatureGoes) {
  Start();
  std::string content = RandomBytes(3 << 20, 7);
  const uint64_t v1 = server_.Put("/big", content);
  ASSERT_EQ(Download("/big", v1).rc, 0);
  const std::wstring old_sign = Row("/big").signaturePath;
  ASSERT_TRUE(IsFileExist(old_sign));

  content.replace(1 << 20, 100, std::string(100, 'x'));
  const uint64_t v2 = server_.Put("/big", content, v1);
  const Result r = Download("/big", v2);
  ASSERT_EQ(r.rc, 0) << Log();
  EXPECT_EQ(ReadTextFile(W("/big")), content);
  EXPECT_EQ(Row("/big").syncID, v2);
  const std::string log = Log();
  const size_t at = log.find("'/big': received a delta of ");
  ASSERT_NE(at, std::string::npos) << log;
  // 28 is the length of the mark "'/big': received a delta of ", so stoull starts at the byte
  // count.
  const unsigned long long bytes = std::stoull(log.substr(at + 28));
  EXPECT_LT(bytes, 64u * 1024) << "a 100-byte edit of 3 MiB";
  // The v1 signature file is gone after v2 is placed, and the new row points at a signature that
  // exists.
  EXPECT_FALSE(IsFileExist(old_sign)) << "replaced with its record";
  EXPECT_TRUE(IsFileExist(Row("/big").signaturePath));
}

TEST_F(DownloadTest, ADeltaThatGivesWrongContentFallsBackToTheWholeContent) {
  // With the spoiling interval set to 1, every delta the server sends is wrong.
  Start({"--fault-corrupt-delta-every", "1"});
  const std::string v1_content = RandomBytes(100000, 1);
  const uint64_t v1 = server_.Put("/f", v1_content);
  ASSERT_EQ(Download("/f", v1).rc, 0);
  std::string v2_content = v1_content;
  v2_content.replace(500, 10, "0123456789");
  const uint64_t v2 = server_.Put("/f", v2_content, v1);

  // Each delta is spoiled: the file and its record stay as they were.
  for (int i = 0; i < 3; ++i) {
    const Result r = Download("/f", v2);
    // ERR_SYS together with patch_failed is how a spoiled delta reports back through the attempt.
    EXPECT_EQ(r.rc, ERR_SYS) << i;
    EXPECT_TRUE(r.patch_failed) << i;
    EXPECT_EQ(ReadTextFile(W("/f")), v1_content);
    EXPECT_EQ(Row("/f").syncID, v1);
  }
  // What the worker asks for after the third: the whole content, which the
  // switch does not touch.
  const Result r = Download("/f", v2, true);
  // patch_failed stays false, the file and its row move to v2, and no conflict copy or leftover
  // sits beside f.
  ASSERT_EQ(r.rc, 0) << Log();
  EXPECT_FALSE(r.patch_failed);
  EXPECT_EQ(ReadTextFile(W("/f")), v2_content);
  EXPECT_EQ(Row("/f").syncID, v2);
  EXPECT_TRUE(Others("", "f").empty());
}

// What the download does with what it finds at the path, one row per case.
TEST_F(DownloadTest, WhatStandsAtThePath) {
  Start();
  struct Case {
    const char* label;
    // Before: the server's first version is downloaded, then `local` runs
    // on the local folder and `server` makes the server's new version.
    std::function<void(const std::string& p)> local;
    std::function<uint64_t(const std::string& p, uint64_t v1)> server;
    // After.
    bool is_dir;       // the path holds a directory (else "new")
    int conflicts;     // names beside it
    const char* kept;  // what the conflict copy holds (a file), or nullptr
    bool same_inode;   // the local file was kept, not replaced
  };
  const std::string v2 = "new content";
  // Traced for "edited file": v1 is downloaded to /c1/f, the local write makes it "my edit", and
  // the server moves to "new content". The download then leaves "new content" at /c1/f and one
  // sibling named f_… holding "my edit".
  const Case cases[] = {
      {"unchanged file", [](const std::string&) {},
       [&](const std::string& p, uint64_t v1) { return server_.Put(p, v2, v1); }, false, 0, nullptr,
       false},
      {"edited file", [&](const std::string& p) { WriteTextFile(W(p), "my edit"); },
       [&](const std::string& p, uint64_t v1) { return server_.Put(p, v2, v1); }, false, 1,
       "my edit", false},
      {"file already as on the server", [&](const std::string& p) { WriteTextFile(W(p), v2); },
       [&](const std::string& p, uint64_t v1) { return server_.Put(p, v2, v1); }, false, 0, nullptr,
       true},
      {"file removed locally", [&](const std::string& p) { unlink(W(p).c_str()); },
       [&](const std::string& p, uint64_t v1) { return server_.Put(p, v2, v1); }, false, 0, nullptr,
       false},
      {"unchanged file, a directory on the server", [](const std::string&) {},
       [&](const std::string& p, uint64_t v1) {
         server_.Remove(p, v1);
         return server_.Mkdir(p);
       },
       true, 0, nullptr, false},
      {"edited file, a directory on the server",
       [&](const std::string& p) { WriteTextFile(W(p), "my edit"); },
       [&](const std::string& p, uint64_t v1) {
         server_.Remove(p, v1);
         return server_.Mkdir(p);
       },
       true, 1, "my edit", false},
      {"a file made where nothing was recorded",
       [&](const std::string& p) { WriteTextFile(W(p + "x"), "mine"); },
       [&](const std::string& p, uint64_t) { return server_.Put(p + "x", v2); }, false, 1, "mine",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own directory /cN, so names left by one case never count in another.
    const std::string dir = "/c" + std::to_string(n++);
    const std::string p = dir + "/f";
    const uint64_t v1 = server_.Put(p, "first version");
    ASSERT_EQ(Download(p, v1).rc, 0) << c.label;
    c.local(p);
    struct stat before;
    // Whether a file stood at p before the server change decides whether the inode comparison
    // below applies. The removal row has none.
    const bool had = stat(W(p).c_str(), &before) == 0;
    const uint64_t sid = c.server(p, v1);
    // The row "a file made where nothing was recorded" works on p + "x".
    const std::string target =
        std::string(c.label).find("nothing was recorded") != std::string::npos ? p + "x" : p;
    const Result r = Download(target, sid);
    ASSERT_EQ(r.rc, 0) << c.label << Log();
    EXPECT_EQ(IsDir(W(target)), c.is_dir) << c.label;
    if (!c.is_dir) {
      EXPECT_EQ(ReadTextFile(W(target)), v2) << c.label;
    }
    // For most rows the target's base is f, and the erase does nothing. For the unrecorded row the
    // first version still sits at f and is erased, leaving only the conflict copies of fx.
    std::vector<std::string> others = Others(dir, target.substr(dir.size() + 1));
    others.erase(std::remove(others.begin(), others.end(), "f"), others.end());
    ASSERT_EQ(static_cast<int>(others.size()), c.conflicts) << c.label;
    if (c.kept != nullptr) {
      // Conflict copies are named after the target's base plus an underscore, e.g. f_ for /c1/f.
      EXPECT_EQ(others[0].rfind(target.substr(dir.size() + 1) + "_", 0), 0u) << others[0];
      EXPECT_EQ(ReadTextFile(W(dir + "/" + others[0])), c.kept) << c.label;
    }
    struct stat after;
    // same_inode is true only for the row where the local file already matched the server, so that
    // file was kept in place rather than replaced.
    if (had && !c.is_dir && stat(W(target).c_str(), &after) == 0) {
      EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode) << c.label;
    }
    // The row records the new sync id and the right kind, file or directory, for whatever ended up
    // at the path.
    const ClientFileEventInfo row = Row(target);
    EXPECT_EQ(row.syncID, sid) << c.label;
    EXPECT_EQ(row.IsDir(), c.is_dir) << c.label;
  }
  // After all seven rows nothing remains in the working directory.
  EXPECT_TRUE(Working().empty());
}

// A directory gives way to a file only when nothing in it is unsynchronised,
// also when something is added after the basis check.
TEST_F(DownloadTest, ADirectoryGivesWayToAFileOnlyWhenAllInItIsSynchronised) {
  Start();
  struct Case {
    const char* label;
    const char* added_before;  // an unsynchronised file put in before the download
    const char* added_during;  // ... or right before the swap
    bool kept;
  };
  const Case cases[] = {
      {"all synchronised", nullptr, nullptr, false},
      {"an unsynchronised file", "mine", nullptr, true},
      {"a file added after the basis check", nullptr, "late", true},
  };
  // SetDownloadBeforePlaceHook is given a lambda that captures nothing, so the path it writes
  // reaches it through this static. An empty path makes the hook do nothing.
  static std::string late_path;
  int n = 0;
  for (const Case& c : cases) {
    const std::string d = "/t" + std::to_string(n++);
    const uint64_t dsid = server_.Mkdir(d);
    const uint64_t xsid = server_.Put(d + "/x", "synced");
    // The directory and the file in it are both downloaded, so each has a row and x counts as
    // synchronised.
    ASSERT_EQ(Download(d, dsid).rc, 0);
    ASSERT_EQ(Download(d + "/x", xsid).rc, 0);
    if (c.added_before != nullptr) {
      WriteTextFile(W(d + "/" + c.added_before), "unsynced");
    }
    server_.Remove(d + "/x", xsid);
    server_.Remove(d, UINT64_MAX);
    const uint64_t fsid = server_.Put(d, "a file now");
    late_path = c.added_during != nullptr ? W(d + "/" + c.added_during) : "";
    // The hook runs right before placement, after the basis check. Writing late_path there adds an
    // unsynchronised file the check could not see.
    SetDownloadBeforePlaceHook([](const std::wstring&) {
      if (!late_path.empty()) {
        WriteTextFile(late_path, "unsynced");
      }
    });
    const Result r = Download(d, fsid);
    SetDownloadBeforePlaceHook(nullptr);
    ASSERT_EQ(r.rc, 0) << c.label << Log();
    EXPECT_EQ(ReadTextFile(W(d)), "a file now") << c.label;
    std::vector<std::string> others;
    for (const std::string& name : Others("", "")) {
      // A kept directory sits at the top of the folder under the directory's name plus an
      // underscore, e.g. t1_ for /t1.
      if (name.rfind(d.substr(1) + "_", 0) == 0) {
        others.push_back(name);
      }
    }
    ASSERT_EQ(others.size(), c.kept ? 1u : 0u) << c.label;
    if (c.kept) {
      const std::string kept = W("/" + others[0]);
      EXPECT_EQ(ReadTextFile(kept + "/x"), "synced") << c.label;
      EXPECT_EQ(ReadTextFile(kept + "/" + (c.added_before ? c.added_before : c.added_during)),
                "unsynced")
          << c.label;
    }
    EXPECT_EQ(Row(d).syncID, fsid) << c.label;
    EXPECT_FALSE(Row(d).IsDir()) << c.label;
    ClientFileEventInfo below;
    // ERR_NOENT for d/x is expected in every case, including those where the directory was kept
    // under another name.
    EXPECT_EQ(FileEventDB::getEventInfo(FromUTF8(d + "/x"), below), ERR_NOENT)
        << c.label << ": the rows below went with the directory";
  }
  EXPECT_TRUE(Working().empty());
}

// A change made between the basis check and the swap is kept.
TEST_F(DownloadTest, AnEditAfterTheBasisCheckIsKeptUnderAConflictName) {
  Start();
  const uint64_t v1 = server_.Put("/f", "first version");
  ASSERT_EQ(Download("/f", v1).rc, 0);
  const uint64_t v2 = server_.Put("/f", "second version", v1);
  // Static for the same reason as in the test above: the hook lambda cannot capture.
  static std::string target;
  target = W("/f");
  SetDownloadBeforePlaceHook(
      [](const std::wstring&) { WriteTextFile(target, "edited at the last moment"); });
  const Result r = Download("/f", v2);
  SetDownloadBeforePlaceHook(nullptr);
  ASSERT_EQ(r.rc, 0) << Log();
  // The edit made inside the hook is not overwritten. The path gets v2, and the edit moves to the
  // single other name.
  EXPECT_EQ(ReadTextFile(W("/f")), "second version");
  const std::vector<std::string> others = Others("", "f");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(ReadTextFile(W("/" + others[0])), "edited at the last moment");
  EXPECT_EQ(Row("/f").syncID, v2);
  EXPECT_TRUE(Working().empty());
}

// The pair was settled for the server, and the download then changed
// nothing: the local change must not be lost.
TEST_F(DownloadTest, ALocalChangeBehindAServerEventThatChangedNothingIsQueuedAgain) {
  Start();
  const uint64_t v1 = server_.Put("/f", "first version");
  ASSERT_EQ(Download("/f", v1).rc, 0);
  ASSERT_TRUE(QueuedLocal().empty());
  struct Case {
    const char* label;
    const char* edit;  // nullptr: the file stays as synchronised
    uint64_t event_sid;
    int queued;
  };
  // Echo rows carry the recorded v1, and the other rows carry v1 + 100. In each pair only the
  // edited file queues one local EV_MODIFY, and the row keeps v1 throughout.
  const Case cases[] = {
      {"echo, unchanged", nullptr, v1, 0},
      {"echo, edited", "edit one", v1, 1},
      {"up to date, unchanged", nullptr, v1 + 100, 0},
      {"up to date, edited", "edit two!", v1 + 100, 1},
  };
  for (const Case& c : cases) {
    // As synchronised, then edited as the row says.
    WriteTextFile(W("/f"), "first version");
    const struct timeval synced[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(W("/f").c_str(), synced), 0);
    if (c.edit != nullptr) {
      WriteTextFile(W("/f"), c.edit);
    }
    const Result r = Download("/f", c.event_sid);
    EXPECT_EQ(r.rc, 0) << c.label;
    // QueuedLocal also drains the queue, so each case sees only what its own download queued.
    const std::vector<Event> queued = QueuedLocal();
    ASSERT_EQ(static_cast<int>(queued.size()), c.queued) << c.label << Log();
    if (c.queued > 0) {
      EXPECT_EQ(queued[0].m_type, Event::EV_MODIFY) << c.label;
      EXPECT_EQ(queued[0].m_path, L"/f") << c.label;
      EXPECT_TRUE(queued[0].isLocalEvent()) << c.label;
      EXPECT_EQ(ReadTextFile(W("/f")), c.edit) << c.label << ": the edit stays";
    }
    EXPECT_EQ(Row("/f").syncID, v1) << c.label;
  }
}

TEST_F(DownloadTest, APathThisSystemCannotStoreIsMarkedUnsupportedWithoutAnExchange) {
  Start();
  // A 256-byte name. The download reports success with NOTIFY_FILTERED and logs "Path too long
  // for", and the absence of "received" shows nothing was fetched.
  const std::string name(256, 'n');
  const Result r = Download("/" + name, 5);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.notify, NOTIFY_FILTERED);
  const std::string log = Log();
  EXPECT_NE(log.find("Path too long for"), std::string::npos);
  EXPECT_EQ(log.find("received"), std::string::npos);
}

TEST_F(DownloadTest, AMissingSignatureOfTheRecordedVersionIsNoObstacle) {
  Start();
  const uint64_t v1 = server_.Put("/f", RandomBytes(50000, 3));
  ASSERT_EQ(Download("/f", v1).rc, 0);
  // Deletes the v1 signature file, so the v2 download has no signature of the recorded version to
  // work from.
  ASSERT_EQ(unlink(ToUTF8(Row("/f").signaturePath).c_str()), 0);
  const std::string v2_content = RandomBytes(50000, 4);
  const uint64_t v2 = server_.Put("/f", v2_content, v1);
  ASSERT_EQ(Download("/f", v2).rc, 0) << Log();
  EXPECT_EQ(ReadTextFile(W("/f")), v2_content);
  EXPECT_TRUE(IsFileExist(Row("/f").signaturePath));
  // The missing signature is logged, and the download does not fail because of it.
  EXPECT_NE(Log().find("missing signature while downloading '/f'"), std::string::npos);
}

// A reader polling the path through a large download sees the old content
// or the new, never a missing or partial file.
TEST_F(DownloadTest, ALargeFileIsReplacedInOneStep) {
  Start();
  // 200 MiB of 'o' becomes 201 MiB once 1 MiB of 'n' is appended, so the size, first byte and last
  // byte tell old from new.
  const size_t old_size = size_t{200} << 20;
  const size_t new_size = old_size + (size_t{1} << 20);
  std::string content(old_size, 'o');
  const uint64_t v1 = server_.Put("/large", content);
  ASSERT_EQ(Download("/large", v1).rc, 0);
  content.append(new_size - old_size, 'n');
  const uint64_t v2 = server_.Put("/large", content, v1);
  // Releases the test's own copy of about 201 MiB before the download runs.
  content.clear();
  content.shrink_to_fit();

  const std::string target = W("/large");
  std::atomic<bool> stop{false};
  std::atomic<int> seen_old{0}, seen_new{0}, seen_other{0};
  std::thread reader([&] {
    // Bounded by the download, and by a minute in any case.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < end) {
      const int fd = open(target.c_str(), O_RDONLY);
      struct stat st;
      char first = 0;
      char last = 0;
      // Short-circuits on the first failure. A failed open, an empty file or a short read all
      // count as neither version.
      const bool read_ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 &&
                           pread(fd, &first, 1, 0) == 1 && pread(fd, &last, 1, st.st_size - 1) == 1;
      if (fd >= 0) {
        close(fd);
      }
      if (read_ok && static_cast<size_t>(st.st_size) == old_size && first == 'o' && last == 'o') {
        ++seen_old;
      } else if (read_ok && static_cast<size_t>(st.st_size) == new_size && first == 'o' &&
                 last == 'n') {
        ++seen_new;
      } else {
        ++seen_other;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const Result r = Download("/large", v2);
  // A short wait after the download gives the reader a chance to see the new content before it
  // stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  reader.join();
  ASSERT_EQ(r.rc, 0) << Log();
  // Any look that was neither the whole old file nor the whole new one fails the test. Seeing both
  // shows the reader ran across the swap.
  EXPECT_EQ(seen_other, 0);
  EXPECT_GT(seen_old, 0);
  EXPECT_GT(seen_new, 0);
  EXPECT_EQ(Row("/large").syncID, v2);
  EXPECT_TRUE(Working().empty());
}

}  // namespace
