#include "client/expander.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "client/file_list.h"
#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "client/watched_folder.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const uint32_t kTime = 1700000000;

class ExpanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(FileEventDB::initialize(dir_.wpath() + L"/event-db.sqlite"), 0);
    FSInit(FromUTF8(folder_));
    services_.tasks = &factory_;
    services_.notifier = &notifier_;
    tm_ = std::make_unique<TaskManager>(1, 40, services_);
    env_.folder = FromUTF8(folder_);
    env_.guard = &guard_;
    MakeExpander();
  }
  void TearDown() override {
    FSSetFault(FS_CALL_ANY, 0, 0);
    ex_.reset();
    tm_.reset();
    FileEventDB::destroy();
  }
  void MakeExpander() {
    ex_.reset();
    ex_ = std::make_unique<Expander>(tm_.get(), env_);
  }

  // A file on disk (parents made) with the given content and mtime.
  void Disk(const std::string& rel, const std::string& content = "x", uint32_t mtime = kTime) {
    const std::string full = folder_ + rel;
    for (size_t at = full.find('/', folder_.size() + 1); at != std::string::npos;
         at = full.find('/', at + 1)) {
      mkdir(full.substr(0, at).c_str(), 0700);
    }
    ASSERT_TRUE(WriteTextFile(full, content)) << full;
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimes(full.c_str(), tv), 0);
  }
  void DiskDir(const std::string& rel) { ASSERT_EQ(mkdir((folder_ + rel).c_str(), 0700), 0); }
  // The row of a synchronised path.
  static void Record(const std::string& rel, bool dir, uint64_t size = 1, uint32_t mtime = kTime) {
    ClientFileEventInfo row;
    row.fileType = dir ? SFT_DIR : SFT_FILE;
    row.isExist = FS_EXIST;
    row.fileModTime = mtime;
    row.syncID = 7;
    row.fileSize = dir ? 0 : size;
    row.path = FromUTF8(rel);
    ASSERT_EQ(FileEventDB::setEventInfo(row), 0) << rel;
  }
  // On disk and recorded, as after a synchronisation.
  void Synced(const std::string& rel) {
    Disk(rel);
    Record(rel, false);
  }

  static Event Rescan(bool merge, const std::wstring& path = L"/") {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
    if (merge) {
      e.setMerge();
    }
    return e;
  }

  // Every queued event as "L EV_MODIFY /p f" (local) or "S EV_MODIFY /p d
  // all-ones" (server), sorted; the queues are left empty.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    Event l;
    Event s;
    while (tm_->PullEvent(&l, &s, tm_->GetWorker(0)) > 0) {
      for (const Event* e : {&l, &s}) {
        if (!e->isValid()) {
          continue;
        }
        std::string line = std::string(e->isServerEvent() ? "S " : "L ") +
                           ToUTF8(EventTypeText(e->m_type)) + " " + ToUTF8(e->m_path) +
                           (e->isDir() ? " d" : " f");
        if (e->isServerEvent()) {
          line += e->m_syncID == UINT64_MAX ? " all-ones" : " " + std::to_string(e->m_syncID);
        }
        out.push_back(line);
        tm_->DoneEvent(*e);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TestDir dir_;
  std::string folder_ = dir_.Sub("w");
  FakeTaskFactory factory_;
  FakeNotifier notifier_;
  TaskManagerServices services_;
  std::unique_ptr<TaskManager> tm_;
  WatchedFolder guard_{FromUTF8(dir_.Sub("w"))};
  ExpanderEnv env_;
  std::unique_ptr<Expander> ex_;
};

// The folder and the database as they are on disk, through to the events
// of the task manager's queues.
TEST_F(ExpanderTest, RescanPushesTheDifferencesAsEvents) {
  Synced("/same");
  Synced("/edited");
  Synced("/gone");
  Synced("/d/kept");
  Synced("/d/gone");
  Disk("/new");
  Disk("/edited", "longer");
  ASSERT_EQ(unlink((folder_ + "/gone").c_str()), 0);
  ASSERT_EQ(unlink((folder_ + "/d/gone").c_str()), 0);
  // The working directory at the top never enters the comparison.
  Disk("/.VelmoraWorkingDirectory/scratch");

  ex_->ExpandEvent(Rescan(false));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"L EV_MODIFY /edited f", "L EV_MODIFY /new f",
                                               "L EV_REMOVE /d/gone f", "L EV_REMOVE /gone f"}));

  // The same with the server: missing entries are downloaded again.
  ex_->ExpandEvent(Rescan(true));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"L EV_MODIFY /edited f", "L EV_MODIFY /new f",
                                               "S EV_MODIFY /d/gone f all-ones",
                                               "S EV_MODIFY /gone f all-ones"}));
}

