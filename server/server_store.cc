/*
 * Keeps the shared folder under a root directory: one SQLite row per path in objects, and file
 * contents in content/ named by the sync id of the change that wrote them. files/ mirrors the live
 * tree, versions/ holds the signatures kept for delta downloads, and tmp/ holds staging. Open must
 * succeed before any other call; it locks the root, creates the directories, opens them as
 * descriptors, opens the database, empties tmp/ and runs Repair. Public methods take m_mutex and
 * call helpers such as Load, Check, NextSyncId and StoreRow, which assume it is held. An upload
 * runs CheckUpload, then StageContent mostly outside the lock, then CommitFile under it, which
 * checks again; every change takes the next value of the meta counter, which Pull uses to hand out
 * rows in order.
 */
#include "server/server_store.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <openssl/rand.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "server/content_ops.h"
#include "server/path_check.h"
#include "server/server_store_stmt.h"
#include "server/store_fs.h"

namespace {

// Component name under which this store logs.
const char kTag[] = "server_store_debug";

// Rows of removed paths stay with exist = 0 so that Pull can send the removal; the sync_id index
// serves Pull's range reads, and INSERT OR IGNORE keeps an existing counter when the database is
// opened again.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS objects (path TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    " exist INTEGER NOT NULL, sync_id INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, hash TEXT NOT NULL, updater TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS objects_sync_id ON objects (sync_id);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta (key, value) VALUES ('sync_id', 0);"
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user TEXT NOT NULL,"
    " created INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS versions (path TEXT NOT NULL, sync_id INTEGER NOT NULL,"
    " PRIMARY KEY (path, sync_id));";

// The names --fault-crash-at accepts; each is the argument of one CrashPoint call below.
const char* const kCrashPoints[] = {"upload-staged", "upload-committed", "upload-mirrored",
                                    "mkdir-committed", "remove-committed"};

// EEXIST is accepted so that a second start works; lstat, which does not follow links, then
// refuses a link or a file under that name.
int MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): mkdir '%s': %s\n", __LINE__,
                   path.c_str(), strerror(errno));
    return ERR_IO;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): '%s' is not a directory\n",
                   __LINE__, path.c_str());
    return ERR_INVAL;
  }
  return 0;
}

int OpenDirFd(const std::string& path, ScopedFd* out) {
  // O_NOFOLLOW refuses a link in place of the directory; the descriptor anchors the *at calls made
  // later.
  out->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out->valid()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): open '%s': %s\n", __LINE__,
                   path.c_str(), strerror(errno));
    return ERR_IO;
  }
  return 0;
}

// The end of the key range of everything below `path`: "/a/" < x < "/a0".
std::string BelowStart(const std::string& path) {
  return path + "/";
}
// '0' is the byte after '/': for "/a", "/a/b" lies between "/a/" and "/a0", while "/ab" ('b' >
// '0') and "/a-x" ('-' < '/') fall outside.
std::string BelowEnd(const std::string& path) {
  return path + "0";
}

}  // namespace

bool StoreCrashPointKnown(const std::string& name) {
  for (const char* p : kCrashPoints) {
    if (name == p) {
      return true;
    }
  }
  return false;
}

const char* StoreCrashPointList() {
  // Built once, at the first call, as "upload-staged, upload-committed, ..."; being static, the
  // returned pointer stays valid for the whole run.
  static const std::string list = [] {
    std::string names;
    for (const char* p : kCrashPoints) {
      names += names.empty() ? p : std::string(", ") + p;
    }
    return names;
  }();
  return list.c_str();
}

ServerStore::ServerStore(ContentOps* ops) : m_ops(ops) {}

ServerStore::~ServerStore() = default;

