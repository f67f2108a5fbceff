#include "client/detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "client/task.h"
#include "client/task_manager.h"
#include "client/task_services.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/platform/file_ops_test_util.h"

namespace {

using std::chrono::milliseconds;

// One worker that never runs: the test pulls the queued events through it.
class IdleWorkers : public TaskFactory {
 public:
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    return new Task(owner, ctx);
  }
};

std::string Str(const Event& e) {
  std::string s = ToUTF8(EventTypeText(e.m_type)) + " " + ToUTF8(e.m_path);
  s += e.isDir() ? " dir" : "";
  s += e.isExpand() ? " expand" : "";
  s += e.isRescan() ? " rescan" : "";
  s += e.isMerge() ? " merge" : "";
  return s;
}

// A task manager without running tasks and a detector on "w" below a test
// folder ("out" beside it is outside the watched tree), with the file event
// database open in the test folder.
class DetectorHarness {
 public:
  DetectorHarness() {
    RunOps(m_dir.path(), "mkdir w;mkdir out");
    m_db_ok = FileEventDB::initialize(FromUTF8(m_dir.Sub("event-db.sqlite"))) == 0;
  }
  ~DetectorHarness() {
    m_det.reset();
    m_tm.reset();
    FileEventDB::destroy();
  }

  bool db_ok() const { return m_db_ok; }
  const std::string& base() const { return m_dir.path(); }
  Detector& det() { return *m_det; }

  // Records a synchronised path ("/d") in the database.
  bool AddRow(const std::wstring& path, bool is_dir) {
    ClientFileEventInfo row;
    row.fileType = is_dir ? SFT_DIR : SFT_FILE;
    row.isExist = FS_EXIST;
    row.syncID = 1;
    row.path = path;
    row.baseName = path.substr(path.rfind(L'/') + 1);
    row.updateClient = L"test";
    return FileEventDB::setEventInfo(row) == 0;
  }

  // The detector watching, its thread not started.
  int Prepare() {
    TaskManagerServices services;
    services.tasks = &m_factory;
    services.watched_folder = FromUTF8(m_dir.Sub("w"));
    m_tm = std::make_unique<TaskManager>(1, 4, services);
    m_det = std::make_unique<Detector>(m_tm.get());
    return m_det->SetWatch(FromUTF8(m_dir.Sub("w")));
  }

  int Start() {
    int rc = Prepare();
    if (rc == 0) {
      rc = m_det->Run();
    }
    return rc;
  }

  // Feeds one batch of records straight to the detector, as its thread
  // would hand it over, without a kernel and without waiting.
  void Feed(const std::vector<DirWatcher::Record>& batch) {
    m_det->SetState(Task::RUN);
    m_det->HandleBatch(batch);
  }

  // Waits (10 s at most) until `n` events are queued, local and expand.
  void WaitQueued(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      TaskManager::Snapshot s = m_tm->GetSnapshot();
      if (static_cast<size_t>(s.local_queued + s.expand_queued) >= n) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Stops the detector and takes every queued event out, in queue order.
  void Drain(std::vector<std::string>* local, std::vector<std::string>* expand) {
    m_det->Stop();
    Event l;
    Event s;
    for (int i = 0; i < 10000 && m_tm->PullEvent(&l, &s, m_tm->GetWorker(0)) > 0; ++i) {
      local->push_back(Str(l));
      m_tm->DoneEvent(l);
    }
    Event e;
    for (int i = 0; i < 10000 && m_tm->GetExpandEvent(&e) == 1; ++i) {
      expand->push_back(Str(e));
    }
  }

 private:
  TestDir m_dir;
  bool m_db_ok = false;
  IdleWorkers m_factory;
  std::unique_ptr<TaskManager> m_tm;
  std::unique_ptr<Detector> m_det;
};

// Sends the log to a file with the given thresholds while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& thresholds) {
    m_ok = WriteTextFile(m_dir.Sub("debug"), thresholds) &&
           Logger::Initialize(Logger::FILE_LOGGER, FromUTF8(m_dir.Sub("log")),
                              FromUTF8(m_dir.Sub("debug")), 20) == 0;
  }
  ~LogCapture() {
    // Thresholds stay until overwritten: put back the default for the rest.
    WriteTextFile(m_dir.Sub("debug"), "client_task_mgr_debug = 4\ndetector_debug = 4\n");
    Logger::Initialize(Logger::STDOUT_LOGGER, L"", FromUTF8(m_dir.Sub("debug")), 20);
  }
  bool ok() const { return m_ok; }
  std::string Text() const { return ReadTextFile(m_dir.Sub("log")); }

 private:
  TestDir m_dir;
  bool m_ok = false;
};

