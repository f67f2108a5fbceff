#include "server/server_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <openssl/rand.h>
#include <sqlite3.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/sqlite_util.h"
#include "server/content_ops.h"
#include "server/path_check.h"
#include "server/store_fs.h"

namespace {

const char kTag[] = "server_store_debug";

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS objects (path TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    " exist INTEGER NOT NULL, sync_id INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, hash TEXT NOT NULL, updater TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS objects_sync_id ON objects (sync_id);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta (key, value) VALUES ('sync_id', 0);"
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS versions (path TEXT NOT NULL, sync_id INTEGER NOT NULL,"
    " PRIMARY KEY (path, sync_id));";

const char kColumns[] = "path, type, exist, sync_id, size, mtime, hash, updater";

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

// The end of the key range of everything below `path`: "/a/" < x < "/a0".
std::string BelowStart(const std::string& path) {
  return path + "/";
}
std::string BelowEnd(const std::string& path) {
  return path + "0";
}

}  // namespace

// A statement of this store: a failed prepare, which only a fault in the
// schema causes, is logged here. Used under m_mutex only.
class ServerStore::Stmt : public SQLiteStatement {
 public:
  Stmt(sqlite3* db, const char* sql) : SQLiteStatement(db, sql) {
    if (!ok()) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): prepare: %s\n", __LINE__,
                     sqlite3_errmsg(db));
    }
  }
  void Row(ServerObject* o) const {
    o->path = Text(0);
    o->type = static_cast<uint8_t>(U64(1));
    o->exists = U64(2) != 0;
    o->sync_id = U64(3);
    o->size = U64(4);
    o->mtime = static_cast<uint32_t>(U64(5));
    o->hash = Text(6);
    o->updater = Text(7);
  }
};

ServerStore::ServerStore(ContentOps* ops) : m_ops(ops) {}

ServerStore::~ServerStore() {
  if (m_db != nullptr) {
    sqlite3_close(m_db);
  }
  if (m_files_fd >= 0) {
    close(m_files_fd);
  }
}

int ServerStore::Open(const std::string& root, const Options& options) {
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
  for (const char* sub : {"/files", "/versions", "/tmp"}) {
    if (rc == 0) {
      rc = MakeDir(m_root + sub);
    }
  }
  if (rc < 0) {
    return rc;
  }
  // Staged files of an earlier run were never committed.
  int tmp_fd = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) {
    return ERR_IO;
  }
  StoreFsRemove(tmp_fd, "/tmp");
  rc = StoreFsMkdir(tmp_fd, "/tmp");
  close(tmp_fd);
  if (rc < 0) {
    return rc;
  }
  m_files_fd = open((m_root + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_files_fd < 0) {
    return ERR_IO;
  }
  std::string db_path = m_root + "/meta.sqlite";
  if (sqlite3_open_v2(db_path.c_str(), &m_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): open '%s': %s\n", __LINE__,
                   db_path.c_str(), m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return ERR_IO;
  }
  sqlite3_busy_timeout(m_db, 5000);
  if (Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") < 0 || Exec(kSchema) < 0) {
    return ERR_IO;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  Stmt s(m_db, "SELECT value FROM meta WHERE key = 'sync_id'");
  if (s.Step() != SQLITE_ROW) {
    return ERR_IO;
  }
  m_sync_id = s.U64(0);
  return 0;
}

int ServerStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): %s\n", __LINE__,
                   err != nullptr ? err : "?");
    sqlite3_free(err);
    return ERR_IO;
  }
  return 0;
}

void ServerStore::AddFixedSession(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fixed_sessions[id] = id;
}

int ServerStore::NewSession(const std::string& user, std::string* id) {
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
  std::lock_guard<std::mutex> lock(m_mutex);
  Stmt st(m_db, "INSERT INTO sessions (id, user) VALUES (?, ?)");
  st.Bind(1, s).Bind(2, user);
  if (st.Step() != SQLITE_DONE) {
    return ERR_IO;
  }
  *id = s;
  return 0;
}