int ServerStore::Open(const std::string& root, const Options& options) {
  // realpath fails when the root does not exist, which is reported as ERR_NOENT.
  char* real = realpath(root.c_str(), nullptr);
  if (real == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): root '%s': %s\n", __LINE__,
                   root.c_str(), strerror(errno));
    return ERR_NOENT;
  }
  m_root = real;
  free(real);
  m_options = options;
  int rc = MakeDir(m_root);
  if (rc < 0) {
    return rc;
  }
  // Two servers on one root would hand out the same sync ids and empty
  // each other's staging; the lock goes when the process does, however it
  // ends.
  const std::string lock_path = m_root + "/lock";
  m_lock_fd.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!m_lock_fd.valid()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): open '%s': %s\n", __LINE__,
                   lock_path.c_str(), strerror(errno));
    return ERR_IO;
  }
  // LOCK_NB makes a second server on this root fail at once with ERR_CONFLICT instead of waiting
  // for the first one to end.
  if (flock(m_lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): lock '%s': %s\n", __LINE__,
                   lock_path.c_str(), strerror(err));
    m_lock_fd.reset();
    return err == EWOULDBLOCK ? ERR_CONFLICT : ERR_IO;
  }
  // Each step runs only while rc is still 0, so the first failure skips the rest and is returned.
  for (const char* sub : {"/files", "/content", "/versions", "/tmp"}) {
    if (rc == 0) {
      rc = MakeDir(m_root + sub);
    }
  }
  if (rc == 0) {
    rc = OpenDirFd(m_root + "/files", &m_files_fd);
  }
  if (rc == 0) {
    rc = OpenDirFd(m_root + "/content", &m_content_fd);
  }
  if (rc == 0) {
    rc = OpenDirFd(m_root + "/versions", &m_versions_fd);
  }
  if (rc == 0) {
    rc = OpenDirFd(m_root + "/tmp", &m_tmp_fd);
  }
  if (rc < 0) {
    return rc;
  }
  // No request comes before Open returns; the lock is taken all the same,
  // as everywhere the database and the trees are touched.
  MutexLock lock(&m_mutex);
  rc = OpenDatabase();
  if (rc < 0) {
    return rc;
  }
  // Staged files of an earlier run were never committed.
  std::vector<StoreFsEntry> staged;
  // This happens before Repair, so Repair never sees leftover staging.
  StoreFsList(m_tmp_fd.get(), &staged);
  for (const StoreFsEntry& e : staged) {
    StoreFsRemove(m_tmp_fd.get(), e.name);
  }
  return Repair();
}

int ServerStore::OpenDatabase() {
  const std::string db_path = m_root + "/meta.sqlite";
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(db_path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  m_db.reset(db);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): open '%s': %s\n", __LINE__,
                   db_path.c_str(), db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return ERR_IO;
  }
  // A lock held by another connection is waited for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  // With WAL and synchronous=FULL, a transaction is on disk once COMMIT returns.
  if (Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") < 0 || Exec(kSchema) < 0) {
    return ERR_IO;
  }
  // Sessions of a database from before they expired get the age of the
  // epoch, so they expire now.
  Stmt has_created(db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'created'");
  const int step = has_created.Step();
  if (step == SQLITE_DONE &&
      Exec("ALTER TABLE sessions ADD COLUMN created INTEGER NOT NULL DEFAULT 0") < 0) {
    return ERR_IO;
  }
  // Any other result of the probe is an error.
  return step == SQLITE_ROW || step == SQLITE_DONE ? 0 : ERR_IO;
}

int ServerStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    SQLiteText owned(err);
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): %s\n", __LINE__,
                   err != nullptr ? err : "?");
    return ERR_IO;
  }
  return 0;
}

void ServerStore::CrashPoint(const char* name) {
  // crash_at is empty unless the option is set, so no crash point matches in a plain run.
  if (m_options.crash_at != name) {
    return;
  }
  Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server-store(%d): fault switch: crashing at %s\n",
                 __LINE__, name);
  // As a kill -9 would: no handler, no clean-up, no flush.
  kill(getpid(), SIGKILL);
}

// --- sessions ------------------------------------------------------------

void ServerStore::AddFixedSession(const std::string& id) {
  MutexLock lock(&m_mutex);
  // A fixed session stands for a user named like the id itself; FindSession hands the id back as
  // the user.
  m_fixed_sessions[id] = id;
}

int ServerStore::NewSession(const std::string& user, int64_t now, std::string* id) {
  // 16 random bytes become 32 lowercase hex digits; this is done before the lock is taken.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    return ERR_SYS;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  MutexLock lock(&m_mutex);
  // The id is the primary key, so a repeated id fails the insert and gives ERR_IO.
  Stmt st(m_db.get(), "INSERT INTO sessions (id, user, created) VALUES (?, ?, ?)");
  st.Bind(1, s).Bind(2, user).Bind(3, now);
  if (st.Step() != SQLITE_DONE) {
    return ERR_IO;
  }
  *id = s;
  return 0;
}

