#include "lib/platform/dir_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/mono_clock_test_util.h"
#include "lib/base/test_util.h"
#include "lib/platform/file_ops_test_util.h"

namespace {

using std::chrono::milliseconds;

// Reads batches on a thread of its own and keeps every record as text:
// "<action><d|f> <name>", or "LOST" for an empty batch.
class Collector {
 public:
  explicit Collector(DirWatcher& w) : m_w(w), m_thread([this] { Run(); }) {}
  ~Collector() {
    m_w.Stop();
    m_thread.join();
  }

  // Waits (10 s at most) until at least `n` records have arrived.
  std::vector<std::string> WaitFor(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() >= n) {
          break;
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return Snapshot();
  }

  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

 private:
  void Run() {
    std::vector<DirWatcher::Record> batch;
    while (m_w.Read(batch) == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (batch.empty()) {
        m_items.push_back("LOST");
      }
      for (const auto& r : batch) {
        m_items.push_back(std::to_string(r.action) + (r.is_dir ? "d " : "f ") + r.name);
      }
    }
  }

  DirWatcher& m_w;
  std::mutex m_mutex;
  std::vector<std::string> m_items;
  std::thread m_thread;
};

struct Step {
  const char* ops;                    // below the test folder; the watched root is "w"
  std::vector<std::string> expected;  // records this step adds
};

struct Case {
  const char* label;
  const char* setup;  // before the watch starts
  std::vector<Step> steps;
};

const char kExcl[] = ".Excl";

// Written after a case's steps: every record the steps cause comes before
// its two, so once they are in, nothing more is on its way. (An undecided
// move out holds back what follows it, and every write of a case is
// closed, so no timer is left running.)
const char kEndOps[] = "write w/zz-end 1";
const std::vector<std::string> kEndRecords = {"1f zz-end", "3f zz-end"};

TEST(DirWatcherTest, OperationsGiveRecords) {
  const Case cases[] = {
      {"new file: added, then one modified for the closed write",
       "",
       {{"write w/f hi", {"1f f", "3f f"}}}},
      {"rewritten file: one modified", "write w/f a", {{"write w/f b", {"3f f"}}}},
      {"deleted file", "write w/f a", {{"rm w/f", {"2f f"}}}},
      {"deleted directory", "mkdir w/d", {{"rmdir w/d", {"2d d"}}}},
      {"file renamed inside",
       "mkdir w/a;write w/a/x 1",
       {{"mv w/a/x w/a/y", {"4f a/x", "5f a/y"}}}},
      {"renamed directory keeps its watches under the new name",
       "mkdir w/p;mkdir w/p/q;write w/p/q/f 1",
       {{"mv w/p w/r", {"4d p", "5d r"}}, {"write w/r/q/f 2", {"3f r/q/f"}}}},
      {"tree moved in from outside: added, watched whole before delivered",
       "mkdir out/t;mkdir out/t/u;write out/t/u/f 1",
       {{"mv out/t w/t", {"1d t"}}, {"write w/t/u/f 2", {"3f t/u/f"}}}},
      {"new directory is watched before its record",
       "",
       {{"mkdir w/n", {"1d n"}}, {"write w/n/f 1", {"1f n/f", "3f n/f"}}}},
      {"file moved out: removed", "write w/f 1", {{"mv w/f out/f", {"2f f"}}}},
      {"directory moved out loses its watches",
       "mkdir w/d;write w/d/f 1",
       {{"mv w/d out/d", {"2d d"}}, {"write out/d/f 2;write w/g 1", {"1f g", "3f g"}}}},
      {"directory moved out and straight back in stays watched",
       "mkdir w/d",
       {{"mv w/d out/d;mv out/d w/d", {"2d d", "1d d"}}, {"write w/d/f 1", {"1f d/f", "3f d/f"}}}},
      {"a move out keeps its place before later records",
       "write w/f 1",
       {{"mv w/f out/f;write w/f 2", {"2f f", "1f f", "3f f"}}}},
      {"attribute change: nothing", "write w/f 1", {{"chmod w/f;write w/g 1", {"1f g", "3f g"}}}},
      {"backslash and bytes that are not UTF-8 are kept raw",
       "",
       {{"write w/a\\b 1;write w/\xff\xfe 1",
         {"1f a\\b", "3f a\\b", "1f \xff\xfe", "3f \xff\xfe"}}}},
      {"inside the excluded directory: nothing; its own deletion is reported",
       "mkdir w/.Excl",
       {{"write w/.Excl/t 1;mkdir w/.Excl/s;rm w/.Excl/t;rmdir w/.Excl/s;rmdir w/.Excl",
         {"2d .Excl"}}}},
      {"a case variant of the excluded name is an ordinary directory",
       "mkdir w/.EXCL",
       {{"write w/.EXCL/t 1;write w/g 1", {"1f .EXCL/t", "3f .EXCL/t", "1f g", "3f g"}}}},
      {"recreated excluded directory is still not watched below",
       "",
       {{"mkdir w/.Excl", {"1d .Excl"}}, {"write w/.Excl/t 1;write w/g 1", {"1f g", "3f g"}}}},
      {"move into the excluded directory pairs with its old half",
       "mkdir w/.Excl;mkdir w/d;write w/d/f 1",
       {{"mv w/d w/.Excl/d", {"4d d", "5d .Excl/d"}},
        {"write w/.Excl/d/f 2;write w/g 1", {"1f g", "3f g"}}}},
      {"move out of the excluded directory: added",
       "mkdir w/.Excl;write w/.Excl/t 1",
       {{"mv w/.Excl/t w/t", {"1f t"}}}},
      {"excluded directory renamed: the new name is watched below",
       "mkdir w/.Excl;mkdir w/.Excl/s",
       {{"mv w/.Excl w/x", {"4d .Excl", "5d x"}}, {"write w/x/s/f 1", {"1f x/s/f", "3f x/s/f"}}}},
      {"sibling whose name begins with the excluded name is watched",
       "mkdir w/.ExclX",
       {{"write w/.ExclX/f 1", {"1f .ExclX/f", "3f .ExclX/f"}}}},
      {"a link to a directory outside is not a directory of the tree",
       "mkdir out/t;ln ../out/t w/l",
       {{"write out/t/f 1;write w/g 1", {"1f g", "3f g"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDir td;
    RunOps(td.path(), "mkdir w;mkdir out");
    RunOps(td.path(), c.setup);
    DirWatcher w;
    ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
    std::vector<std::string> expected;
    {
      Collector col(w);
      for (const Step& s : c.steps) {
        RunOps(td.path(), s.ops);
        expected.insert(expected.end(), s.expected.begin(), s.expected.end());
        col.WaitFor(expected.size());
      }
      RunOps(td.path(), kEndOps);
      expected.insert(expected.end(), kEndRecords.begin(), kEndRecords.end());
      EXPECT_EQ(col.WaitFor(expected.size()), expected);
    }
    EXPECT_EQ(w.TakeRefusedCount(), 0u);
  }
}

TEST(DirWatcherTest, FileWrittenWithoutClosingIsReportedAboutOnceASecond) {
  TestDir td;
  DirWatcher w;
  ASSERT_EQ(w.Open(td.path(), kExcl), 0);
  Collector col(w);
  int fd = open(td.Sub("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int writes = TrickleWrites(fd, 3);
  // Still open: what arrives so far comes from the throttled writes alone.
  std::vector<std::string> items = col.WaitFor(3);
  close(fd);
  items = col.WaitFor(items.size() + 1);
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front(), "1f f");
  EXPECT_EQ(items.back(), "3f f");
  size_t modified = 0;
  for (const auto& s : items) {
    modified += s == "3f f" ? 1 : 0;
  }
  EXPECT_GT(writes, 100);
  EXPECT_GE(modified, 3u);  // at least two while open, one at the close
  EXPECT_LE(modified, 6u);  // about one a second, never one per write
}

TEST(DirWatcherTest, OverflowGivesOneEmptyBatchAndForgetsAPendingMoveHalf) {
  TestDir td;
  RunOps(td.path(), "mkdir w;mkdir out;write w/f 1");
  // A wait far longer than the test, so the old half is surely pending.
  DirWatcher w(60000);
  ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
  Collector col(w);
  RunOps(td.path(), "mv w/f out/f");
  std::this_thread::sleep_for(milliseconds(300));
  w.InjectOverflowForTest();
  EXPECT_EQ(col.WaitFor(1), std::vector<std::string>({"LOST"}));
  // Nothing waits behind a forgotten half: later records flow at once.
  RunOps(td.path(), "mkdir w/n");
  EXPECT_EQ(col.WaitFor(2), std::vector<std::string>({"LOST", "1d n"}));
  RunOps(td.path(), "write w/n/f 1");
  EXPECT_EQ(col.WaitFor(4), std::vector<std::string>({"LOST", "1d n", "1f n/f", "3f n/f"}));
}

// The records are read only after both steps are done, as by a busy
// reader: the new directory is gone from its first name by the time its
// creation is handled, so it can only be watched under its second name.
TEST(DirWatcherTest, DirectoryRenamedBeforeItsCreationIsReadIsWatched) {
  TestDir td;
  RunOps(td.path(), "mkdir w;mkdir out;mkdir out/t");
  DirWatcher w;
  ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
  RunOps(td.path(), "mkdir w/n;mkdir w/n/s;mv w/n w/m;mv out/t w/t;mv w/t w/u");
  Collector col(w);
  const std::vector<std::string> moves = {"1d n", "4d n", "5d m", "1d t", "4d t", "5d u"};
  ASSERT_EQ(col.WaitFor(moves.size()), moves);
  RunOps(td.path(), "write w/m/s/f 1;write w/u/g 1");
  std::vector<std::string> expected = moves;
  for (const char* r : {"1f m/s/f", "3f m/s/f", "1f u/g", "3f u/g"}) {
    expected.push_back(r);
  }
  EXPECT_EQ(col.WaitFor(expected.size()), expected);
}

TEST(DirWatcherTest, StopWakesABlockedRead) {
  TestDir td;
  DirWatcher w;
  ASSERT_EQ(w.Open(td.path(), kExcl), 0);
  auto reader = std::async(std::launch::async, [&w] {
    std::vector<DirWatcher::Record> batch;
    return w.Read(batch);
  });
  EXPECT_EQ(reader.wait_for(milliseconds(200)), std::future_status::timeout);
  w.Stop();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), ERR_INT);
  std::vector<DirWatcher::Record> batch;
  EXPECT_EQ(w.Read(batch), ERR_INT);
}

TEST(DirWatcherTest, OpenFailures) {
  TestDir td;
  DirWatcher missing;
  EXPECT_EQ(missing.Open(td.Sub("nothing"), kExcl), ERR_SYS);
  std::vector<DirWatcher::Record> batch;
  EXPECT_EQ(missing.Read(batch), ERR_INT);
  DirWatcher twice;
  ASSERT_EQ(twice.Open(td.path(), kExcl), 0);
  EXPECT_EQ(twice.Open(td.path(), kExcl), ERR_INVAL);
}

TEST(DirWatcherTest, WatchesEveryDirectoryButBelowTheExcludedOne) {
  TestDir td;
  RunOps(td.path(), "mkdir a;mkdir a/b;mkdir a/b/c;mkdir .Excl;mkdir .Excl/s;write f 1");
  DirWatcher w;
  ASSERT_EQ(w.Open(td.path(), kExcl), 0);
  // root, a, a/b, a/b/c, and .Excl itself (for arrivals)
  EXPECT_EQ(w.WatchedCount(), 5u);
}

TEST(DirWatcherTest, RefusedDirectoriesAreCountedAndTheRestWatched) {
  TestDir td;
  RunOps(td.path(), "mkdir w;mkdir w/a;mkdir w/a/b;mkdir w/c;mkdir w/c/d;mkdir w/e");
  DirWatcher w;
  w.LimitWatchesForTest(4);
  ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
  EXPECT_EQ(w.WatchedCount(), 4u);
  EXPECT_EQ(w.TakeRefusedCount(), 2u);  // 6 directories with the root
  EXPECT_EQ(w.TakeRefusedCount(), 0u);
  {
    // The root is watched whatever else was refused; a new directory is
    // reported even though it cannot be watched.
    Collector col(w);
    RunOps(td.path(), "mkdir w/n");
    EXPECT_EQ(col.WaitFor(1), std::vector<std::string>({"1d n"}));
  }
  EXPECT_EQ(w.TakeRefusedCount(), 1u);
}

// The walk that watches an arriving directory must not step through a link
// that another process puts in a directory's place meanwhile: it would
// watch a directory outside the tree and report it under the tree's names.
TEST(DirWatcherTest, DirectorySwappedForALinkDuringTheWalkIsNotWatchedThroughIt) {
  TestDir td;
  RunOps(td.path(),
         "mkdir w;mkdir out;mkdir out/t;mkdir out/t/s;mkdir src;mkdir src/n;mkdir src/n/s");
  DirWatcher w;
  std::atomic<bool> swapped{false};
  // n is open and listed; its child s is next.
  w.SetWalkHookForTest([&td, &swapped](const std::string& rel) {
    if (rel == "n/s" && !swapped.exchange(true)) {
      RunOps(td.path(), "mv w/n w/m;ln ../out/t w/n");
    }
  });
  ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
  Collector col(w);
  RunOps(td.path(), "mv src/n w/n");
  std::vector<std::string> expected = {"1d n", "4d n", "5d m", "1f n"};
  ASSERT_EQ(col.WaitFor(expected.size()), expected);
  EXPECT_TRUE(swapped.load());
  RunOps(td.path(), "write out/t/s/f 1;write w/m/s/g 1");
  RunOps(td.path(), kEndOps);
  for (const char* r : {"1f m/s/g", "3f m/s/g", "1f zz-end", "3f zz-end"}) {
    expected.push_back(r);
  }
  EXPECT_EQ(col.WaitFor(expected.size()), expected);
}

// The move wait is timed by the watcher's clock: a move out stays undecided
// while that clock stands still, however long the wall says, and is decided
// once it passes the wait.
TEST(DirWatcherTest, MoveWaitFollowsTheWatchersClock) {
  TestDir td;
  RunOps(td.path(), "mkdir w;mkdir out;write w/f 1");
  FakeMonoClock clock;
  DirWatcher w(100, &clock);
  ASSERT_EQ(w.Open(td.Sub("w"), kExcl), 0);
  Collector col(w);
  RunOps(td.path(), "mv w/f out/f");
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(col.Snapshot(), std::vector<std::string>());
  clock.Advance(100);
  EXPECT_EQ(col.WaitFor(1), std::vector<std::string>({"2f f"}));
}

}  // namespace