bool ServerStore::FindSession(const std::string& id, std::string* user) {
  if (id.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_fixed_sessions.find(id);
  if (it != m_fixed_sessions.end()) {
    *user = it->second;
    return true;
  }
  Stmt st(m_db, "SELECT user FROM sessions WHERE id = ?");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) {
    return false;
  }
  *user = st.Text(0);
  return true;
}

uint64_t ServerStore::CurrentSyncId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sync_id;
}

int ServerStore::LoadLocked(const std::string& path, ServerObject* out) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM objects WHERE path = ?";
  Stmt st(m_db, sql.c_str());
  st.Bind(1, path);
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    st.Row(out);
    return STORE_OK;
  }
  return rc == SQLITE_DONE ? static_cast<int>(STORE_NOENT) : static_cast<int>(ERR_IO);
}

int ServerStore::StoreRowLocked(const ServerObject& o) {
  Stmt st(m_db,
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
  std::lock_guard<std::mutex> lock(m_mutex);
  return LoadLocked(path, out);
}

int ServerStore::BeginLocked() {
  return Exec("BEGIN IMMEDIATE");
}

int ServerStore::CommitLocked() {
  return Exec("COMMIT");
}

void ServerStore::RollbackLocked() {
  Exec("ROLLBACK");
  Stmt s(m_db, "SELECT value FROM meta WHERE key = 'sync_id'");
  if (s.Step() == SQLITE_ROW) {
    m_sync_id = s.U64(0);
  }
}

int ServerStore::NextSyncIdLocked(uint64_t* id) {
  Stmt st(m_db, "UPDATE meta SET value = ? WHERE key = 'sync_id'");
  st.Bind(1, m_sync_id + 1);
  if (st.Step() != SQLITE_DONE) {
    return ERR_IO;
  }
  *id = ++m_sync_id;
  return 0;
}

int ServerStore::Pull(uint64_t from, size_t max, uint64_t* reply_id,
                      std::vector<ServerObject>* events) {
  events->clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Exec("BEGIN") < 0) {
    return ERR_IO;
  }
  const char* live = from == 0 ? " AND exist = 1" : "";
  std::string head = std::string("SELECT ") + kColumns + " FROM objects WHERE ";
  int rc = 0;
  {
    std::string sql = head + "sync_id > ?" + live + " ORDER BY sync_id, path LIMIT ?";
    Stmt st(m_db, sql.c_str());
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
  *reply_id = m_sync_id;
  if (rc == 0 && events->size() == max && max > 0) {
    // The rest of the last change goes along, so that a client never stores
    // a sync id of which it has seen only part.
    ServerObject last = events->back();
    std::string sql = head + "sync_id = ? AND path > ?" + live + " ORDER BY path";
    Stmt more(m_db, sql.c_str());
    more.Bind(1, last.sync_id).Bind(2, last.path);
    int r;
    while ((r = more.Step()) == SQLITE_ROW) {
      events->emplace_back();
      more.Row(&events->back());
    }
    std::string later_sql =
        std::string("SELECT 1 FROM objects WHERE sync_id > ?") + live + " LIMIT 1";
    Stmt later(m_db, later_sql.c_str());
    later.Bind(1, last.sync_id);
    int l = later.Step();
    if (r != SQLITE_DONE || (l != SQLITE_ROW && l != SQLITE_DONE)) {
      rc = ERR_IO;
    } else if (l == SQLITE_ROW) {
      *reply_id = last.sync_id;
    }
  }
  Exec("COMMIT");
  if (rc < 0) {
    events->clear();
  }
  return rc;
}

int ServerStore::CheckLocked(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
                             ServerObject* current) {
  ServerObject cur;
  int rc = LoadLocked(path, &cur);
  if (rc < 0) {
    return rc;
  }
  const bool found = rc == STORE_OK;
  if (found && cur.exists && cur.type == 1 && type == 1) {
    *current = cur;
    return STORE_EXISTS;
  }
  if (found && cur.exists && cur.type != type) {
    return STORE_CONFLICT;
  }
  if (found && cur.exists && cur.sync_id > base) {
    return STORE_WAIT;
  }
  if (found && !cur.exists && base != 0 && cur.sync_id > base) {
    return STORE_WAIT;
  }
  for (std::string p = ServerPathParent(path); !p.empty(); p = ServerPathParent(p)) {
    ServerObject parent;
    rc = LoadLocked(p, &parent);
    if (rc < 0) {
      return rc;
    }
    if (rc == STORE_OK && parent.exists && parent.type == 0) {
      return STORE_WAIT;
    }
  }
  if (type == 0 && m_options.quota_bytes > 0) {
    Stmt st(m_db, "SELECT COALESCE(SUM(size), 0) FROM objects WHERE exist = 1 AND type = 0");
    if (st.Step() != SQLITE_ROW) {
      return ERR_IO;
    }
    uint64_t total = st.U64(0);
    if (found && cur.exists) {
      total -= cur.size;
    }
    // Written so that a huge announced size cannot wrap the sum round.
    if (total > m_options.quota_bytes || size > m_options.quota_bytes - total) {
      return STORE_QUOTA;
    }
  }
  if (found) {
    *current = cur;
  }
  return STORE_OK;
}

int ServerStore::CheckUpload(const std::string& path, uint64_t base, uint8_t type, uint64_t size,
                             ServerObject* current) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CheckLocked(path, base, type, size, current);
}