int ServerStore::FindSession(const std::string& id, int64_t now, std::string* user) {
  if (id.empty()) {
    return SESSION_NONE;
  }
  MutexLock lock(&m_mutex);
  auto it = m_fixed_sessions.find(id);
  // Fixed sessions are looked at first and never expire.
  if (it != m_fixed_sessions.end()) {
    *user = it->second;
    return SESSION_FIXED;
  }
  int64_t created = 0;
  {
    Stmt st(m_db.get(), "SELECT user, created FROM sessions WHERE id = ?");
    st.Bind(1, id);
    if (st.Step() != SQLITE_ROW) {
      return SESSION_NONE;
    }
    *user = st.Text(0);
    created = st.I64(1);
  }
  // A clock set back makes a session younger, never older than its lifetime.
  if (now - created < m_options.session_lifetime_sec) {
    return SESSION_LOGIN;
  }
  Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server-store(%d): a session of '%s' expired\n",
                 __LINE__, user->c_str());
  Stmt del(m_db.get(), "DELETE FROM sessions WHERE id = ?");
  del.Bind(1, id);
  // The result of the delete is not checked; the session counts as gone either way.
  del.Step();
  user->clear();
  return SESSION_NONE;
}

int ServerStore::EndSession(const std::string& id) {
  MutexLock lock(&m_mutex);
  // A fixed session cannot be ended; the caller is told which kind it is.
  if (m_fixed_sessions.count(id) != 0) {
    return SESSION_FIXED;
  }
  Stmt del(m_db.get(), "DELETE FROM sessions WHERE id = ?");
  del.Bind(1, id);
  if (del.Step() != SQLITE_DONE) {
    return ERR_IO;
  }
  // sqlite3_changes counts the rows the delete removed; 0 means the id was unknown.
  return sqlite3_changes(m_db.get()) > 0 ? SESSION_LOGIN : SESSION_NONE;
}

// --- rows and the counter ------------------------------------------------

int ServerStore::ReadCounter(uint64_t* id) {
  // Called with m_mutex held, either alone or inside a transaction.
  Stmt s(m_db.get(), "SELECT value FROM meta WHERE key = 'sync_id'");
  if (s.Step() != SQLITE_ROW) {
    return ERR_IO;
  }
  *id = s.U64(0);
  return 0;
}

uint64_t ServerStore::CurrentSyncId() {
  MutexLock lock(&m_mutex);
  uint64_t id = 0;
  // A failed read also gives 0, the same as a store with no changes.
  return ReadCounter(&id) == 0 ? id : 0;
}

int ServerStore::Load(const std::string& path, ServerObject* out) {
  std::string sql = std::string("SELECT ") + kServerStoreColumns + " FROM objects WHERE path = ?";
  Stmt st(m_db.get(), sql.c_str());
  st.Bind(1, path);
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    st.Row(out);
    return STORE_OK;
  }
  return rc == SQLITE_DONE ? static_cast<int>(STORE_NOENT) : static_cast<int>(ERR_IO);
}