TEST_F(ExpanderTest, RescanOfADirectoryComparesOnlyThere) {
  Synced("/top");
  ASSERT_EQ(unlink((folder_ + "/top").c_str()), 0);
  Record("/a", true);
  Record("/a/b", true);
  Synced("/a/b/kept");
  Synced("/a/b/gone");
  ASSERT_EQ(unlink((folder_ + "/a/b/gone").c_str()), 0);
  Disk("/a/b/c/new");
  ex_->ExpandEvent(Rescan(false, L"/a/b"));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"L EV_MODIFY /a/b/c d", "L EV_MODIFY /a/b/c/new f",
                                               "L EV_REMOVE /a/b/gone f"}));

  // A recorded directory gone from disk, rescanned by itself.
  ASSERT_EQ(system(("rm -rf '" + folder_ + "/a/b'").c_str()), 0);
  ex_->ExpandEvent(Rescan(false, L"/a/b"));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"L EV_REMOVE /a/b d", "L EV_REMOVE /a/b/gone f",
                                               "L EV_REMOVE /a/b/kept f"}));
}

// What could not be listed is not missing: a directory that fails to read,
// one holding a name that is not UTF-8, a buffer that cannot hold a name.
TEST_F(ExpanderTest, WhatWasNotSeenIsNotRemoved) {
  DiskDir("/s");
  Record("/s", true);
  Record("/s/a", false);
  Record("/s/b", false);
  // The top holds ".", ".." and "s": four reads, the fifth is the first of
  // /s.
  FSSetFault(FS_CALL_READDIR, 5, EACCES);
  ex_->ExpandEvent(Rescan(false));
  EXPECT_EQ(FSFaultHits(), 1);
  EXPECT_EQ(Drain(), std::vector<std::string>{});

  Synced("/s/seen");
  const std::string odd = folder_ + "/s/caf\xE9";  // Latin-1, not UTF-8
  const int fd = open(odd.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ex_->ExpandEvent(Rescan(false));
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  ASSERT_EQ(unlink(odd.c_str()), 0);
  ex_->ExpandEvent(Rescan(false));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"L EV_REMOVE /s/a f", "L EV_REMOVE /s/b f"}));

  // A string buffer that runs out: the directory whose names it cannot
  // hold is not listed whole, and nothing recorded there goes.
  StringBuffer buf(64, 64);
  FileList local(buf);
  const int s = local.AddDirectory(L"/s", 0);
  Disk("/s/" + std::string(80, 'n'));
  EXPECT_EQ(ex_->BuildLocalFileList(FromUTF8(folder_ + "/s"), s, local), 0);
  EXPECT_FALSE(local.node(s)->listed);
}

TEST_F(ExpanderTest, TypeChangesUploadTheNewKindOnly) {
  Synced("/was-file");
  Record("/was-dir", true);
  Synced("/was-dir/inner");
  ASSERT_EQ(unlink((folder_ + "/was-file").c_str()), 0);
  Disk("/was-file/child");
  ASSERT_EQ(system(("rm -rf '" + folder_ + "/was-dir'").c_str()), 0);
  Disk("/was-dir", "now a file");
  for (bool merge : {false, true}) {
    ex_->ExpandEvent(Rescan(merge));
    EXPECT_EQ(Drain(),
              (std::vector<std::string>{"L EV_MODIFY /was-dir f", "L EV_MODIFY /was-file d",
                                        "L EV_MODIFY /was-file/child f"}))
        << merge;
  }
}

TEST_F(ExpanderTest, ExpandingADirectoryPushesACreateForEachEntry) {
  Disk("/d/one", "1", kTime + 1);
  Disk("/d/two", "2", kTime + 2);
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = L"/d";
  e.m_mode = Event::F_DIR | Event::F_EXPAND;
  ex_->ExpandEvent(e);
  std::vector<Event> got;
  Event l;
  Event s;
  while (tm_->PullEvent(&l, &s, tm_->GetWorker(0)) > 0) {
    got.push_back(l);
    tm_->DoneEvent(l);
  }
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.end(),
            [](const Event& a, const Event& b) { return a.m_path < b.m_path; });
  EXPECT_EQ(got[0].m_path, L"/d");
  EXPECT_TRUE(got[0].isDir());
  EXPECT_FALSE(got[0].isExpand());
  EXPECT_EQ(got[1].m_path, L"/d/one");
  EXPECT_EQ(got[1].m_time, static_cast<time_t>(kTime + 1));
  EXPECT_EQ(got[2].m_path, L"/d/two");
  EXPECT_EQ(got[2].m_time, static_cast<time_t>(kTime + 2));
  for (const Event& g : got) {
    EXPECT_EQ(g.m_type, Event::EV_CREATE);
  }
}

