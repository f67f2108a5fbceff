// ServerStore's start-up repair: content/, versions/ and files/ are made to
// agree with the rows, whatever point an earlier run stopped at. The rows
// are the truth; a file that no row names is removed, and what the rows
// name is put in place. Runs in Open, under m_mutex, before any request.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "server/content_ops.h"
#include "server/server_store.h"
#include "server/server_store_stmt.h"
#include "server/store_fs.h"

namespace {

const char kTag[] = "server_store_debug";

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 19) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

int ServerStore::Repair() {
  int rc = RepairTree(m_files_fd.get(), "");
  if (rc == 0) {
    rc = RepairLiveRows();
  }
  if (rc == 0) {
    rc = SweepNumbered(m_content_fd.get(), "content",
                       "SELECT 1 FROM objects WHERE sync_id = ? AND exist = 1 AND type = 0");
  }
  if (rc == 0) {
    rc = SweepNumbered(m_versions_fd.get(), "versions", "SELECT 1 FROM versions WHERE sync_id = ?");
  }
  return rc;
}

// Removes what the rows do not hold from the directory `dir_fd` of files/
// (the store path `dir`): entries without a live row, and entries of
// another kind than their row (a link is never right).
int ServerStore::RepairTree(int dir_fd, const std::string& dir) {
  std::vector<StoreFsEntry> entries;
  int rc = StoreFsList(dir_fd, &entries);
  if (rc < 0) {
    return rc;
  }
  for (const StoreFsEntry& e : entries) {
    const std::string path = dir + "/" + e.name;
    ServerObject row;
    rc = Load(path, &row);
    if (rc < 0) {
      return rc;
    }
    const bool live = rc == STORE_OK && row.exists;
    const bool is_dir = S_ISDIR(e.st.st_mode);
    if (live && row.type == 1 && is_dir) {
      ScopedFd sub(openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      rc = sub.valid() ? RepairTree(sub.get(), path) : ERR_IO;
      if (rc < 0) {
        return rc;
      }
      continue;
    }
    if (live && row.type == 0 && S_ISREG(e.st.st_mode)) {
      continue;  // which content it is, is settled by RepairLiveRows
    }
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] server-store(%d): repair: removing '%s' from files/ (%s)\n", __LINE__,
                   path.c_str(), live ? "of another kind than its row" : "no live row");
    rc = StoreFsRemove(dir_fd, e.name);
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

// Puts every live row's object into files/: a directory is made, a file
// becomes a further name of its content/ version. A live file without its
// content/ version (a store from before content/ existed) is adopted.
int ServerStore::RepairLiveRows() {
  std::vector<ServerObject> unversioned;
  {
    std::string sql = std::string("SELECT ") + kServerStoreColumns +
                      " FROM objects WHERE exist = 1 ORDER BY path";
    Stmt st(&m_stmts, m_db.get(), sql.c_str());
    int r;
    while ((r = st.Step()) == SQLITE_ROW) {
      ServerObject row;
      st.Row(&row);
      if (row.type == 1) {
        const int rc = StoreFsMkdir(m_files_fd.get(), row.path);
        if (rc < 0) {
          return rc;
        }
        continue;
      }
      struct stat want;
      if (fstatat(m_content_fd.get(), std::to_string(row.sync_id).c_str(), &want,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        unversioned.push_back(row);
        continue;
      }
      ScopedFd have;
      struct stat st_have;
      if (StoreFsOpenFile(m_files_fd.get(), row.path, &have) == 0 &&
          fstat(have.get(), &st_have) == 0 && st_have.st_dev == want.st_dev &&
          st_have.st_ino == want.st_ino) {
        continue;
      }
      Logger::LogMsg(Logger::L_NOTICE, kTag,
                     "[NOTE] server-store(%d): repair: putting version %llu of '%s' into files/\n",
                     __LINE__, static_cast<unsigned long long>(row.sync_id), row.path.c_str());
      const int rc = MirrorFile(row.path, row.sync_id);
      if (rc < 0) {
        return rc;
      }
    }
    if (r != SQLITE_DONE) {
      return ERR_IO;
    }
  }
  for (const ServerObject& row : unversioned) {
    const int rc = Adopt(row);
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

// A live file row whose content/ version is missing. The file at its place
// in files/ is taken as that version when it matches the row; a file that
// does not match is what the last upload left there before its row could
// follow, and becomes a new version; with nothing there the file is lost
// and recorded as removed. Either change takes a new sync id, so that
// clients learn of it.
int ServerStore::Adopt(const ServerObject& row) {
  ScopedFd fd;
  struct stat st;
  std::string digest;
  int rc = StoreFsOpenFile(m_files_fd.get(), row.path, &fd);
  const bool present = rc == 0;
  if (present) {
    rc = fstat(fd.get(), &st) == 0 ? m_ops->Md4Hex(FdPath(fd.get()), &digest) : ERR_IO;
  }
  // Only a file that is not there is lost; one that cannot be read now
  // stops the start instead.
  if (rc < 0 && rc != ERR_NOENT) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): repair: cannot read '%s': %s\n",
                   __LINE__, row.path.c_str(), GetErrorString(rc));
    return rc;
  }
  ServerObject now = row;
  const bool same = present && static_cast<uint64_t>(st.st_size) == row.size && digest == row.hash;
  std::vector<uint64_t> dropped;
  if (!same) {
    rc = Begin();
    if (rc < 0) {
      return rc;
    }
    rc = NextSyncId(&now.sync_id);
    if (present) {
      now.size = static_cast<uint64_t>(st.st_size);
      now.hash = digest;
    } else {
      now.exists = false;
      now.size = 0;
      now.hash.clear();
      if (rc == 0) {
        rc = DropVersions(row.path, &dropped);
      }
    }
    if (rc == 0) {
      rc = StoreRow(now);
    }
    rc = Finish(rc);
    if (rc < 0) {
      return rc;
    }
  }
  const unsigned long long version = row.sync_id;
  if (same) {
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] server-store(%d): repair: version %llu of '%s' taken from files/\n",
                   __LINE__, version, row.path.c_str());
  } else if (present) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] server-store(%d): repair: '%s' in files/ differs from its version "
                   "%llu; kept as version %llu\n",
                   __LINE__, row.path.c_str(), version,
                   static_cast<unsigned long long>(now.sync_id));
  } else {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] server-store(%d): repair: version %llu of '%s' has no content; "
                   "recorded as removed\n",
                   __LINE__, version, row.path.c_str());
  }
  UnlinkVersions(dropped);
  if (!present) {
    return 0;
  }
  // The file stays where it is and gains its content/ name.
  if (linkat(AT_FDCWD, FdPath(fd.get()).c_str(), m_content_fd.get(),
             std::to_string(now.sync_id).c_str(), AT_SYMLINK_FOLLOW) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server-store(%d): repair: link '%s': %s\n",
                   __LINE__, row.path.c_str(), strerror(errno));
    return ERR_IO;
  }
  return 0;
}

// Removes the files of `dir_fd` (content/ or versions/) whose number no row
// names: `sql` selects a row for the number.
int ServerStore::SweepNumbered(int dir_fd, const char* what, const char* sql) {
  std::vector<StoreFsEntry> entries;
  int rc = StoreFsList(dir_fd, &entries);
  if (rc < 0) {
    return rc;
  }
  for (const StoreFsEntry& e : entries) {
    if (AllDigits(e.name) && S_ISREG(e.st.st_mode)) {
      Stmt st(&m_stmts, m_db.get(), sql);
      st.Bind(1, static_cast<uint64_t>(strtoull(e.name.c_str(), nullptr, 10)));
      const int r = st.Step();
      if (r == SQLITE_ROW) {
        continue;
      }
      if (r != SQLITE_DONE) {
        return ERR_IO;
      }
    }
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server-store(%d): repair: removing %s/%s\n",
                   __LINE__, what, e.name.c_str());
    rc = StoreFsRemove(dir_fd, e.name);
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}