int ServerStore::StoreRow(const ServerObject& o) {
  // One row per path: a later change, a removal included, replaces the earlier one.
  Stmt st(m_db.get(),
          "INSERT OR REPLACE INTO objects (path, type, exist, sync_id, size, mtime, hash, updater)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  st.Bind(1, o.path)
      .Bind(2, static_cast<uint64_t>(o.type))
      .Bind(3, static_cast<uint64_t>(o.exists ? 1 : 0))
      .Bind(4, o.sync_id)
      .Bind(5, o.size)
      .Bind(6, static_cast<uint64_t>(o.mtime))
      .Bind(7, o.hash)
      .Bind(8, o.updater);
  return st.Step() == SQLITE_DONE ? 0 : ERR_IO;
}

int ServerStore::Get(const std::string& path, ServerObject* out) {
  MutexLock lock(&m_mutex);
  return Load(path, out);
}

int ServerStore::Begin() {
  // IMMEDIATE takes the write lock at once, so the counter cannot be moved by another writer
  // between the update and the read in NextSyncId.
  return Exec("BEGIN IMMEDIATE");
}

int ServerStore::Commit() {
  return Exec("COMMIT");
}

void ServerStore::Rollback() {
  Exec("ROLLBACK");
}

// Commits when rc is 0; rolls back when rc was an error or the commit failed; returns the first
// error.
int ServerStore::Finish(int rc) {
  if (rc == 0) {
    rc = Commit();
  }
  if (rc < 0) {
    Rollback();
  }
  return rc;
}

int ServerStore::NextSyncId(uint64_t* id) {
  // The stored counter, not a copy of it, is what goes up: the transaction
  // then never hands out a number that is already taken.
  Stmt st(m_db.get(), "UPDATE meta SET value = value + 1 WHERE key = 'sync_id'");
  if (st.Step() != SQLITE_DONE) {
    return ERR_IO;
  }
  return ReadCounter(id);
}

int ServerStore::Pull(uint64_t from, size_t max, uint64_t* reply_id,
                      std::vector<ServerObject>* events) {
  events->clear();
  MutexLock lock(&m_mutex);
  // One read transaction gives the counter and the rows from the same snapshot, so reply_id
  // matches the events.
  if (Exec("BEGIN") < 0) {
    return ERR_IO;
  }
  // Tombstones go to every client, also to one starting from 0: a first
  // pull that is cut short is made again from 0, and a removal made
  // meanwhile must reach it then.
  std::string head = std::string("SELECT ") + kServerStoreColumns + " FROM objects WHERE ";
  // When every event fits, the reply carries the counter, and the client is then up to date.
  int rc = ReadCounter(reply_id);
  if (rc == 0) {
    // Ordering by sync_id and then path keeps the cut point stable between calls.
    std::string sql = head + "sync_id > ? ORDER BY sync_id, path LIMIT ?";
    Stmt st(m_db.get(), sql.c_str());
    // Sync ids are stored as signed 64-bit numbers and never reach the sign
    // bit; a larger `from` must not wrap round to a bound below every id.
    const uint64_t bound = from > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : from;
    st.Bind(1, bound).Bind(2, static_cast<uint64_t>(max));
    int r;
    while ((r = st.Step()) == SQLITE_ROW) {
      events->emplace_back();
      st.Row(&events->back());
    }
    if (r != SQLITE_DONE) {
      rc = ERR_IO;
    }
  }
  // With max = 3 and rows (5 /a) (6 /b) (6 /c) (6 /d) (7 /e), the limit stops at /c; /d is added,
  // so more than max events can go back, and as 7 exists reply_id becomes 6, from where the next
  // pull starts.
  if (rc == 0 && events->size() == max && max > 0) {
    // The rest of the last change goes along, so that a client never stores
    // a sync id of which it has seen only part.
    ServerObject last = events->back();
    std::string sql = head + "sync_id = ? AND path > ? ORDER BY path";
    Stmt more(m_db.get(), sql.c_str());
    more.Bind(1, last.sync_id).Bind(2, last.path);
    int r;
    while ((r = more.Step()) == SQLITE_ROW) {
      events->emplace_back();
      more.Row(&events->back());
    }
    Stmt later(m_db.get(), "SELECT 1 FROM objects WHERE sync_id > ? LIMIT 1");
    later.Bind(1, last.sync_id);
    int l = later.Step();
    // A failure of either query gives ERR_IO, and the events are cleared below.
    if (r != SQLITE_DONE || (l != SQLITE_ROW && l != SQLITE_DONE)) {
      rc = ERR_IO;
    } else if (l == SQLITE_ROW) {
      *reply_id = last.sync_id;
    }
  }
  // Ends the read transaction whatever happened above.
  Exec("COMMIT");
  if (rc < 0) {
    events->clear();
  }
  return rc;
}

// Called with m_mutex held. Type 0 is a file and 1 a directory; the tests run in order, and the
// first that applies gives the answer.
int ServerStore::Check(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
                       ServerObject* current) {
  ServerObject cur;
  int rc = Load(path, &cur);
  if (rc < 0) {
    return rc;
  }
  const bool found = rc == STORE_OK;
  // A directory asked for again when it is already live: the caller gets its row back with
  // STORE_EXISTS.
  if (found && cur.exists && cur.type == 1 && type == 1) {
    *current = cur;
    return STORE_EXISTS;
  }
  if (found && cur.exists && cur.type != type) {
    return STORE_CONFLICT;
  }
  // The path changed after the version the client based this on; it has to pull first.
  if (found && cur.exists && cur.sync_id > base) {
    return STORE_WAIT;
  }
  // A removal the client has not seen means wait; base 0 skips this, so a removed path can be
  // created again, e.g. removed at 9, base 0 passes, base 5 waits.
  if (found && !cur.exists && base != 0 && cur.sync_id > base) {
    return STORE_WAIT;
  }
  // Every ancestor is checked, "/a/b" and then "/a" for "/a/b/c"; a live file among them means
  // wait.
  for (std::string p = ServerPathParent(path); !p.empty(); p = ServerPathParent(p)) {
    ServerObject parent;
    rc = Load(p, &parent);
    if (rc < 0) {
      return rc;
    }
    if (rc == STORE_OK && parent.exists && parent.type == 0) {
      return STORE_WAIT;
    }
  }
  if (type == 0 && m_options.quota_bytes > 0) {
    Stmt st(m_db.get(), "SELECT COALESCE(SUM(size), 0) FROM objects WHERE exist = 1 AND type = 0");
    if (st.Step() != SQLITE_ROW) {
      return ERR_IO;
    }
    uint64_t total = st.U64(0);
    // The size of the file being replaced is taken out: with quota 100 and total 80, 30 of it the
    // current file, a new size of 50 passes (50 ≤ 100 - 50) and 51 fails.
    if (found && cur.exists) {
      total -= cur.size;
    }
    // Written so that a huge announced size cannot wrap the sum round.
    if (total > m_options.quota_bytes || size > m_options.quota_bytes - total) {
      return STORE_QUOTA;
    }
  }
  // current is filled whenever a row exists, tombstones included, so CommitFile can tell whether
  // old content exists.
  if (found) {
    *current = cur;
  }
  return STORE_OK;
}

int ServerStore::CheckUpload(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
                             ServerObject* current) {
  MutexLock lock(&m_mutex);
  return Check(path, base, type, size, current);
}

// --- content -------------------------------------------------------------

int ServerStore::NewTempPath(ScopedTempPath* out) {
  std::string tmpl;
  {
    MutexLock lock(&m_mutex);
    // The sequence number is taken under the lock so names differ between threads; mkostemp still
    // adds its own random suffix.
    tmpl = m_root + "/tmp/t" + std::to_string(++m_tmp_seq) + "-XXXXXX";
  }
  // Only the name is kept; the descriptor is closed when fd leaves scope.
  ScopedFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): mkstemp: %s\n", __LINE__,
                   strerror(errno));
    return ERR_IO;
  }
  *out = ScopedTempPath(tmpl);
  return 0;
}