// A directory moved in where a synchronised one was, before the old one's
// removal was carried out: the creates replace that removal in the queue,
// so the old entries recorded below it must be removed by the expansion, or
// they would stay on the server (and recorded here) for good.
TEST_F(ExpanderTest, ExpandingOverARecordedDirectoryRemovesWhatIsGone) {
  Record("/d", true);
  Record("/d/old", false);
  Record("/d/sub", true);
  Record("/d/sub/deep", false);
  // However many went with it: the user's own removal is not held.
  for (int i = 0; i < 60; ++i) {
    Record("/d/sub/many" + std::to_string(i), false);
  }
  Synced("/d/kept");
  Disk("/d/new", "n", kTime + 3);
  Synced("/other");
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = L"/d";
  e.m_mode = Event::F_DIR | Event::F_EXPAND;
  ex_->ExpandEvent(e);
  std::vector<std::string> want = {"L EV_ADD /d d",        "L EV_ADD /d/kept f",
                                   "L EV_MODIFY /d/new f", "L EV_REMOVE /d/old f",
                                   "L EV_REMOVE /d/sub d", "L EV_REMOVE /d/sub/deep f"};
  for (int i = 0; i < 60; ++i) {
    want.push_back("L EV_REMOVE /d/sub/many" + std::to_string(i) + " f");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Drain(), want);
  EXPECT_EQ(tm_->HeldRemovalCount(), 0);
}

// More removals than the configured share of what is recorded (and at
// least 50) are held for the user; fewer are pushed. Only a rescan of the
// whole folder holds: a directory's rescan is queued when the server
// refused the removal of a directory the user removed, and carries that
// removal out.
TEST_F(ExpanderTest, MassRemovalsWaitForTheUser) {
  const struct {
    int files;
    int deleted;
    int percent;
    bool held;
    const wchar_t* scope;
  } rows[] = {
      {100, 80, 50, true, L"/"},   {100, 40, 50, false, L"/"}, {60, 49, 50, false, L"/"},
      {100, 80, 0, false, L"/"},   {100, 80, 90, false, L"/"}, {100, 60, 50, true, L"/"},
      {100, 80, 50, false, L"/m"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.deleted) + " of " + std::to_string(r.files) + " at " +
                 std::to_string(r.percent) + "% in " + ToUTF8(r.scope));
    ASSERT_EQ(system(("rm -rf '" + folder_ + "'/*").c_str()), 0);
    ASSERT_EQ(FileEventDB::rmEventInfo(L"/m"), 0);
    Record("/m", true);
    DiskDir("/m");
    for (int i = 0; i < r.files; ++i) {
      Synced("/m/f" + std::to_string(i));
    }
    for (int i = 0; i < r.deleted; ++i) {
      ASSERT_EQ(unlink((folder_ + "/m/f" + std::to_string(i)).c_str()), 0);
    }
    env_.max_delete_percent = r.percent;
    MakeExpander();
    tm_->ResetLastError();
    ex_->ExpandEvent(Rescan(false, r.scope));
    const std::vector<std::string> pushed = Drain();
    EXPECT_EQ(pushed.size(), r.held ? 0u : static_cast<size_t>(r.deleted));
    EXPECT_EQ(tm_->HeldRemovalCount(), r.held ? r.deleted : 0);
    EXPECT_EQ(tm_->GetLastError(), r.held ? ERR_CONFLICT : 0);
    EXPECT_EQ(tm_->ReleaseHeldRemovals(), r.held ? r.deleted : 0);
    EXPECT_EQ(Drain().size(), r.held ? static_cast<size_t>(r.deleted) : 0u);
  }
}

