/*
 * Drives WatchQueue through scripted kernel notifications and checks three things: the record
 * batches it makes ready, the watch and unwatch requests it sends to its Host, and the final watch
 * index. FakeKernel acts as the Host. It keeps a map of directories to descriptors, answers
 * WatchTree by calling back Watched for each matching directory, and logs each request. RunCase
 * hands each Step's changes to Handle at the step's time, then calls Drained (unless the step says
 * the kernel's queue was not empty) and Expire, and collects every batch TakeReady yields as text.
 * A second test checks NextTimeoutMs against the deadlines of a pending write and a pending old
 * half.
 */
#include "lib/platform/watch_queue.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Q = WatchQueue;

// Stands in for the kernel: the directories on disk, each with the watch
// descriptor the kernel gives it (one per directory, kept through renames),
// and a log of what the queue asked for.
class FakeKernel : public WatchQueue::Host {
 public:
  // Must point at the queue being driven before any WatchTree, since WatchTree calls back into it.
  WatchQueue* queue = nullptr;
  // SetDisk replaces this whole. A case shows a rename keeping its watch by giving the new path
  // the old descriptor, as p=2 becoming r=2.
  std::map<std::string, int> dirs;  // path below the root -> its descriptor
  std::vector<std::string> calls;   // "watch REL", "unwatch WD"

  // Answers Host::WatchTree from the current map. Each directory equal to rel or below it is
  // reported to the queue with Watched, in path order; an empty rel takes the whole tree.
  void WatchTree(const std::string& rel) override {
    calls.push_back("watch " + (rel.empty() ? std::string("(root)") : rel));
    for (const auto& kv : dirs) {
      const std::string& p = kv.first;
      // The prefix is compared with a trailing slash, so rel a matches a and a/b but not ab; a
      // path shorter than the prefix compares unequal and is skipped.
      if (!rel.empty() && p != rel && p.compare(0, rel.size() + 1, rel + "/") != 0) {
        continue;
      }
      // Only a path with a slash lies below a top-level child, so the excluded directory itself is
      // still reported: .Excl is, .Excl/s is not.
      const size_t slash = p.find('/');
      if (slash != std::string::npos && queue->IsExcludedRoot(p.substr(0, slash))) {
        continue;  // the walk does not go below the excluded directory
      }
      queue->Watched(p, kv.second);
    }
  }
  // Only logged: the map is left as it is, and the queue has already let go of the watch in its
  // index.
  void Unwatch(int wd) override { calls.push_back("unwatch " + std::to_string(wd)); }

  // "a=2 a/b=3": the directories from now on; the root is 1.
  void SetDisk(const char* layout) {
    // Every layout starts from the root, always descriptor 1, so a case's layout lists only what
    // lies below it.
    dirs = {{"", 1}};
    std::stringstream ss(layout);
    std::string item;
    while (ss >> item) {
      // Each item splits at its first '='; a/b=3 gives the path a/b and the descriptor 3.
      const size_t eq = item.find('=');
      dirs[item.substr(0, eq)] = std::stoi(item.substr(eq + 1));
    }
  }
};

// Builds a file notification. The cookie matters only for MOVED_FROM and MOVED_TO, where equal
// cookies pair the two halves.
Q::Change File(Q::Kind kind, int wd, const char* name, uint32_t cookie = 0) {
  Q::Change c;
  c.kind = kind;
  c.wd = wd;
  c.name = name;
  c.cookie = cookie;
  return c;
}

// Same as File with is_dir set, which the resulting records carry as d rather than f.
Q::Change Dir(Q::Kind kind, int wd, const char* name, uint32_t cookie = 0) {
  Q::Change c = File(kind, wd, name, cookie);
  c.is_dir = true;
  return c;
}

// A kernel overflow; wd and name carry nothing, so -1 and an empty name are given.
Q::Change Lost() {
  return File(Q::OVERFLOW, -1, "");
}

// The kernel dropping watch wd, with the empty name that stands for the watched directory itself.
Q::Change Gone(int wd) {
  return File(Q::WATCH_GONE, wd, "");
}

struct Step {
  int64_t at_ms;                   // when the changes arrive
  std::vector<Q::Change> changes;  // in the kernel's order
  // The batches this step makes ready, records "<action><d|f> name" joined
  // by ", "; "LOST" for the empty batch of a loss.
  std::vector<std::string> batches;
  std::vector<std::string> calls;  // what the step asks of the kernel
  const char* disk = nullptr;      // when set: the directories from now on
  // When false, Drained is skipped for the step, as for a reader that fell behind while the new
  // half was still queued.
  bool drained = true;             // the kernel's queue was empty afterwards
};

