// The server's persistent state: metadata, content, kept signatures,
// sessions.
#ifndef DODORUZAVE_SERVER_SERVER_STORE_H_
#define DODORUZAVE_SERVER_SERVER_STORE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/thread_annotations.h"
#include "lib/sqlite_util.h"
#include "server/scoped_temp_path.h"
#include "server/store_fs.h"

class ContentOps;

// One row of the metadata: the state of one path.
struct ServerObject {
  std::string path;  // UTF-8, leading "/"
  uint8_t type = 0;  // 0 file, 1 directory (the wire's file type codes)
  bool exists = false;
  uint64_t sync_id = 0;
  uint64_t size = 0;   // bytes; 0 for directories and tombstones
  uint32_t mtime = 0;  // seconds since 1970, as the uploading client gave it
  std::string hash;    // MD4, 32 lower-case hex digits; empty unless a live file
  std::string updater;
};

// Received content, rebuilt and verified, waiting for its commit.
struct StagedContent {
  ScopedTempPath content;
  ScopedTempPath signature;
  uint64_t size = 0;
  std::string hash;
};

// What the store decided, besides plain failures (negative ERR_* codes).
enum StoreOutcome {
  STORE_OK = 0,
  STORE_EXISTS = 1,      // a directory is already there; nothing changed
  STORE_CONFLICT = 2,    // the live object at the path has the other type
  STORE_WAIT = 3,        // the server holds a change the client has not seen
  STORE_NOENT = 4,       // no live object
  STORE_QUOTA = 5,       // the change would exceed the quota
  STORE_UPTODATE = 6,    // the client already holds this version
  STORE_BADCONTENT = 7,  // content differs from what was announced, or no basis for a delta
};

// What a session id is.
enum SessionKind {
  SESSION_NONE = 0,   // unknown, expired, or ended
  SESSION_FIXED = 1,  // given on the command line; lives as long as the process
  SESSION_LOGIN = 2,  // handed out by a login; kept in the database
};

// Remove's type argument when any type will do.
constexpr int kAnyObjectType = -1;

// The places where the store kills its own process when told to (the
// crash tests' fault switch), in the order a change passes them:
//   upload-staged     new content and signature in place, rows not committed
//   upload-committed  rows committed, files/ not yet updated
//   upload-mirrored   files/ updated, the replaced version not yet dropped
//   mkdir-committed   directory rows committed, files/ not yet updated
//   remove-committed  tombstones committed, content not yet removed
bool StoreCrashPointKnown(const std::string& name);
const char* StoreCrashPointList();  // the names, comma-separated, for messages

// The store under one root directory:
//   lock         locked (flock) by the one process that serves the root;
//   meta.sqlite  one row per path (deleted ones stay as tombstones), the
//                global sync counter, the kept versions, the login sessions;
//   content/     the content of every live file version, named by its sync
//                id: what downloads and deltas read;
//   files/       the current content as a plain tree, each file a further
//                name of its content/ file; brought up to date after each
//                commit and rebuilt from the rows when the store opens;
//   versions/    the rsync signature of the last few versions of every file,
//                named by sync id;
//   tmp/         staging; emptied when the store opens.
//
// Every change takes the next sync id and commits in one transaction. New
// content and signatures are in place, under their sync id, before the
// commit; files/ follows the rows and what they no longer name goes after
// it. A crash at any point thus leaves rows that name content that is
// there, and Open puts the rest right: content, signatures and files/
// entries that no row names are removed, and files/ is made to match the
// rows. The lock m_mutex guards the database and every change to the
// trees, and is never held during a transfer, a content computation or a
// flush to the disk.
//
// Durability is a group commit: a commit under the lock only writes (to
// the page cache), and a method returns only once every commit up to the
// state it read or wrote has reached the disk (MakeDurable). One caller
// flushes, for all commits made so far, the new content and signatures,
// the entries of content/ and versions/ and then the database's log, while
// the others wait for it; so a reply never tells a client of a state that a
// power cut could take back, a commit on the disk names only content on the
// disk, and what a committed change replaced is removed only after its
// commit is on the disk. files/ is not flushed at all: Open rebuilds it
// from the rows.
// All public methods may be called from any thread once Open returned 0.
class ServerStore {
 public:
  struct Options {
    int versions_kept = 8;
    uint64_t quota_bytes = 0;                  // 0: no limit
    int64_t session_lifetime_sec = 7 * 86400;  // of a login session
    std::string crash_at;                      // a crash point, or empty
  };

  // `ops` is borrowed and must outlive the store.
  explicit ServerStore(ContentOps* ops);
  ~ServerStore();
  ServerStore(const ServerStore&) = delete;
  ServerStore& operator=(const ServerStore&) = delete;

  // Locks `root` (which must exist and be a directory) for this store,
  // creates what is missing under it, opens the database and repairs the
  // trees. 0; ERR_CONFLICT when another store (in any process) holds the
  // root; another negative ERR_* code when the root is unusable.
  int Open(const std::string& root, const Options& options) EXCLUDES(m_mutex);