struct Step {
  const char* ops;  // below the test folder; the watched folder is "w"
  size_t queued;    // events queued once this step has been seen
};

struct Case {
  const char* label;
  const char* setup;                  // before the watch starts
  std::vector<std::wstring> db_rows;  // synchronised paths; "d:/x" for a directory
  std::vector<Step> steps;
  std::vector<std::string> local;   // the local queue afterwards
  std::vector<std::string> expand;  // the expander's queue afterwards
  const char* must_exist;           // below the test folder, or null
};

#define WD ".VelmoraWorkingDirectory"

TEST(DetectorTest, FileOperationsReachTheTaskManager) {
  const Case cases[] = {
      {"directory created, then files in it",
       "",
       {},
       {{"mkdir w/d", 1}, {"write w/d/a 1;write w/d/b 2", 3}},
       {"EV_MODIFY /d/a", "EV_MODIFY /d/b"},
       {"EV_ADD /d dir expand"},
       nullptr},
      {"file renamed",
       "mkdir w/a;write w/a/x 1",
       {L"/a/x"},
       {{"mv w/a/x w/a/y", 2}},
       {"EV_REMOVE /a/x", "EV_ADD /a/y"},
       {},
       nullptr},
      {"directory renamed",
       "mkdir w/d;write w/d/f 1",
       {L"d:/d", L"/d/f"},
       {{"mv w/d w/e", 2}},
       {"EV_REMOVE /d dir"},
       {"EV_ADD /e dir expand"},
       nullptr},
      {"directory renamed, then a file in it edited",
       "mkdir w/d;write w/d/f 1",
       {L"d:/d", L"/d/f"},
       {{"mv w/d w/e", 2}, {"write w/e/f 2", 3}},
       {"EV_REMOVE /d dir", "EV_MODIFY /e/f"},
       {"EV_ADD /e dir expand"},
       nullptr},
      {"moved in from outside",
       "mkdir out/t;write out/t/f 1;write out/g 1",
       {},
       {{"mv out/t w/t;mv out/g w/g", 2}},
       {"EV_ADD /g"},
       {"EV_ADD /t dir expand"},
       nullptr},
      {"moved out: a removal",
       "write w/f 1;mkdir w/d",
       {L"/f", L"d:/d"},
       {{"mv w/f out/f;mv w/d out/d", 2}},
       {"EV_REMOVE /f", "EV_REMOVE /d dir"},
       {},
       nullptr},
      {"never synchronised, deleted: still removed",
       "write w/f 1;mkdir w/d",
       {},
       {{"rm w/f;rmdir w/d", 2}},
       {"EV_REMOVE /f", "EV_REMOVE /d dir"},
       {},
       nullptr},
      {"working directory deleted: recreated, nothing pushed",
       "",
       {},
       {{"rmdir w/" WD ";write w/g 1", 1}},
       {"EV_MODIFY /g"},
       {},
       "w/" WD},
      {"working directory renamed away: recreated; the new name is a directory that arrived",
       "",
       {},
       {{"mv w/" WD " w/old", 1}},
       {},
       {"EV_ADD /old dir expand"},
       "w/" WD},
      {"directory renamed from a name that is not UTF-8: expanded like one moved in",
       "mkdir w/\xfc;write w/\xfc/f 1",
       {},
       {{"mv w/\xfc w/e", 1}},
       {},
       {"EV_ADD /e dir expand"},
       nullptr},
      {"a case variant of the working directory is an ordinary folder",
       "mkdir w/.velmoraworkingdirectory",
       {},
       {{"write w/.velmoraworkingdirectory/f 1", 1}},
       {"EV_MODIFY /.velmoraworkingdirectory/f"},
       {},
       nullptr},
      {"changes in the working directory ignored, a move into it too",
       "mkdir w/" WD ";mkdir w/d;mkdir w/" WD "/s",
       {L"d:/d"},
       {{"write w/" WD "/t 1;write w/" WD "/s/u 1;mv w/d w/" WD "/x;write w/g 1", 1}},
       {"EV_MODIFY /g"},
       {},
       nullptr},
      {"names that only begin like the working directory are synchronised",
       "mkdir w/" WD "X",
       {},
       {{"write w/" WD "X/f 1;write w/" WD "\\f 1", 2}},
       {"EV_MODIFY /" WD "X/f", "EV_MODIFY /" WD "\\f"},
       {},
       nullptr},
      {"names that are not UTF-8 are skipped; renamed to one is a removal",
       "write w/v 1;write w/\xff 1",
       {},
       {{"write w/\xfe 1;mv w/v w/\xfd;mv w/\xff w/u;write w/g 1", 3}},
       {"EV_REMOVE /v", "EV_ADD /u", "EV_MODIFY /g"},
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DetectorHarness h;
    ASSERT_TRUE(h.db_ok());
    RunOps(h.base(), c.setup);
    for (const std::wstring& row : c.db_rows) {
      const bool is_dir = row.compare(0, 2, L"d:") == 0;
      ASSERT_TRUE(h.AddRow(is_dir ? row.substr(2) : row, is_dir));
    }
    ASSERT_EQ(h.Start(), 0);
    for (const Step& s : c.steps) {
      RunOps(h.base(), s.ops);
      h.WaitQueued(s.queued);
    }
    // Every event the steps cause is pushed before the single one of this
    // last directory, so once that is in, nothing more is on its way (an
    // undecided move out holds back what follows it).
    RunOps(h.base(), "mkdir w/zz-end");
    std::vector<std::string> want_expand = c.expand;
    want_expand.push_back("EV_ADD /zz-end dir expand");
    h.WaitQueued(c.local.size() + want_expand.size());
    std::vector<std::string> local;
    std::vector<std::string> expand;
    h.Drain(&local, &expand);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(expand, want_expand);
    for (const auto& e : local) {
      EXPECT_EQ(e.find(" /"), e.find(' ')) << e << ": every path begins with /";
    }
    if (c.must_exist != nullptr) {
      struct stat st;
      EXPECT_EQ(stat((h.base() + "/" + c.must_exist).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

// Records as the watch delivers them, without a kernel: the pairing of
// rename halves, the working directory and the flags of what arrives.
TEST(DetectorTest, RecordsBecomeEvents) {
  struct Rec {
    int action;
    bool is_dir;
    const char* name;
  };
  struct RecordCase {
    const char* label;
    const char* disk;                   // below the test folder, made first
    std::vector<std::wstring> db_rows;  // "d:/x" for a directory
    std::vector<Rec> records;           // one batch; empty: changes were lost
    std::vector<std::string> local;
    std::vector<std::string> expand;
  };
  const int kOld = DirWatcher::WATCH_RENAMED_OLD;
  const int kNew = DirWatcher::WATCH_RENAMED_NEW;
  const RecordCase cases[] = {
      {"a completed rename: a removal and a creation, a directory expanded",
       "mkdir w/e;write w/g 1",
       {L"d:/d", L"/f"},
       {{kOld, true, "d"}, {kNew, true, "e"}, {kOld, false, "f"}, {kNew, false, "g"}},
       {"EV_REMOVE /d dir", "EV_REMOVE /f", "EV_ADD /g"},
       {"EV_ADD /e dir expand"}},
      {"old half not UTF-8: the new half of a directory is expanded, of a file created",
       "mkdir w/e;write w/g 1",
       {},
       {{kOld, true, "\xfc"}, {kNew, true, "e"}, {kOld, false, "\xfd"}, {kNew, false, "g"}},
       {"EV_ADD /g"},
       {"EV_ADD /e dir expand"}},
      {"old half the working directory: the new half is expanded",
       "mkdir w/old",
       {},
       {{kOld, true, WD}, {kNew, true, "old"}},
       {},
       {"EV_ADD /old dir expand"}},
      {"the working directory and what is below it give nothing",
       "mkdir w/" WD "/s",
       {},
       {{DirWatcher::WATCH_MODIFIED, false, WD "/t"},
        {DirWatcher::WATCH_ADDED, true, WD "/s"},
        {DirWatcher::WATCH_ADDED, true, WD}},
       {},
       {}},
      {"case variants of the working directory are ordinary paths",
       "mkdir w/.velmoraworkingdirectory;write w/.velmoraworkingdirectory/f 1;"
       "mkdir w/.VelmoraWorkingdirectory",
       {L"d:/.VELMORAWORKINGDIRECTORY"},
       {{DirWatcher::WATCH_MODIFIED, false, ".velmoraworkingdirectory/f"},
        {DirWatcher::WATCH_REMOVED, true, ".VELMORAWORKINGDIRECTORY"},
        {DirWatcher::WATCH_ADDED, true, ".VelmoraWorkingdirectory"}},
       {"EV_MODIFY /.velmoraworkingdirectory/f", "EV_REMOVE /.VELMORAWORKINGDIRECTORY dir"},
       {"EV_ADD /.VelmoraWorkingdirectory dir expand"}},
      {"lost changes: one rescan", "", {}, {}, {}, {"EV_ADD / dir expand rescan"}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    DetectorHarness h;
    ASSERT_TRUE(h.db_ok());
    ASSERT_EQ(h.Prepare(), 0);
    RunOps(h.base(), c.disk);
    for (const std::wstring& row : c.db_rows) {
      const bool is_dir = row.compare(0, 2, L"d:") == 0;
      ASSERT_TRUE(h.AddRow(is_dir ? row.substr(2) : row, is_dir));
    }
    std::vector<DirWatcher::Record> batch;
    for (const Rec& r : c.records) {
      DirWatcher::Record rec;
      rec.action = r.action;
      rec.is_dir = r.is_dir;
      rec.name = r.name;
      batch.push_back(rec);
    }
    h.Feed(batch);
    std::vector<std::string> local;
    std::vector<std::string> expand;
    h.Drain(&local, &expand);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(expand, c.expand);
  }
}

// By the time a rename is translated its new name may be gone already
// (renamed on, or deleted). The old path left the folder all the same: its
// removal must reach the server, or the old name lives on there.
TEST(DetectorTest, RenameWhoseNewNameIsGoneStillRemovesTheOldPath) {
  struct RenameCase {
    const char* label;
    std::vector<std::wstring> db_rows;  // "d:/x" for a directory
    bool is_dir;
    const char* expected;  // the translated rename
  };
  const RenameCase cases[] = {
      {"synchronised file", {L"/a"}, false, "EV_RENAME /a -> b"},
      {"synchronised directory", {L"d:/a"}, true, "EV_RENAME /a -> b dir"},
      {"never synchronised, maybe on its way up", {}, false, "EV_RENAME /a -> b"},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.label);
    DetectorHarness h;
    ASSERT_TRUE(h.db_ok());
    for (const std::wstring& row : c.db_rows) {
      const bool is_dir = row.compare(0, 2, L"d:") == 0;
      ASSERT_TRUE(h.AddRow(is_dir ? row.substr(2) : row, is_dir));
    }
    ASSERT_EQ(h.Prepare(), 0);
    DirWatcher::Record old_half;
    old_half.action = DirWatcher::WATCH_RENAMED_OLD;
    old_half.is_dir = c.is_dir;
    old_half.name = "a";
    DirWatcher::Record new_half = old_half;
    new_half.action = DirWatcher::WATCH_RENAMED_NEW;
    new_half.name = "b";
    Event first;
    ASSERT_EQ(h.det().Translate(first, old_half), 0);
    Event second;
    ASSERT_EQ(h.det().Translate(second, new_half), 0);
    EXPECT_EQ(ToUTF8(EventTypeText(second.m_type)) + " /" + ToUTF8(second.m_path) + " -> " +
                  ToUTF8(second.m_opt) + (second.isDir() ? " dir" : ""),
              c.expected);
  }
}

TEST(DetectorTest, LostChangesGiveOneRescan) {
  DetectorHarness h;
  ASSERT_TRUE(h.db_ok());
  ASSERT_EQ(h.Start(), 0);
  RunOps(h.base(), "mkdir w/d");
  h.WaitQueued(1);
  h.det().InjectOverflowForTest();
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<std::string> local;
  std::vector<std::string> expand;
  h.Drain(&local, &expand);
  EXPECT_EQ(local, std::vector<std::string>());
  // The rescan covers the earlier directory event, which it replaces.
  EXPECT_EQ(expand, std::vector<std::string>({"EV_ADD / dir expand rescan"}));
}

TEST(DetectorTest, MissingFolderIsRefusedAndStopIsPrompt) {
  TestDir td;
  IdleWorkers factory;
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(1, 4, services);
  Detector missing(&tm);
  EXPECT_EQ(missing.SetWatch(FromUTF8(td.Sub("none"))), -1);

  Detector det(&tm);
  ASSERT_EQ(det.SetWatch(td.wpath()), 0);
  struct stat st;
  EXPECT_EQ(stat(td.Sub(WD).c_str(), &st), 0);
  ASSERT_EQ(det.Run(), 0);
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(det.Stop(), 0);
  // A blocked read is woken at once; a second is the promise.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(det.GetState(), Task::STOP);
}

// A file written without pause gives a few modifications, not one per
// write. The task manager logs every push, also one that replaces a queued
// event, so the log counts what the detector pushed.
TEST(DetectorTest, ContinuousWritesGiveAFewModifyEvents) {
  LogCapture logs("client_task_mgr_debug = 7\n");
  ASSERT_TRUE(logs.ok());
  {
    DetectorHarness h;
    ASSERT_TRUE(h.db_ok());
    ASSERT_EQ(h.Start(), 0);
    int fd = open((h.base() + "/w/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int writes = TrickleWrites(fd, 3);
    close(fd);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GT(writes, 100);
  }
  const std::string log = logs.Text();
  const std::string line =
      "push local event: Event<EV_MODIFY>: [0] /f (local,file) size = 0, hash = \n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 2u) << log;
  EXPECT_LE(count, 8u) << log;
}

TEST(DetectorTest, RefusedWatchesAreLoggedWithTheLimitAndCounts) {
  LogCapture logs("");
  ASSERT_TRUE(logs.ok());
  TestDir td;
  RunOps(td.path(), "mkdir a;mkdir a/b;mkdir c");
  IdleWorkers factory;
  TaskManagerServices services;
  services.tasks = &factory;
  TaskManager tm(1, 4, services);
  Detector det(&tm);
  det.LimitWatchesForTest(2);
  ASSERT_EQ(det.SetWatch(td.wpath()), 0);
  // The root, a, a/b and c; the working directory is made after the watch.
  EXPECT_NE(logs.Text().find("the limit fs.inotify.max_user_watches is reached: 2 directories "
                             "are watched, 2 are not"),
            std::string::npos)
      << logs.Text();
}

}  // namespace