struct Case {
  const char* label;
  const char* disk;  // the directories when the watch starts
  std::vector<Step> steps;
  const char* index;  // the watch index at the end: "=1 a=2 ...", or null
  // Set where a case needs a different wait, such as 3000 to keep one old half undecided while a
  // write falls due.
  int move_wait_ms = Q::kMoveWaitMs;
};

// Renders the index in its path order as path=descriptor joined by spaces; the root's empty path
// puts =1 at the front.
std::string IndexText(const std::map<std::string, int>& index) {
  std::string s;
  for (const auto& kv : index) {
    s += (s.empty() ? "" : " ") + kv.first + "=" + std::to_string(kv.second);
  }
  return s;
}

// Runs one case on a fresh queue and host. The steps share that queue, so each step's expectations
// depend on those before it.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.label);
  FakeKernel kernel;
  WatchQueue q(kernel, c.move_wait_ms);
  kernel.queue = &q;
  kernel.SetDisk(c.disk);
  q.Start("/w", ".Excl", 0);
  // Builds the index the case begins with; the calls are then cleared so each step's expected
  // calls hold only what the queue itself asked for.
  kernel.WatchTree("");  // as the watcher's Open does
  kernel.calls.clear();
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step at " + std::to_string(s.at_ms) + " ms");
    // The new layout is set before the changes are handled, so a WatchTree asked for during Handle
    // already sees it.
    if (s.disk != nullptr) {
      kernel.SetDisk(s.disk);
    }
    for (const Q::Change& ch : s.changes) {
      q.Handle(ch, s.at_ms);
    }
    // Drained comes before Expire, so an old half whose wait is over resolves in the same step: at
    // 500 ms the move out of f is reported.
    if (s.drained) {
      q.Drained(s.at_ms);
    }
    q.Expire(s.at_ms);
    std::vector<std::string> batches;
    std::vector<Q::Record> batch;
    // At most 100 batches per step, so a queue that kept returning true ends in a failed
    // comparison, not an endless loop.
    for (int i = 0; i < 100; ++i) {
      batch.clear();
      if (!q.TakeReady(batch)) {
        break;
      }
      // An empty batch is the loss marker and is written LOST; a record is written as action, d or
      // f, and name, such as 3f r/q/f.
      std::string text = batch.empty() ? "LOST" : "";
      for (const Q::Record& r : batch) {
        text += (text.empty() ? "" : ", ") + std::to_string(r.action) + (r.is_dir ? "d " : "f ") +
                r.name;
      }
      batches.push_back(text);
    }
    EXPECT_EQ(batches, s.batches);
    EXPECT_EQ(kernel.calls, s.calls);
    kernel.calls.clear();
  }
  // A null index leaves the final index unchecked.
  if (c.index != nullptr) {
    EXPECT_EQ(IndexText(q.Index()), c.index);
  }
}