  const std::string& root() const { return m_root; }

  // Sessions. Times are seconds since 1970, passed in. A login session
  // expires `session_lifetime_sec` after `now` of its NewSession.
  void AddFixedSession(const std::string& id) EXCLUDES(m_mutex);
  int NewSession(const std::string& user, int64_t now, std::string* id) EXCLUDES(m_mutex);
  // The session's kind, with its user (a fixed session's user is its id).
  // An expired login session is ended here and gives SESSION_NONE.
  int FindSession(const std::string& id, int64_t now, std::string* user) EXCLUDES(m_mutex);
  // Ends a login session: the kind the id had (a fixed one stays).
  int EndSession(const std::string& id) EXCLUDES(m_mutex);

  // The global sync counter; 0 when it cannot be read.
  uint64_t CurrentSyncId() EXCLUDES(m_mutex);

  // The row of `path`, tombstone or not; STORE_NOENT when there is none.
  int Get(const std::string& path, ServerObject* out) EXCLUDES(m_mutex);

  // The changes after `from` in sync-id order, tombstones included, at
  // most `max` of them plus the rest of the last one's sync id.
  // `*reply_id` is the counter, or the last event's sync id when the list
  // was cut. One transaction.
  int Pull(uint64_t from, size_t max, uint64_t* reply_id, std::vector<ServerObject>* events)
      EXCLUDES(m_mutex);

  // Whether an upload of `type` at `path` from base `base` may go ahead:
  // STORE_OK, STORE_EXISTS (with the directory in `*current`),
  // STORE_CONFLICT, STORE_WAIT or STORE_QUOTA. `size` counts against the
  // quota for files.
  int CheckUpload(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
                  ServerObject* current) EXCLUDES(m_mutex);

  // A fresh empty file under tmp/ for receiving.
  int NewTempPath(ScopedTempPath* out) EXCLUDES(m_mutex);

  // Rebuilds received bytes into content (patching the version `base` of
  // `path` for a delta), checks size and digest against the announced ones
  // and computes the signature. STORE_BADCONTENT on a mismatch or when the
  // store does not hold version `base` as the path's current file.
  int StageContent(const std::string& path, uint64_t base, bool is_delta,
                   const std::string& received, uint64_t size, const std::string& hash,
                   StagedContent* staged) EXCLUDES(m_mutex);

  // Commits staged content as the path's new version (missing parents are
  // made first, each with its own sync id). The upload checks are made
  // again under the lock: STORE_CONFLICT, STORE_WAIT, STORE_QUOTA; a link
  // or a file in files/ where a parent directory goes gives ERR_INVAL.
  int CommitFile(const std::string& path, uint64_t base, StagedContent* staged, uint32_t mtime,
                 const std::string& updater, ServerObject* out) EXCLUDES(m_mutex);

  // The same for a directory; an existing one gives STORE_EXISTS and `*out`.
  int MakeDirectory(const std::string& path, uint64_t base, uint32_t mtime,
                    const std::string& updater, ServerObject* out) EXCLUDES(m_mutex);

  // Turns the object and everything live below it into tombstones under one
  // new sync id: STORE_NOENT, STORE_CONFLICT (the object is not of `type`,
  // unless that is kAnyObjectType), STORE_WAIT (the object, or something
  // live below it, is newer than `known`) or STORE_OK with `*new_id`.
  int Remove(const std::string& path, uint64_t known, int type, uint64_t* new_id) EXCLUDES(m_mutex);

  // For a download from version `known`: STORE_NOENT, STORE_UPTODATE, or
  // STORE_OK with the object; a file comes with `*fd` open on its current
  // content and, when the store keeps the signature of version `known`,
  // its path in `*base_sig`.
  int OpenForDownload(const std::string& path, uint64_t known, ServerObject* obj, ScopedFd* fd,
                      std::string* base_sig) EXCLUDES(m_mutex);

  // The path of an open descriptor, for routines that take file names.
  static std::string FdPath(int fd);