std::string ServerStore::FdPath(int fd) {
  // Opening this path opens the file the descriptor refers to, even after its name in content/ is
  // gone.
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string ServerStore::VersionPath(uint64_t sync_id) const {
  return m_root + "/versions/" + std::to_string(sync_id);
}

void ServerStore::UnlinkVersions(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    // Failures are not checked: a signature file that is already gone needs nothing more.
    unlinkat(m_versions_fd.get(), std::to_string(id).c_str(), 0);
  }
}

void ServerStore::UnlinkContent(uint64_t sync_id) {
  // ENOENT is not warned about, since the content being gone is the end wanted.
  if (unlinkat(m_content_fd.get(), std::to_string(sync_id).c_str(), 0) != 0 && errno != ENOENT) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] server-store(%d): could not drop version %llu: %s\n", __LINE__,
                   static_cast<unsigned long long>(sync_id), strerror(errno));
  }
}

int ServerStore::MirrorFile(const std::string& path, uint64_t sync_id) {
  const std::string name = std::to_string(sync_id);
  // tmp/ gives StoreFsLinkInto a scratch name, "link-" plus the id, next to the content name and
  // the files/ path.
  const int rc = StoreFsLinkInto(m_content_fd.get(), name, m_files_fd.get(), path, m_tmp_fd.get(),
                                 "link-" + name);
  if (rc < 0) {
    // Downloads read content/, so nothing is served wrong; the next start
    // brings files/ up to date.
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] server-store(%d): could not put '%s' into files/: %s\n", __LINE__,
                   path.c_str(), GetErrorString(rc));
  }
  return rc;
}

// Makes the uploaded content ready outside the commit: a delta is patched against the stored
// version base, whole content is moved in, and then size and MD4 are checked and a signature is
// made. Any return before the end leaves staged untouched.
int ServerStore::StageContent(const std::string& path, uint64_t base, bool is_delta,
                              const std::string& received, uint64_t size, const std::string& hash,
                              StagedContent* staged) {
  ScopedTempPath content;
  int rc = NewTempPath(&content);
  if (rc < 0) {
    return rc;
  }
  if (is_delta) {
    ScopedFd basis;
    {
      MutexLock lock(&m_mutex);
      ServerObject cur;
      rc = Load(path, &cur);
      if (rc < 0) {
        return rc;
      }
      // A delta is taken only against the live file whose current version is exactly base.
      if (rc != STORE_OK || !cur.exists || cur.type != 0 || cur.sync_id != base) {
        Logger::LogMsg(Logger::L_NOTICE, kTag,
                       "[NOTE] server-store(%d): no version %llu of '%s' to patch\n", __LINE__,
                       static_cast<unsigned long long>(base), path.c_str());
        return STORE_BADCONTENT;
      }
      // The descriptor keeps this version even if a commit replaces it.
      rc = StoreFsOpenFile(m_content_fd.get(), std::to_string(base), &basis);
      if (rc < 0) {
        return rc;
      }
    }
    // The patch runs without the lock, reading the basis through the open descriptor.
    rc = m_ops->Patch(FdPath(basis.get()), received, content.path());
    if (rc < 0) {
      Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server-store(%d): bad delta for '%s'\n",
                     __LINE__, path.c_str());
      return STORE_BADCONTENT;
    }
  } else if (rename(received.c_str(), content.path().c_str()) != 0) {
    return ERR_IO;
  }
  struct stat st;
  if (stat(content.path().c_str(), &st) != 0) {
    return ERR_IO;
  }
  std::string digest;
  rc = m_ops->Md4Hex(content.path(), &digest);
  if (rc < 0) {
    return rc;
  }
  // Only A to F are folded to lower case before the announced hash is compared with the digest.
  std::string want = hash;
  for (char& c : want) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Both the size on disk and the digest must match what the client announced.
  if (static_cast<uint64_t>(st.st_size) != size || digest != want) {
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] server-store(%d): '%s' arrived with %llu bytes, MD4 %s; announced "
                   "%llu bytes, %s\n",
                   __LINE__, path.c_str(), static_cast<unsigned long long>(st.st_size),
                   digest.c_str(), static_cast<unsigned long long>(size), hash.c_str());
    return STORE_BADCONTENT;
  }
  ScopedTempPath sig;
  rc = NewTempPath(&sig);
  if (rc < 0) {
    return rc;
  }
  // The signature of the new content is what later downloads can take as a delta base.
  rc = m_ops->Signature(content.path(), sig.path());
  if (rc < 0) {
    return rc;
  }
  // The commit holds the store's lock, which every other upload waits for:
  // the content goes to the disk here, so that placing it under the lock
  // only writes names.
  rc = StoreFsSync(content.path());
  if (rc == 0) {
    rc = StoreFsSync(sig.path());
  }
  if (rc < 0) {
    return rc;
  }
  staged->content = std::move(content);
  staged->signature = std::move(sig);
  staged->size = size;
  // The stored hash is the computed digest, not the client's spelling of it.
  staged->hash = digest;
  return STORE_OK;
}