TEST_F(ExpanderTest, AMissingOrReplacedFolderIsNotEmpty) {
  Synced("/a");
  Synced("/b");
  ASSERT_EQ(guard_.Probe(), WatchedFolder::FOLDER_OK);
  const std::string away = dir_.Sub("away");
  ASSERT_EQ(rename(folder_.c_str(), away.c_str()), 0);
  for (const char* how : {"missing", "replaced"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "replaced") {
      ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);  // empty, and another folder
    }
    for (bool merge : {false, true}) {
      ex_->ExpandEvent(Rescan(merge));
      EXPECT_EQ(Drain(), std::vector<std::string>{});
    }
    EXPECT_TRUE(tm_->SyncHeld());
    EXPECT_EQ(tm_->GetLastError(), ERR_DODORUZAVE_MISS);
  }
  // Reported once while it stays away.
  const std::vector<int> codes = notifier_.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ERR_DODORUZAVE_MISS), 1);
  ASSERT_EQ(rmdir(folder_.c_str()), 0);
  ASSERT_EQ(rename(away.c_str(), folder_.c_str()), 0);
  EXPECT_EQ(guard_.Returns(), 0);
  EXPECT_TRUE(ex_->CheckFolder());
  EXPECT_FALSE(tm_->SyncHeld());
  EXPECT_EQ(guard_.Returns(), 1);
  EXPECT_EQ(tm_->GetLastError(), 0);
  ex_->ExpandEvent(Rescan(false));
  EXPECT_EQ(Drain(), std::vector<std::string>{});
}

// A stop in the middle of a long walk ends it within a second, and a
// rescan cut short pushes nothing.
TEST_F(ExpanderTest, AStopDuringAWalkEndsItAndPushesNothing) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 100; ++f) {
      Disk("/d" + std::to_string(d) + "/f" + std::to_string(f));
    }
  }
  const std::wstring log = dir_.wpath() + L"/expander.log";
  WriteTextFile(dir_.Sub("expander.debug"), "expander_debug = 7\nflist_debug = 7\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log, dir_.wpath() + L"/expander.debug", 5), 0);
  std::thread walk([&] { ex_->ExpandEvent(Rescan(false)); });
  // Under way: the walk has entered a subdirectory.
  bool under_way = false;
  for (int i = 0; i < 20000 && !under_way; ++i) {
    under_way = ReadTextFile(ToUTF8(log)).find("add file 'f1'") != std::string::npos;
    if (!under_way) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(under_way);
  const auto t0 = std::chrono::steady_clock::now();
  ex_->abort_flag.store(1);
  walk.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  Logger::Destroy();
  Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  EXPECT_NE(ReadTextFile(ToUTF8(log)).find("user stopped"), std::string::npos);

  // Each walk looks between entries: stopped, the walk of the folder adds
  // nothing more, and a rescan stops in its first step, the database read.
  StringBuffer buf;
  FileList local(buf);
  EXPECT_EQ(ex_->BuildLocalFileList(FromUTF8(folder_), 0, local), ERR_INT);
  EXPECT_EQ(local.EntryCount(), 0u);
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log, dir_.wpath() + L"/expander.debug", 5), 0);
  ex_->ExpandEvent(Rescan(false));
  Logger::Destroy();
  Logger::Initialize(Logger::STDERR_LOGGER, L"", dir_.wpath() + L"/none", 0);
  EXPECT_NE(ReadTextFile(ToUTF8(log)).find("BuildDatabaseList: user stopped"), std::string::npos);
  EXPECT_EQ(Drain(), std::vector<std::string>{});
}

}  // namespace

namespace {

// The rescan reads the database a page at a time; a row rewritten between
// two pages comes again under its new id, none is lost.
TEST_F(ExpanderTest, TheDatabaseIsReadInPages) {
  for (const char* p : {"/p/a", "/p/b", "/p/c", "/q/d", "/p/e"}) {
    Record(p, false);
  }
  std::vector<FileEventEntry> rows;
  int64_t after = 0;
  ASSERT_EQ(FileEventDB::listEntriesPage(L"/p", &after, 2, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  Record("/p/a", false, 99);  // rewritten: a new row id
  ASSERT_EQ(FileEventDB::listEntriesPage(L"/p", &after, 2, rows), 0);
  ASSERT_EQ(FileEventDB::listEntriesPage(L"/p", &after, 2, rows), 0);
  ASSERT_EQ(FileEventDB::listEntriesPage(L"/p", &after, 2, rows), 0);
  std::vector<std::string> got;
  for (const FileEventEntry& e : rows) {
    got.push_back(ToUTF8(e.path) + " " + std::to_string(e.size));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"p/a 1", "p/b 1", "p/c 1", "p/e 1", "p/a 99"}));
}

}  // namespace