 private:
  class Stmt;
  int Exec(const char* sql) REQUIRES(m_mutex);
  // One statement without values, kept prepared: the frequent ones.
  int ExecCached(const char* sql) REQUIRES(m_mutex);
  int OpenDatabase() REQUIRES(m_mutex);
  int Load(const std::string& path, ServerObject* out) REQUIRES(m_mutex);
  int StoreRow(const ServerObject& obj) REQUIRES(m_mutex);
  int Check(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
            ServerObject* current) REQUIRES(m_mutex);
  int Begin() REQUIRES(m_mutex);
  int Commit() REQUIRES(m_mutex);
  void Rollback() REQUIRES(m_mutex);
  // Ends the transaction begun by Begin: committed when `rc`, the result of
  // its steps, is 0, rolled back when that or the commit failed. The
  // transaction's result.
  int Finish(int rc) REQUIRES(m_mutex);
  // The commits made so far, taken under the lock and handed to MakeDurable
  // after it is let go: those that a read could have seen, or the one just
  // made.
  uint64_t CommitsSoFar() const REQUIRES(m_mutex) { return m_commits.load(); }
  // Returns once commits 1 .. `commits` are on the disk: 0, or ERR_IO when
  // a flush failed (logged; the next caller tries again). Any thread,
  // without m_mutex.
  int MakeDurable(uint64_t commits) EXCLUDES(m_mutex, m_sync_mutex);
  // The parts of the public methods of the same name (Pull, MakeDirectory,
  // Remove, OpenForDownload) that run under the lock; the public ones then
  // wait for the disk and drop what a change replaced.
  int PullRows(uint64_t from, size_t max, uint64_t* reply_id, std::vector<ServerObject>* events)
      REQUIRES(m_mutex);
  int MakeDirectoryRows(const std::string& path, uint64_t base, uint32_t mtime,
                        const std::string& updater, ServerObject* out,
                        std::vector<uint64_t>* dropped) REQUIRES(m_mutex);
  int RemoveRows(const std::string& path, uint64_t known, int type, uint64_t* new_id,
                 std::vector<uint64_t>* contents, std::vector<uint64_t>* dropped) REQUIRES(m_mutex);
  int OpenRows(const std::string& path, uint64_t known, ServerObject* obj, ScopedFd* fd,
               std::string* base_sig) REQUIRES(m_mutex);
  // One flush for the group: the content and signatures placed since the
  // last one, the entries of content/ and versions/, then the database's
  // log.
  int FlushCommits(const std::vector<StoreFsName>& placed);
  // Names a file placed for a commit about to be made, for the next flush.
  void QueueFlush(int dir_fd, const std::string& name) EXCLUDES(m_sync_mutex);
  // A fresh name under tmp/ for a file that a rename will make.
  std::string TempName() EXCLUDES(m_mutex);
  int ReadCounter(uint64_t* id) REQUIRES(m_mutex);
  int NextSyncId(uint64_t* id) REQUIRES(m_mutex);
  int MakeParents(const std::string& path, uint32_t mtime, const std::string& updater)
      REQUIRES(m_mutex);
  // The row of a new live directory at `path` under the next sync id.
  int InsertDirectory(const std::string& path, uint32_t mtime, const std::string& updater,
                      ServerObject* out) REQUIRES(m_mutex);
  // Whether files/ can take an object whose parent directory is `dir`:
  // ERR_INVAL, logged, when a link or a file is in the way of `path`.
  int CheckFilesDir(const std::string& dir, const std::string& path);
  int PruneVersions(const std::string& path, std::vector<uint64_t>* dropped) REQUIRES(m_mutex);
  int DropVersions(const std::string& path, std::vector<uint64_t>* dropped) REQUIRES(m_mutex);
  std::string VersionPath(uint64_t sync_id) const;
  void UnlinkVersions(const std::vector<uint64_t>& ids);
  void UnlinkContent(uint64_t sync_id);
  int MirrorFile(const std::string& path, uint64_t sync_id) REQUIRES(m_mutex);
  void CrashPoint(const char* name);

  // Start-up repair (server_store_repair.cc).
  int Repair() REQUIRES(m_mutex);
  int RepairTree(int dir_fd, const std::string& dir) REQUIRES(m_mutex);
  int RepairLiveRows() REQUIRES(m_mutex);
  int Adopt(const ServerObject& row) REQUIRES(m_mutex);
  int SweepNumbered(int dir_fd, const char* what, const char* sql) REQUIRES(m_mutex);

  ContentOps* m_ops;
  std::string m_root;
  Options m_options;
  ScopedFd m_lock_fd;
  ScopedFd m_files_fd;
  ScopedFd m_content_fd;
  ScopedFd m_versions_fd;
  ScopedFd m_tmp_fd;
  Mutex m_mutex;
  SQLiteHandle m_db GUARDED_BY(m_mutex);
  // The statements of m_db, kept prepared; declared after it, so gone first.
  SQLiteStatementCache m_stmts GUARDED_BY(m_mutex);
  uint64_t m_tmp_seq GUARDED_BY(m_mutex) = 0;
  // Commits made, counted by Finish under m_mutex and read by a flushing
  // caller without it; and the log file that holds them.
  std::atomic<uint64_t> m_commits{0};
  std::string m_wal_path;
  // The group commit: the commits known to be on the disk, whether a caller
  // is flushing, and the wait for it. Taken after m_mutex, never with it.
  Mutex m_sync_mutex;
  std::condition_variable_any m_synced;
  uint64_t m_durable GUARDED_BY(m_sync_mutex) = 0;
  std::vector<StoreFsName> m_unflushed GUARDED_BY(m_sync_mutex);
  bool m_syncing GUARDED_BY(m_sync_mutex) = false;
  std::map<std::string, std::string> m_fixed_sessions GUARDED_BY(m_mutex);
};

#endif  // DODORUZAVE_SERVER_SERVER_STORE_H_
