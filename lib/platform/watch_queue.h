// What a recursive directory watch makes of the kernel's notifications:
// the two halves of a move paired, writes coalesced, the index of which
// directory each watch stands for kept through moves, and the records put
// out in the shape a whole-subtree change notification has. No kernel and
// no clock: the caller passes the time in and performs the watches that the
// queue asks for through its Host.
#ifndef DODORUZAVE_LIB_PLATFORM_WATCH_QUEUE_H_
#define DODORUZAVE_LIB_PLATFORM_WATCH_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// Owns the watch index (descriptor <-> directory relative to the root), the
// output queue and the unreported writes. Records:
//   1 added      created, or moved in from outside the tree
//   2 removed    deleted, or moved out of the tree
//   3 modified   a write completed (closed), or a file that keeps being
//                written without being closed, at most once an interval
//   4, 5         the old and the new name of a move inside the tree, always
//                delivered together, 4 first
// An old half that meets no new half within the move wait is a move out.
// An empty batch marks where notifications were lost.
//
// The top-level child whose name is exactly `excluded` (byte for byte) is
// not watched below itself; a move into it still pairs with its old half.
// Nothing below it is reported.
//
// Not thread-safe: one thread calls everything, and the Host's calls come
// back on that thread, from inside Handle, Overflow and Expire.
class WatchQueue {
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

  // One notification of the kernel.
  enum Kind {
    CREATED,     // a name appeared in a watched directory
    DELETED,     // a name was deleted
    WRITTEN,     // a file open for writing was closed
    WRITING,     // a file was written and is still open
    MOVED_FROM,  // the old name of a move; `cookie` pairs it with its new name
    MOVED_TO,    // the new name of a move
    WATCH_GONE,  // the kernel dropped the watch: its directory is gone
    OVERFLOW,    // the kernel lost notifications
  };

  struct Change {
    Kind kind = CREATED;
    int wd = -1;          // the watch that reported it
    std::string name;     // below the watched directory; empty: the directory itself
    bool is_dir = false;  // the object is a directory
    uint32_t cookie = 0;  // moves only
  };

  // The kernel side. Its calls come back while the queue handles a change.
  class Host {
   public:
    virtual ~Host() = default;
    // Watches `rel` and every directory below it (below the excluded
    // directory, only itself), telling the queue of each watch with Watched.
    // What is gone meanwhile is skipped.
    virtual void WatchTree(const std::string& rel) = 0;
    // Removes the kernel's watch `wd`; the index has let go of it already.
    virtual void Unwatch(int wd) = 0;
  };

  // The two halves of a move are queued by one rename call; the wait only
  // covers a renaming thread that is preempted between them.
  static constexpr int kMoveWaitMs = 500;
  // A file that is written without being closed is reported at most this
  // often.
  static constexpr int kModifyIntervalMs = 1000;

  // `host` is not owned and outlives the queue. `move_wait_ms`: how long an
  // old half waits for its new half before it is taken for a move out.
  WatchQueue(Host& host, int move_wait_ms);
  WatchQueue(const WatchQueue&) = delete;
  WatchQueue& operator=(const WatchQueue&) = delete;

  // Starts afresh on the folder `root` (named in messages only), keeping
  // `excluded` out. At `now_ms` the kernel's queue counts as empty.
  void Start(const std::string& root, const std::string& excluded, int64_t now_ms);

  // Takes in one notification that arrived at `now_ms`. A directory that
  // appears is watched (Host::WatchTree) before this returns.
  void Handle(const Change& change, int64_t now_ms);
  // Notifications were lost: forgets the pending old halves and writes,
  // watches the tree again from the disk, lets go of watches whose
  // directories left it, and queues the marker of the loss.
  void Overflow();
  // The kernel's queue was seen empty at `now_ms`. An old half is only taken
  // for a move out once the queue was empty after its wait, so a slow reader
  // never splits a move whose new half is already queued.
  void Drained(int64_t now_ms);
  // Resolves what is due at `now_ms`: old halves into moves out (their
  // watches removed), unreported writes into records.
  void Expire(int64_t now_ms);

  // Moves the records that are ready into `batch` (cleared by the caller),
  // stopping at an undecided old half. True when `batch` holds records, or
  // when a loss is next: then `batch` is left empty, alone.
  bool TakeReady(std::vector<Record>& batch);
  // Milliseconds from `now_ms` until something falls due; -1 when nothing
  // waits; at most 60000.
  int NextTimeoutMs(int64_t now_ms) const;

  // For the host: `rel` is now watched under `wd` (a descriptor the kernel
  // had given to another path stands for this one now).
  void Watched(const std::string& rel, int wd);
  bool IsWatched(const std::string& rel) const { return m_wd_of.count(rel) != 0; }
  // Watches held, also those of a moved directory awaiting its new half.
  size_t WatchedCount() const { return m_path_of.size(); }
  bool IsExcludedRoot(const std::string& rel) const;
  // The watched directories with their descriptors, in path order.
  const std::map<std::string, int>& Index() const { return m_wd_of; }

 private:
  // An entry of the output queue. An unresolved old half holds back what
  // follows it, so that order is kept whichever way it resolves.
  struct Pending {
    Record rec;
    bool unresolved = false;  // an old half waiting for its new half
    bool lost = false;        // marks where notifications were lost
    uint32_t cookie = 0;
    int64_t deadline_ms = 0;
    std::vector<int> wds;  // watches of a moved directory's subtree
    // Unreported writes below the old name, with when each is due: they
    // follow the move, or end with a move out.
    std::map<std::string, int64_t> modified;
  };

  void HandleMovedFrom(const std::string& path, bool is_dir, uint32_t cookie, int64_t now_ms);
  void HandleMovedTo(const std::string& path, bool is_dir, uint32_t cookie, bool inside_excluded);
  void RemoveWatch(int wd);
  // Takes the watches of `rel` and its subtree out of the path index; they
  // keep their names until they are re-attached or removed.
  std::vector<int> DetachTree(const std::string& rel);
  void AttachTree(const std::vector<int>& wds, const std::string& from, const std::string& to);
  bool IsExcluded(const std::string& rel) const;

  Host& m_host;
  const int m_move_wait_ms;
  std::string m_root;
  std::string m_excluded;
  std::unordered_map<int, std::string> m_path_of;  // every watch and its directory
  std::map<std::string, int> m_wd_of;  // attached watches by path; ordered for subtree ranges
  std::deque<Pending> m_out;
  std::map<std::string, int64_t> m_modified;  // unreported writes, by path: when due
  int64_t m_last_drained_ms = 0;              // when the kernel's queue was last seen empty
};

#endif  // DODORUZAVE_LIB_PLATFORM_WATCH_QUEUE_H_