// --- changes -------------------------------------------------------------

int ServerStore::MakeParents(const std::string& path, uint32_t mtime, const std::string& updater) {
  // Walks up to the first live ancestor, then creates the missing ones from the top down: for
  // "/a/b/c" with neither parent live, "/a" and then "/a/b", each taking the next sync id. A
  // removed ancestor counts as missing and is made again.
  std::vector<std::string> missing;
  for (std::string p = ServerPathParent(path); !p.empty(); p = ServerPathParent(p)) {
    ServerObject o;
    int rc = Load(p, &o);
    if (rc < 0) {
      return rc;
    }
    if (rc == STORE_OK && o.exists) {
      break;  // a live directory (a live file was refused by the checks)
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    ServerObject dir;
    const int rc = InsertDirectory(*it, mtime, updater, &dir);
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

int ServerStore::InsertDirectory(const std::string& path, uint32_t mtime,
                                 const std::string& updater, ServerObject* out) {
  out->path = path;
  out->type = 1;
  out->exists = true;
  out->mtime = mtime;
  out->updater = updater;
  const int rc = NextSyncId(&out->sync_id);
  return rc < 0 ? rc : StoreRow(*out);
}

int ServerStore::CheckFilesDir(const std::string& dir, const std::string& path) {
  // The directory path inside files/ must not hold a link or a file; the error is logged and
  // returned.
  const int rc = StoreFsCheckDir(m_files_fd.get(), dir);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] server-store(%d): files/ cannot take '%s': a link or a file is in "
                   "the way\n",
                   __LINE__, path.c_str());
  }
  return rc;
}

int ServerStore::PruneVersions(const std::string& path, std::vector<uint64_t>* dropped) {
  {
    // LIMIT -1 OFFSET n skips the n newest and returns the rest: with versions_kept 8 and 10 rows,
    // the 2 oldest are dropped.
    Stmt st(m_db.get(),
            "SELECT sync_id FROM versions WHERE path = ? ORDER BY sync_id DESC LIMIT -1 OFFSET ?");
    st.Bind(1, path).Bind(2, static_cast<uint64_t>(m_options.versions_kept));
    while (st.Step() == SQLITE_ROW) {
      dropped->push_back(st.U64(0));
    }
  }
  // The ids go back to the caller, which unlinks the signature files after the lock is released.
  for (uint64_t id : *dropped) {
    Stmt del(m_db.get(), "DELETE FROM versions WHERE path = ? AND sync_id = ?");
    del.Bind(1, path).Bind(2, id);
    if (del.Step() != SQLITE_DONE) {
      return ERR_IO;
    }
  }
  return 0;
}

// Every signature record of the path, for when it becomes a directory or is removed.
int ServerStore::DropVersions(const std::string& path, std::vector<uint64_t>* dropped) {
  {
    Stmt st(m_db.get(), "SELECT sync_id FROM versions WHERE path = ?");
    st.Bind(1, path);
    while (st.Step() == SQLITE_ROW) {
      dropped->push_back(st.U64(0));
    }
  }
  Stmt del(m_db.get(), "DELETE FROM versions WHERE path = ?");
  del.Bind(1, path);
  return del.Step() == SQLITE_DONE ? 0 : ERR_IO;
}