int ServerStore::NewTempPath(ScopedTempPath* out) {
  std::string tmpl;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    tmpl = m_root + "/tmp/t" + std::to_string(++m_tmp_seq) + "-XXXXXX";
  }
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): mkstemp: %s\n", __LINE__,
                   strerror(errno));
    return ERR_IO;
  }
  close(fd);
  *out = ScopedTempPath(tmpl);
  return 0;
}

std::string ServerStore::FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int ServerStore::StageContent(const std::string& path, uint64_t base, bool is_delta,
                              const std::string& received, uint64_t size, const std::string& hash,
                              StagedContent* staged) {
  ScopedTempPath content;
  int rc = NewTempPath(&content);
  if (rc < 0) {
    return rc;
  }
  if (is_delta) {
    int basis_fd = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ServerObject cur;
      rc = LoadLocked(path, &cur);
      if (rc < 0) {
        return rc;
      }
      if (rc != STORE_OK || !cur.exists || cur.type != 0 || cur.sync_id != base) {
        Logger::LogMsg(Logger::L_NOTICE, kTag,
                       "[NOTE] server-store(%d): no version %llu of '%s' to patch\n", __LINE__,
                       static_cast<unsigned long long>(base), path.c_str());
        return STORE_BADCONTENT;
      }
      // The descriptor keeps this version even if a commit replaces it.
      rc = StoreFsOpenFile(m_files_fd, path, &basis_fd);
      if (rc < 0) {
        return rc;
      }
    }
    rc = m_ops->Patch(FdPath(basis_fd), received, content.path());
    close(basis_fd);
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
  std::string want = hash;
  for (char& c : want) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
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
  rc = m_ops->Signature(content.path(), sig.path());
  if (rc < 0) {
    return rc;
  }
  staged->content = std::move(content);
  staged->signature = std::move(sig);
  staged->size = size;
  staged->hash = digest;
  return STORE_OK;
}

