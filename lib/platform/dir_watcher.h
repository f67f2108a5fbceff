// Recursive watch of a directory tree on inotify, delivering the changes as
// batches of records in the shape a whole-subtree change notification has:
// an action and a name relative to the watched folder.
#ifndef DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_
#define DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/mono_clock.h"
#include "lib/platform/watch_queue.h"

// Owns one inotify descriptor, one eventfd, a descriptor of the root and a
// watch on every directory of the tree; the records and their rules are
// WatchQueue's (watch_queue.h): pairs of move halves, coalesced writes,
// moves out after the move wait, an empty batch where notifications were
// lost (the caller must rescan).
//
// A directory that appears is watched with its whole subtree before its
// record is delivered. The tree is walked by directory descriptors, each
// opened without following a symbolic link, so a directory swapped for a
// link meanwhile is not watched through it; a link inside the tree is never
// a directory of it. The root itself may be a link. Attribute changes give
// nothing.
//
// The top-level child named exactly `excluded` (byte for byte) is not
// watched below itself; it is watched for arrivals only, so that a move into
// it still pairs with its old half. Arrivals that pair with nothing are not
// reported.
//
// Lifetime: Open, then Read from one thread at a time (the thread may change
// between calls, not during one). Stop and InjectOverflowForTest may be
// called from any thread at any time; after Stop every Read returns ERR_INT.
class DirWatcher : private WatchQueue::Host {
 public:
  using Action = WatchQueue::Action;
  using Record = WatchQueue::Record;
  static constexpr Action WATCH_ADDED = WatchQueue::WATCH_ADDED;
  static constexpr Action WATCH_REMOVED = WatchQueue::WATCH_REMOVED;
  static constexpr Action WATCH_MODIFIED = WatchQueue::WATCH_MODIFIED;
  static constexpr Action WATCH_RENAMED_OLD = WatchQueue::WATCH_RENAMED_OLD;
  static constexpr Action WATCH_RENAMED_NEW = WatchQueue::WATCH_RENAMED_NEW;

  static constexpr int kMoveWaitMs = WatchQueue::kMoveWaitMs;
  static constexpr int kModifyIntervalMs = WatchQueue::kModifyIntervalMs;

  // `move_wait_ms`: how long the old half of a move waits for its new half
  // before it is taken for a move out. `clock` (not owned, outlives the
  // watcher) times the waits.
  explicit DirWatcher(int move_wait_ms = kMoveWaitMs, MonoClock* clock = MonoClock::System());
  ~DirWatcher() override;
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches `root` and its subtree. Directories the kernel refuses to watch
  // are counted (TakeRefusedCount) and the rest is watched. 0; ERR_SYS when
  // the descriptors cannot be made or the root cannot be watched; ERR_INVAL
  // when already open.
  int Open(const std::string& root, const std::string& excluded);
  // errno of the call that failed Open.
  int OpenErrno() const { return m_open_errno; }

  // Blocks until records are ready, or Stop. 0 with `batch` filled (empty:
  // notifications were lost); ERR_INT after Stop or before Open; ERR_IO when
  // the kernel's queue cannot be read.
  int Read(std::vector<Record>& batch);

  void Stop();

  // Makes the next Read behave as if the kernel had reported a queue
  // overflow.
  void InjectOverflowForTest();
  // Refuses watches beyond `max`, as the kernel does at its per-user limit.
  // Call before Open.
  void LimitWatchesForTest(size_t max) { m_watch_limit = max; }
  // Calls `hook` with a directory's name (relative to the root) just before
  // a tree walk opens it, on the reader's thread: a test changes the tree
  // there as another process might.
  void SetWalkHookForTest(std::function<void(const std::string& rel)> hook) {
    m_walk_hook = std::move(hook);
  }

  // Directories watched now. Reader thread only.
  size_t WatchedCount() const { return m_queue.WatchedCount(); }
  // Directories refused by the kernel since the last call. Reader thread
  // only.
  size_t TakeRefusedCount();

 private:
  // WatchQueue::Host
  void WatchTree(const std::string& rel) override;
  void Unwatch(int wd) override;

  int ReadKernel();
  // Watches the directory open at `dir_fd` as `rel`. 0; ERR_SYS when the
  // kernel refuses more watches; ERR_IO when it cannot be watched.
  int AddWatch(const std::string& rel, int dir_fd);
  // Opens `rel` below the root, one component at a time, following no link.
  // A descriptor, or -1 with errno set.
  int OpenBelowRoot(const std::string& rel) const;
  std::string FullPath(const std::string& rel) const;

  MonoClock* const m_clock;
  WatchQueue m_queue;
  int m_fd = -1;       // inotify
  int m_wake_fd = -1;  // eventfd written by Stop and the overflow seam
  int m_root_fd = -1;  // the root, as it was when opened
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_inject_overflow{false};

  std::string m_root;
  size_t m_refused = 0;
  size_t m_watch_limit = SIZE_MAX;
  int m_open_errno = 0;
  std::vector<char> m_buf;
  std::function<void(const std::string&)> m_walk_hook;
};

#endif  // DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_
