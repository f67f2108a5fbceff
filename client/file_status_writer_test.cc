#include "client/file_status_writer.h"

#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "lib/base/test_util.h"
#include "lib/event.h"
#include "lib/file_status_db.h"
#include "lib/sqlite_util.h"

namespace {

Event Local(const std::wstring& path) {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = path;
  return e;
}

// The daemon's writer behind a task manager whose workers the test plays.
class FileStatusWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FileStatusDB::initialize(dir_.wpath() + L"/file-status.sqlite"), 0);
    writer_.Start();
    TaskManagerServices s;
    s.tasks = &factory_;
    s.file_status = &writer_;
    s.watched_folder = L"/home/u/Sync";
    tm_ = std::make_unique<TaskManager>(1, 40, s);
  }
  void TearDown() override {
    tm_.reset();
    writer_.Stop();
  }

  // What another process reads: path -> status.
  std::map<std::string, int> Rows() {
    std::map<std::string, int> rows;
    sqlite3* raw = nullptr;
    sqlite3_open(dir_.Sub("file-status.sqlite").c_str(), &raw);
    SQLiteHandle db(raw);
    sqlite3_busy_timeout(raw, 1000);
    SQLiteStatement st(raw, "SELECT path, syncStatus FROM fstatinfo");
    while (st.Step() == SQLITE_ROW) {
      rows[st.Text("path")] = static_cast<int>(st.I64("syncStatus"));
    }
    return rows;
  }
  // The database file's change counter: one more for every transaction
  // that changed it.
  uint32_t Transactions() {
    const std::string head = ReadTextFile(dir_.Sub("file-status.sqlite")).substr(0, 100);
    uint32_t n = 0;
    for (int i = 24; i < 28 && i < static_cast<int>(head.size()); ++i) {
      n = (n << 8) | static_cast<unsigned char>(head[i]);
    }
    return n;
  }
  // One path's whole way through the task manager, as a worker takes it.
  void SyncOne(const std::wstring& path) {
    tm_->PushLocalEvent(Local(path));
    Event l, s;
    ASSERT_EQ(tm_->PullEvent(&l, &s, tm_->GetWorker(0)), 1);
    ASSERT_EQ(tm_->DoneEvent(l), 0);
    ASSERT_EQ(tm_->UpdateFileStatusDatabase(path, false, FileStatusDB::SYNCED), 0);
  }

  TestDir dir_;
  FileStatusWriter writer_;
  FakeTaskFactory factory_;
  std::unique_ptr<TaskManager> tm_;
};

TEST_F(FileStatusWriterTest, RecordsWhatTheTaskManagerQueuesAndFinishes) {
  SyncOne(L"/done.txt");
  tm_->PushLocalEvent(Local(L"/queued [1].txt"));
  Event dir = Local(L"/d");
  dir.setDir();
  tm_->PushServerEvent(dir);
  ASSERT_TRUE(writer_.WaitWritten(5000));
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/home/u/Sync/done.txt", 1},
                                                {"/home/u/Sync/queued [1].txt", 2},
                                                {"/home/u/Sync/d", 2}}));
  ASSERT_EQ(tm_->UpdateFileStatusDatabase(L"/d", true, 0), 0);
  ASSERT_EQ(tm_->UpdateFileStatusDatabase(L"/queued [1].txt", false, 3), 0);
  writer_.Stop();  // what is queued is written on the way out
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"/home/u/Sync/done.txt", 1},
                                                {"/home/u/Sync/queued [1].txt", 3}}));
}

// Another process holds the database's write lock for 10 s. Meanwhile the
// task manager takes paths in, hands them out and records their status at
// its usual pace; the records land once the lock is gone.
TEST_F(FileStatusWriterTest, AReaderHoldingTheWriteLockDoesNotDelayTheTaskManager) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Sub("file-status.sqlite").c_str(), &raw), SQLITE_OK);
  SQLiteHandle holder(raw);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked_at = std::chrono::steady_clock::now();

  // The task manager's side runs on a thread of its own, so that a wait for
  // the lock shows as a slow round instead of holding the test up.
  constexpr int kRounds = 9;
  constexpr int kPerRound = 100;
  std::chrono::steady_clock::duration slowest{0};
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        SyncOne(L"/r" + std::to_wstring(round) + L"/f" + std::to_wstring(i));
      }
      tm_->PushLocalEvent(Local(L"/waiting" + std::to_wstring(round)));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_until(locked_at + std::chrono::seconds(round + 1));
    }
  });
  std::this_thread::sleep_until(locked_at + std::chrono::milliseconds(9500));
  EXPECT_EQ(Rows().size(), 0u) << "nothing can be written while the lock is held";
  std::this_thread::sleep_until(locked_at + std::chrono::seconds(10));
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  holder.reset();
  producer.join();
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::cout << "slowest round of " << kPerRound << " paths while the lock was held: " << slowest_ms
            << " ms\n";
  EXPECT_LT(slowest_ms, 1000) << "a round of " << kPerRound << " paths waited for the lock";

  ASSERT_TRUE(writer_.WaitWritten(5000));
  std::map<std::string, int> rows = Rows();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kRounds * (kPerRound + 1)));
  EXPECT_EQ(rows["/home/u/Sync/r0/f0"], FileStatusDB::SYNCED);
  EXPECT_EQ(rows["/home/u/Sync/r8/f99"], FileStatusDB::SYNCED);
  EXPECT_EQ(rows["/home/u/Sync/waiting8"], FileStatusDB::SYNCING);
}

// A stream of changes is written in one transaction, not one each: every
// transaction costs the disk several flushes. A stop does not wait for the
// gathering to end, and writes what it held.
TEST_F(FileStatusWriterTest, ChangesArrivingTogetherShareOneTransaction) {
  FileStatusWriter::Options o;
  o.gather_ms = 2000;
  FileStatusWriter gathering(o);
  gathering.Start();
  const uint32_t before = Transactions();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        gathering.SetFileSyncStat(L"/home/u/Sync/g" + std::to_wstring(i), 0, FileStatusDB::SYNCING),
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gathering.WaitWritten(10000));
  EXPECT_EQ(Transactions() - before, 1u);
  EXPECT_EQ(Rows().size(), 20u);

  o.gather_ms = 60000;
  FileStatusWriter slow(o);
  slow.Start();
  ASSERT_EQ(slow.SetFileSyncStat(L"/home/u/Sync/last", 0, FileStatusDB::SYNCED), 0);
  const auto t0 = std::chrono::steady_clock::now();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(Rows()["/home/u/Sync/last"], FileStatusDB::SYNCED);
  gathering.Stop();
}

}  // namespace
