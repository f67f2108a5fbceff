/*
 * Check and Has each take the lock and call Refresh, which stats the users file and rereads it
 * only when its device, inode, size or times differ from the identity last seen; a failed read
 * leaves no users. The constructor records the file's identity now, so the users passed in stand
 * until the file changes.
 */
#include "server/user_table.h"

#include <sys/stat.h>

#include <utility>

#include "lib/base/log.h"
#include "server/server_options.h"

namespace {

const char kTag[] = "server_debug";

}  // namespace

UserTable::UserTable(std::string path, std::map<std::string, std::string> users)
    : m_path(std::move(path)), m_users(std::move(users)) {
  MutexLock lock(&m_mutex);
  // What the command line read counts as seen unless the file has moved
  // on since.
  struct stat st;
  if (!m_path.empty() && stat(m_path.c_str(), &st) == 0) {
    // When stat fails, m_have_seen stays false and the first question reads the file.
    m_seen = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    m_have_seen = true;
  }
}

bool UserTable::Same(const Identity& a, const Identity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

void UserTable::Refresh() {
  if (m_path.empty()) {
    return;
  }
  // A file stat cannot reach keeps this default identity, so repeated misses compare equal and act
  // once.
  Identity now;
  struct stat st;
  if (stat(m_path.c_str(), &st) == 0) {
    now = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  if (m_have_seen && Same(now, m_seen)) {
    return;
  }
  // Recorded before the read, so a file that fails to parse is neither reread nor logged again
  // until it changes.
  m_seen = now;
  m_have_seen = true;
  std::map<std::string, std::string> users;
  std::string error;
  if (ReadUsersFile(m_path, &users, &error) < 0) {
    Logger::LogMsg(Logger::L_WARNING, kTag, "[WARNING] server(%d): %s; nobody may log in\n",
                   __LINE__, error.c_str());
    users.clear();
  } else {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): users file read again: %zu users\n",
                   __LINE__, users.size());
  }
  m_users = std::move(users);
}

int UserTable::Check(const std::string& user, const std::string& password) {
  MutexLock lock(&m_mutex);
  Refresh();
  auto it = m_users.find(user);
  if (it == m_users.end()) {
    return USER_UNKNOWN;
  }
  return it->second == password ? USER_OK : USER_BAD_PASSWORD;
}

bool UserTable::Has(const std::string& user) {
  MutexLock lock(&m_mutex);
  Refresh();
  return m_users.count(user) != 0;
}