TEST(WatchQueueTest, ChangesBecomeRecords) {
  // Each case gives its label and starting layout, then its steps. A step holds its time, changes,
  // expected batches, expected calls, an optional new layout and whether the queue drained. The
  // case ends with the expected index and the move wait.
  const Case cases[] = {
      {"new file: added, then one modified for the closed write",
       "",
       {{0, {File(Q::CREATED, 1, "f"), File(Q::WRITTEN, 1, "f")}, {"1f f, 3f f"}, {}}},
       nullptr},
      {"deleted file and directory; the kernel drops the directory's watch",
       "d=2",
       {{0, {File(Q::DELETED, 1, "f"), Dir(Q::DELETED, 1, "d"), Gone(2)}, {"2f f, 2d d"}, {}, ""}},
       "=1"},
      {"file renamed inside",
       "a=2",
       {{0,
         {File(Q::MOVED_FROM, 2, "x", 7), File(Q::MOVED_TO, 2, "y", 7)},
         {"4f a/x, 5f a/y"},
         {}}},
       nullptr},
      {"renamed directory keeps its watches under the new name",
       "p=2 p/q=3",
       {{0,
         {Dir(Q::MOVED_FROM, 1, "p", 9), Dir(Q::MOVED_TO, 1, "r", 9)},
         {"4d p, 5d r"},
         {},
         "r=2 r/q=3"},
        {10, {File(Q::WRITTEN, 3, "f")}, {"3f r/q/f"}, {}}},
       "=1 r=2 r/q=3"},
      {"tree moved in from outside: added, watched whole before delivered",
       "",
       {{0, {Dir(Q::MOVED_TO, 1, "t", 11)}, {"1d t"}, {"watch t"}, "t=4 t/u=5"},
        {10, {File(Q::WRITTEN, 5, "f")}, {"3f t/u/f"}, {}}},
       "=1 t=4 t/u=5"},
      {"new directory is watched before its record",
       "",
       {{0, {Dir(Q::CREATED, 1, "n")}, {"1d n"}, {"watch n"}, "n=4"},
        {10, {File(Q::CREATED, 4, "f"), File(Q::WRITTEN, 4, "f")}, {"1f n/f, 3f n/f"}, {}}},
       "=1 n=4"},
      {"file moved out: removed once the wait is over",
       "",
       {{0, {File(Q::MOVED_FROM, 1, "f", 3)}, {}, {}}, {499, {}, {}, {}}, {500, {}, {"2f f"}, {}}},
       nullptr},
      {"a slow reader does not split a move whose new half is queued",
       "",
       {{0, {File(Q::MOVED_FROM, 1, "f", 3)}, {}, {}},
        {700, {}, {}, {}, nullptr, false},
        {710, {File(Q::MOVED_TO, 1, "g", 3)}, {"4f f, 5f g"}, {}}},
       nullptr},
      {"directory moved out loses its watches",
       "d=2 d/e=3",
       {{0, {Dir(Q::MOVED_FROM, 1, "d", 3)}, {}, {}, ""},
        {500, {}, {"2d d"}, {"unwatch 2", "unwatch 3"}}},
       "=1"},
      {"directory moved out and straight back in stays watched",
       "d=2",
       {{0, {Dir(Q::MOVED_FROM, 1, "d", 3), Dir(Q::MOVED_TO, 1, "d", 4)}, {}, {"watch d"}},
        {500, {}, {"2d d, 1d d"}, {}}},
       "=1 d=2"},
      {"a move out keeps its place before later records",
       "",
       {{0,
         {File(Q::MOVED_FROM, 1, "f", 3), File(Q::CREATED, 1, "f"), File(Q::WRITTEN, 1, "f")},
         {},
         {}},
        {500, {}, {"2f f, 1f f, 3f f"}, {}}},
       nullptr},
      {"inside the excluded directory: nothing; its own deletion is reported",
       ".Excl=2",
       {{0,
         {File(Q::CREATED, 2, "t"), Dir(Q::CREATED, 2, "s"), File(Q::WRITTEN, 2, "t"),
          Dir(Q::DELETED, 1, ".Excl")},
         {"2d .Excl"},
         {}}},
       nullptr},
      {"case variants of the excluded name are ordinary directories",
       ".EXCL=2 .EXCL/s=3 .excl=4",
       {{0,
         {File(Q::CREATED, 2, "t"), File(Q::WRITTEN, 2, "t"), File(Q::WRITTEN, 3, "f"),
          Dir(Q::CREATED, 4, "u")},
         {"1f .EXCL/t, 3f .EXCL/t, 3f .EXCL/s/f, 1d .excl/u"},
         {"watch .excl/u"}}},
       "=1 .EXCL=2 .EXCL/s=3 .excl=4"},
      {"recreated excluded directory is still not watched below",
       "",
       {{0, {Dir(Q::CREATED, 1, ".Excl")}, {"1d .Excl"}, {"watch .Excl"}, ".Excl=2 .Excl/s=3"}},
       "=1 .Excl=2"},
      {"move into the excluded directory pairs with its old half; its watches and writes go",
       ".Excl=2 d=3 d/e=4",
       {{0, {File(Q::WRITING, 3, "f")}, {}, {}},
        {10,
         {Dir(Q::MOVED_FROM, 1, "d", 5), Dir(Q::MOVED_TO, 2, "d", 5)},
         {"4d d, 5d .Excl/d"},
         {"unwatch 3", "unwatch 4"},
         ".Excl=2 .Excl/d=3 .Excl/d/e=4"},
        {2000, {}, {}, {}}},
       "=1 .Excl=2"},
      {"move out of the excluded directory: added",
       ".Excl=2",
       {{0, {File(Q::MOVED_TO, 1, "t", 5)}, {"1f t"}, {}}},
       nullptr},
      {"excluded directory renamed: the new name is watched below",
       ".Excl=2 .Excl/s=3",
       {{0,
         {Dir(Q::MOVED_FROM, 1, ".Excl", 5), Dir(Q::MOVED_TO, 1, "x", 5)},
         {"4d .Excl, 5d x"},
         {"unwatch 2", "watch x"},
         "x=2 x/s=3"},
        {10, {File(Q::WRITTEN, 3, "f")}, {"3f x/s/f"}, {}}},
       "=1 x=2 x/s=3"},
      {"sibling whose name begins with the excluded name is watched",
       ".ExclX=2",
       {{0, {File(Q::CREATED, 2, "f")}, {"1f .ExclX/f"}, {}}},
       "=1 .ExclX=2"},
      {"file written without closing: once an interval, and at the close",
       "",
       {{0, {File(Q::WRITING, 1, "f")}, {}, {}},
        {999, {File(Q::WRITING, 1, "f")}, {}, {}},
        {1000, {}, {"3f f"}, {}},
        {1500, {File(Q::WRITING, 1, "f")}, {}, {}},
        {1600, {File(Q::WRITING, 1, "f")}, {}, {}},
        {2500, {}, {"3f f"}, {}},
        {2600, {File(Q::WRITING, 1, "f"), File(Q::WRITTEN, 1, "f")}, {"3f f"}, {}},
        {5000, {}, {}, {}}},
       nullptr},
      {"unreported writes follow a move and end with a move out",
       "",
       {{0, {File(Q::CREATED, 1, "a"), File(Q::CREATED, 1, "b")}, {"1f a, 1f b"}, {}},
        {10, {File(Q::WRITING, 1, "a"), File(Q::WRITING, 1, "b")}, {}, {}},
        {200,
         {File(Q::MOVED_FROM, 1, "a", 1), File(Q::MOVED_FROM, 1, "b", 2),
          File(Q::MOVED_TO, 1, "c", 2)},
         {},
         {}},
        // The write to c is due, but waits behind the undecided move of a.
        {1210, {}, {}, {}},
        {3200, {}, {"2f a, 4f b, 5f c, 3f c"}, {}},
        {5000, {}, {}, {}}},
       nullptr,
       3000},
      {"lost notifications: one empty batch of its own; a pending old half and writes are "
       "forgotten; the index is rebuilt from the disk",
       "a=2 b=3",
       {{0,
         {File(Q::CREATED, 1, "g"), File(Q::MOVED_FROM, 1, "f", 3), File(Q::WRITING, 1, "h")},
         {"1f g"},
         {}},
        {10,
         {File(Q::CREATED, 1, "x"), Lost(), File(Q::CREATED, 1, "y")},
         {"1f x", "LOST", "1f y"},
         {"watch (root)", "unwatch 2"},
         "b=3 c=4"},
        {20, {Dir(Q::CREATED, 1, "n")}, {"1d n"}, {"watch n"}, "b=3 c=4 n=5"},
        {2000, {}, {}, {}}},
       "=1 b=3 c=4 n=5",
       60000},
      {"directory renamed before its creation was handled is watched under its second name",
       "",
       {{0,
         {Dir(Q::CREATED, 1, "n"), Dir(Q::MOVED_FROM, 1, "n", 5), Dir(Q::MOVED_TO, 1, "m", 5)},
         {"1d n, 4d n, 5d m"},
         {"watch n", "watch m"},
         "m=4 m/s=5"}},
       "=1 m=4 m/s=5"},
      {"what a dropped or unknown watch reports is ignored, and so is a change without a name",
       "d=2",
       {{0,
         {Gone(2), File(Q::CREATED, 2, "f"), File(Q::CREATED, 99, "g"), File(Q::WRITTEN, 1, "")},
         {},
         {}}},
       "=1"},
  };
  for (const Case& c : cases) {
    RunCase(c);
  }
}

