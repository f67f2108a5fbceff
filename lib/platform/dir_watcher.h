// Recursive watch of a directory tree on inotify, delivering the changes as
// batches of records in the shape a whole-subtree change notification has:
// an action and a name relative to the watched folder.
#ifndef DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_
#define DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// Owns one inotify descriptor, one eventfd and a watch on every directory of
// the tree. Records:
//   1 added      created, or moved in from outside the tree
//   2 removed    deleted, or moved out of the tree
//   3 modified   a write completed (closed), or a file that keeps being
//                written without being closed, at most once a second
//   4, 5         the old and the new name of a move inside the tree, always
//                delivered together, 4 first
// A directory that appears is watched with its whole subtree before its
// record is delivered. Attribute changes give nothing. An empty batch means
// that notifications were lost: the caller must rescan.
//
// The top-level child named `excluded` (compared ignoring ASCII case) is
// not watched below itself; it is watched for arrivals only, so that a move
// into it still pairs with its old half. Arrivals that pair with nothing are
// not reported.
//
// Lifetime: Open, then Read from one thread at a time (the thread may change
// between calls, not during one). Stop and InjectOverflowForTest may be
// called from any thread at any time; after Stop every Read returns ERR_INT.
class DirWatcher {
 public:
  enum Action {
    WATCH_ADDED = 1,
    WATCH_REMOVED = 2,
    WATCH_MODIFIED = 3,
    WATCH_RENAMED_OLD = 4,
    WATCH_RENAMED_NEW = 5,
  };

  struct Record {
    int action = 0;
    bool is_dir = false;  // as the kernel reported the object
    std::string name;     // relative to the root, "/"-separated, raw bytes
  };

  // `move_wait_ms`: how long the old half of a move waits for its new half
  // before it is taken for a move out of the tree.
  explicit DirWatcher(int move_wait_ms = kMoveWaitMs);
  ~DirWatcher();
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

  // Directories watched now. Reader thread only.
  size_t WatchedCount() const { return m_path_of.size(); }
  // Directories refused by the kernel since the last call. Reader thread
  // only.
  size_t TakeRefusedCount();

  // The two halves of a move are queued by one rename call; the wait only
  // covers a renaming thread that is preempted between them.
  static constexpr int kMoveWaitMs = 500;
  // A file that is written without being closed is reported at most this
  // often.
  static constexpr int kModifyIntervalMs = 1000;

 private:
  using Clock = std::chrono::steady_clock;

  // An entry of the output queue. An unresolved old half holds back what
  // follows it, so that order is kept whichever way it resolves.
  struct Pending {
    Record rec;
    bool unresolved = false;  // an old half waiting for its new half
    bool lost = false;        // marks where notifications were lost
    uint32_t cookie = 0;
    Clock::time_point deadline;
    std::vector<int> wds;  // watches of a moved directory's subtree
    // Unreported writes below the old name: they follow the move, or end
    // with a move out.
    std::map<std::string, Clock::time_point> modified;
  };

  void HandleEvent(uint32_t mask, int wd, uint32_t cookie, const std::string& name);
  void HandleMovedFrom(const std::string& path, bool is_dir, uint32_t cookie);
  void HandleMovedTo(const std::string& path, bool is_dir, uint32_t cookie, bool into_excluded);
  void HandleOverflow();
  void ExpireDue(Clock::time_point now);
  bool TakeReady(std::vector<Record>& batch);
  int NextTimeoutMs(Clock::time_point now) const;
  int ReadKernel();

  // Adds watches to `rel` and every directory below it.
  void WatchTree(const std::string& rel);
  // 0, or -1 when the directory is not watched.
  int AddWatch(const std::string& rel);
  void RemoveWatch(int wd);
  // Takes the watches of `rel` and its subtree out of the path index; they
  // keep their names until they are re-attached or removed.
  std::vector<int> DetachTree(const std::string& rel);
  void AttachTree(const std::vector<int>& wds, const std::string& from, const std::string& to);

  bool IsExcluded(const std::string& rel) const;
  bool IsExcludedRoot(const std::string& rel) const;
  std::string FullPath(const std::string& rel) const;

  const int m_move_wait_ms;
  int m_fd = -1;       // inotify
  int m_wake_fd = -1;  // eventfd written by Stop and the overflow seam
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_inject_overflow{false};

  std::string m_root;
  std::string m_excluded;
  std::unordered_map<int, std::string> m_path_of;  // every watch and its directory
  std::map<std::string, int> m_wd_of;  // attached watches by path; ordered for subtree ranges
  std::deque<Pending> m_out;
  std::map<std::string, Clock::time_point> m_modified;  // unreported writes, by path: when due
  // When the kernel's queue was last seen empty; an old half is only taken
  // for a move out once the queue was empty after its wait, so a slow reader
  // never splits a move whose new half is already queued.
  Clock::time_point m_last_drained;
  size_t m_refused = 0;
  size_t m_watch_limit = SIZE_MAX;
  int m_open_errno = 0;
  std::vector<char> m_buf;
};

#endif  // DODORUZAVE_LIB_PLATFORM_DIR_WATCHER_H_