// Commits a staged file: checks again, writes rows and places files in one transaction, then
// mirrors it into files/ and drops the old content.
int ServerStore::CommitFile(const std::string& path, uint64_t base, StagedContent* staged,
                            uint32_t mtime, const std::string& updater, ServerObject* out) {
  std::vector<uint64_t> dropped;
  {
    MutexLock lock(&m_mutex);
    ServerObject cur;
    // Checked again under the lock, as the path may have changed since CheckUpload and the
    // staging.
    int rc = Check(path, base, 0, staged->size, &cur);
    if (rc != STORE_OK) {
      return rc;
    }
    // A link planted in files/ is refused before anything is committed.
    rc = CheckFilesDir(ServerPathParent(path), path);
    if (rc < 0) {
      return rc;
    }
    if (Begin() < 0) {
      return ERR_IO;
    }
    ServerObject obj;
    obj.path = path;
    obj.type = 0;
    obj.exists = true;
    obj.size = staged->size;
    obj.mtime = mtime;
    obj.hash = staged->hash;
    obj.updater = updater;
    rc = MakeParents(path, mtime, updater);
    if (rc == 0) {
      rc = NextSyncId(&obj.sync_id);
    }
    if (rc == 0) {
      rc = StoreRow(obj);
    }
    const std::string name = std::to_string(obj.sync_id);
    // With versions_kept 0 no signature is stored, and OpenForDownload never offers a delta base.
    if (rc == 0 && m_options.versions_kept > 0) {
      Stmt st(m_db.get(), "INSERT OR REPLACE INTO versions (path, sync_id) VALUES (?, ?)");
      st.Bind(1, path).Bind(2, obj.sync_id);
      rc = st.Step() == SQLITE_DONE ? 0 : ERR_IO;
      if (rc == 0) {
        rc = PruneVersions(path, &dropped);
      }
      if (rc == 0) {
        rc = StoreFsPlace(staged->signature.path(), m_versions_fd.get(), name);
      }
      if (rc == 0) {
        staged->signature.Release();
      }
    }
    // The content is in place, under the number the row names, before the
    // row is.
    if (rc == 0) {
      rc = StoreFsPlace(staged->content.path(), m_content_fd.get(), name);
    }
    if (rc == 0) {
      staged->content.Release();
      // A crash here leaves content placed under an id no committed row names.
      CrashPoint("upload-staged");
    }
    // After a rollback the counter goes back, so the next change takes this same id again; the
    // files placed under it are unlinked first.
    rc = Finish(rc);
    if (rc < 0) {
      UnlinkVersions({obj.sync_id});
      UnlinkContent(obj.sync_id);
      return rc;
    }
    CrashPoint("upload-committed");
    // A failure of the mirror is only logged; the change stays committed.
    MirrorFile(path, obj.sync_id);
    CrashPoint("upload-mirrored");
    // The old version's content goes only after the new one is committed; a download that opened
    // it keeps its descriptor.
    if (cur.exists && cur.type == 0) {
      UnlinkContent(cur.sync_id);
    }
    *out = obj;
  }
  UnlinkVersions(dropped);
  return STORE_OK;
}

int ServerStore::MakeDirectory(const std::string& path, uint64_t base, uint32_t mtime,
                               const std::string& updater, ServerObject* out) {
  std::vector<uint64_t> dropped;
  {
    MutexLock lock(&m_mutex);
    ServerObject cur;
    int rc = Check(path, base, 1, 0, &cur);
    // For a live directory the caller gets the current row along with STORE_EXISTS.
    if (rc == STORE_EXISTS) {
      *out = cur;
    }
    if (rc != STORE_OK) {
      return rc;
    }
    // The path itself is checked here, since the directory is made at the path.
    rc = CheckFilesDir(path, path);
    if (rc < 0) {
      return rc;
    }
    if (Begin() < 0) {
      return ERR_IO;
    }
    ServerObject obj;
    rc = MakeParents(path, mtime, updater);
    if (rc == 0) {
      rc = InsertDirectory(path, mtime, updater, &obj);
    }
    if (rc == 0) {
      // Signature records left by an earlier file at this path are dropped.
      rc = DropVersions(path, &dropped);
    }
    rc = Finish(rc);
    if (rc < 0) {
      return rc;
    }
    CrashPoint("mkdir-committed");
    // Made in files/ only after the commit; a failure is logged, not returned.
    rc = StoreFsMkdir(m_files_fd.get(), path);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] server-store(%d): could not put '%s' into files/: %s\n", __LINE__,
                     path.c_str(), GetErrorString(rc));
    }
    *out = obj;
  }
  UnlinkVersions(dropped);
  return STORE_OK;
}