// One deadline comes from a file still being written, due one interval after it was seen; another
// from an old half, due one move wait after it arrived. Each expected value is one more than the
// distance to the earliest, and 0 once it has passed.
TEST(WatchQueueTest, NextTimeoutIsTheEarliestDeadline) {
  FakeKernel kernel;
  WatchQueue q(kernel, 500);
  kernel.queue = &q;
  kernel.SetDisk("");
  q.Start("/w", ".Excl", 0);
  kernel.WatchTree("");
  EXPECT_EQ(q.NextTimeoutMs(0), -1) << "nothing waits";
  // Due at 0 + 1000, so from 100 the expectation is 901.
  q.Handle(File(Q::WRITING, 1, "f"), 0);
  EXPECT_EQ(q.NextTimeoutMs(100), 901);
  // The old half arriving at 100 is due at 600, before the write, so the expectation becomes 501.
  q.Handle(File(Q::MOVED_FROM, 1, "g", 3), 100);
  EXPECT_EQ(q.NextTimeoutMs(100), 501);
  EXPECT_EQ(q.NextTimeoutMs(700), 0) << "overdue";

  // Shares the host, so queue is pointed at this second queue before its WatchTree and the Watched
  // calls reach it.
  WatchQueue slow(kernel, 100000);
  kernel.queue = &slow;
  slow.Start("/w", ".Excl", 0);
  kernel.WatchTree("");
  // With a 100000 ms wait this half is due far off, and the reported wait is held to the 60000
  // ceiling.
  slow.Handle(File(Q::MOVED_FROM, 1, "g", 3), 0);
  EXPECT_EQ(slow.NextTimeoutMs(0), 60000) << "a wait is never longer than a minute";
}

}  // namespace