int ServerStore::MakeParentsLocked(const std::string& path, uint32_t mtime,
                                   const std::string& updater) {
  std::vector<std::string> missing;
  for (std::string p = ServerPathParent(path); !p.empty(); p = ServerPathParent(p)) {
    ServerObject o;
    int rc = LoadLocked(p, &o);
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
    dir.path = *it;
    dir.type = 1;
    dir.exists = true;
    dir.mtime = mtime;
    dir.updater = updater;
    int rc = NextSyncIdLocked(&dir.sync_id);
    if (rc == 0) {
      rc = StoreRowLocked(dir);
    }
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

std::string ServerStore::VersionPath(uint64_t sync_id) const {
  return m_root + "/versions/" + std::to_string(sync_id);
}

int ServerStore::PruneVersionsLocked(const std::string& path, std::vector<uint64_t>* dropped) {
  {
    Stmt st(m_db,
            "SELECT sync_id FROM versions WHERE path = ? ORDER BY sync_id DESC LIMIT -1 OFFSET ?");
    st.Bind(1, path).Bind(2, static_cast<uint64_t>(m_options.versions_kept));
    while (st.Step() == SQLITE_ROW) {
      dropped->push_back(st.U64(0));
    }
  }
  for (uint64_t id : *dropped) {
    Stmt del(m_db, "DELETE FROM versions WHERE path = ? AND sync_id = ?");
    del.Bind(1, path).Bind(2, id);
    if (del.Step() != SQLITE_DONE) {
      return ERR_IO;
    }
  }
  return 0;
}

int ServerStore::DropVersionsLocked(const std::string& path, std::vector<uint64_t>* dropped) {
  {
    Stmt st(m_db, "SELECT sync_id FROM versions WHERE path = ?");
    st.Bind(1, path);
    while (st.Step() == SQLITE_ROW) {
      dropped->push_back(st.U64(0));
    }
  }
  Stmt del(m_db, "DELETE FROM versions WHERE path = ?");
  del.Bind(1, path);
  return del.Step() == SQLITE_DONE ? 0 : ERR_IO;
}

void ServerStore::UnlinkVersions(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    unlink(VersionPath(id).c_str());
  }
}

int ServerStore::CommitFile(const std::string& path, uint64_t base, StagedContent* staged,
                            uint32_t mtime, const std::string& updater, ServerObject* out) {
  std::vector<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ServerObject cur;
    int rc = CheckLocked(path, base, 0, staged->size, &cur);
    if (rc != STORE_OK) {
      return rc;
    }
    if (BeginLocked() < 0) {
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
    rc = MakeParentsLocked(path, mtime, updater);
    if (rc == 0) {
      rc = NextSyncIdLocked(&obj.sync_id);
    }
    if (rc == 0) {
      rc = StoreRowLocked(obj);
    }
    if (rc == 0 && m_options.versions_kept > 0) {
      Stmt st(m_db, "INSERT OR REPLACE INTO versions (path, sync_id) VALUES (?, ?)");
      st.Bind(1, path).Bind(2, obj.sync_id);
      rc = st.Step() == SQLITE_DONE ? 0 : ERR_IO;
      if (rc == 0) {
        rc = PruneVersionsLocked(path, &dropped);
      }
    }
    if (rc == 0 && m_options.versions_kept > 0 &&
        rename(staged->signature.path().c_str(), VersionPath(obj.sync_id).c_str()) != 0) {
      rc = ERR_IO;
    }
    // The content goes in place last, so that the row never names content
    // that is not there; the transaction makes both visible together.
    if (rc == 0) {
      rc = StoreFsInstall(m_files_fd, path, staged->content.path());
    }
    if (rc == 0) {
      staged->content.Release();
      rc = CommitLocked();
      if (rc < 0) {
        Logger::LogMsg(Logger::L_ERR, kTag,
                       "[ERROR] server-store(%d): commit of '%s' failed after its content was "
                       "installed\n",
                       __LINE__, path.c_str());
      }
    }
    if (rc < 0) {
      RollbackLocked();
      unlink(VersionPath(obj.sync_id).c_str());
      return rc;
    }
    *out = obj;
  }
  UnlinkVersions(dropped);
  return STORE_OK;
}

int ServerStore::MakeDirectory(const std::string& path, uint64_t base, uint32_t mtime,
                               const std::string& updater, ServerObject* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ServerObject cur;
  int rc = CheckLocked(path, base, 1, 0, &cur);
  if (rc == STORE_EXISTS) {
    *out = cur;
  }
  if (rc != STORE_OK) {
    return rc;
  }
  if (BeginLocked() < 0) {
    return ERR_IO;
  }
  ServerObject obj;
  obj.path = path;
  obj.type = 1;
  obj.exists = true;
  obj.mtime = mtime;
  obj.updater = updater;
  std::vector<uint64_t> dropped;
  rc = MakeParentsLocked(path, mtime, updater);
  if (rc == 0) {
    rc = NextSyncIdLocked(&obj.sync_id);
  }
  if (rc == 0) {
    rc = StoreRowLocked(obj);
  }
  if (rc == 0) {
    rc = DropVersionsLocked(path, &dropped);
  }
  if (rc == 0) {
    rc = StoreFsMkdir(m_files_fd, path);
  }
  if (rc == 0) {
    rc = CommitLocked();
  }
  if (rc < 0) {
    RollbackLocked();
    return rc;
  }
  UnlinkVersions(dropped);
  *out = obj;
  return STORE_OK;
}

int ServerStore::Remove(const std::string& path, uint64_t known, uint64_t* new_id) {
  std::vector<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ServerObject cur;
    int rc = LoadLocked(path, &cur);
    if (rc < 0) {
      return rc;
    }
    if (rc != STORE_OK || !cur.exists) {
      return STORE_NOENT;
    }
    if (cur.sync_id > known) {
      return STORE_WAIT;
    }
    std::vector<std::string> paths{path};
    if (cur.type == 1) {
      Stmt st(m_db, "SELECT path, sync_id FROM objects WHERE path > ? AND path < ? AND exist = 1");
      st.Bind(1, BelowStart(path)).Bind(2, BelowEnd(path));
      int r;
      while ((r = st.Step()) == SQLITE_ROW) {
        if (st.U64(1) > known) {
          return STORE_WAIT;
        }
        paths.push_back(st.Text(0));
      }
      if (r != SQLITE_DONE) {
        return ERR_IO;
      }
    }
    if (BeginLocked() < 0) {
      return ERR_IO;
    }
    uint64_t id = 0;
    rc = NextSyncIdLocked(&id);
    for (const std::string& p : paths) {
      if (rc < 0) {
        break;
      }
      Stmt up(m_db,
              "UPDATE objects SET exist = 0, sync_id = ?, size = 0, hash = '' WHERE path = ?");
      up.Bind(1, id).Bind(2, p);
      rc = up.Step() == SQLITE_DONE ? 0 : ERR_IO;
      if (rc == 0) {
        rc = DropVersionsLocked(p, &dropped);
      }
    }
    if (rc == 0) {
      rc = CommitLocked();
    }
    if (rc < 0) {
      RollbackLocked();
      return rc;
    }
    // Rows first: a tombstoned path is never served, so content left behind
    // by a failed removal below is only clutter, never a wrong answer.
    rc = StoreFsRemove(m_files_fd, path);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] server-store(%d): could not remove the content of '%s'\n", __LINE__,
                     path.c_str());
    }
    *new_id = id;
  }
  UnlinkVersions(dropped);
  return STORE_OK;
}

int ServerStore::OpenForDownload(const std::string& path, uint64_t known, ServerObject* obj,
                                 int* fd, std::string* base_sig) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int rc = LoadLocked(path, obj);
  if (rc < 0) {
    return rc;
  }
  if (rc != STORE_OK || !obj->exists) {
    return STORE_NOENT;
  }
  if (obj->sync_id == known) {
    return STORE_UPTODATE;
  }
  base_sig->clear();
  if (obj->type == 1) {
    return STORE_OK;
  }
  rc = StoreFsOpenFile(m_files_fd, path, fd);
  if (rc < 0) {
    return rc;
  }
  if (known != 0) {
    Stmt st(m_db, "SELECT 1 FROM versions WHERE path = ? AND sync_id = ?");
    st.Bind(1, path).Bind(2, known);
    if (st.Step() == SQLITE_ROW) {
      *base_sig = VersionPath(known);
    }
  }
  return STORE_OK;
}