// known is the latest sync id the client has seen; kAnyObjectType matches either type.
int ServerStore::Remove(const std::string& path, uint64_t known, int type, uint64_t* new_id) {
  std::vector<uint64_t> dropped;
  {
    MutexLock lock(&m_mutex);
    ServerObject cur;
    int rc = Load(path, &cur);
    if (rc < 0) {
      return rc;
    }
    if (rc != STORE_OK || !cur.exists) {
      return STORE_NOENT;
    }
    if (type != kAnyObjectType && cur.type != type) {
      return STORE_CONFLICT;
    }
    if (cur.sync_id > known) {
      return STORE_WAIT;
    }
    std::vector<std::string> paths{path};
    std::vector<uint64_t> contents;
    if (cur.type == 0) {
      contents.push_back(cur.sync_id);
    } else {
      // For a directory every live descendant is gathered; one changed after known means wait,
      // before anything is written.
      Stmt st(m_db.get(),
              "SELECT path, sync_id, type FROM objects WHERE path > ? AND path < ? AND exist = 1");
      st.Bind(1, BelowStart(path)).Bind(2, BelowEnd(path));
      int r;
      while ((r = st.Step()) == SQLITE_ROW) {
        if (st.U64(1) > known) {
          return STORE_WAIT;
        }
        paths.push_back(st.Text(0));
        if (st.U64(2) == 0) {
          contents.push_back(st.U64(1));
        }
      }
      if (r != SQLITE_DONE) {
        return ERR_IO;
      }
    }
    if (Begin() < 0) {
      return ERR_IO;
    }
    uint64_t id = 0;
    // One id for the whole removal, so the directory and everything below it form one change,
    // which Pull hands out together.
    rc = NextSyncId(&id);
    for (const std::string& p : paths) {
      // The first error stops the loop, and Finish rolls back every update.
      if (rc < 0) {
        break;
      }
      Stmt up(m_db.get(),
              "UPDATE objects SET exist = 0, sync_id = ?, size = 0, hash = '' WHERE path = ?");
      up.Bind(1, id).Bind(2, p);
      rc = up.Step() == SQLITE_DONE ? 0 : ERR_IO;
      if (rc == 0) {
        rc = DropVersions(p, &dropped);
      }
    }
    rc = Finish(rc);
    if (rc < 0) {
      return rc;
    }
    CrashPoint("remove-committed");
    // Rows first: a tombstoned path is never served, and content a failed
    // removal leaves behind is cleared at the next start.
    rc = StoreFsRemove(m_files_fd.get(), path);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] server-store(%d): could not remove the content of '%s'\n", __LINE__,
                     path.c_str());
    }
    // The content of every file removed, the descendants included.
    for (uint64_t c : contents) {
      UnlinkContent(c);
    }
    *new_id = id;
  }
  UnlinkVersions(dropped);
  return STORE_OK;
}

// Opens the current version of a path for a client that holds version known.
int ServerStore::OpenForDownload(const std::string& path, uint64_t known, ServerObject* obj,
                                 ScopedFd* fd, std::string* base_sig) {
  MutexLock lock(&m_mutex);
  int rc = Load(path, obj);
  if (rc < 0) {
    return rc;
  }
  if (rc != STORE_OK || !obj->exists) {
    return STORE_NOENT;
  }
  // known equal to the current id means the client already has this version.
  if (obj->sync_id == known) {
    return STORE_UPTODATE;
  }
  base_sig->clear();
  // A directory has no content; fd is left untouched.
  if (obj->type == 1) {
    return STORE_OK;
  }
  // Opened under the lock, so a commit that unlinks this version afterwards cannot take it away
  // from the download.
  rc = StoreFsOpenFile(m_content_fd.get(), std::to_string(obj->sync_id), fd);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] server-store(%d): no content for version %llu of '%s': %s\n", __LINE__,
                   static_cast<unsigned long long>(obj->sync_id), path.c_str(), GetErrorString(rc));
    return rc;
  }
  // base_sig is set only while the signature of the client's version is still kept; otherwise it
  // stays empty and no delta base is offered.
  if (known != 0) {
    Stmt st(m_db.get(), "SELECT 1 FROM versions WHERE path = ? AND sync_id = ?");
    st.Bind(1, path).Bind(2, known);
    if (st.Step() == SQLITE_ROW) {
      *base_sig = VersionPath(known);
    }
  }
  return STORE_OK;
}
