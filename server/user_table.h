// The users that may log in, as the users file says now.
#ifndef DODORUZAVE_SERVER_USER_TABLE_H_
#define DODORUZAVE_SERVER_USER_TABLE_H_

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// How a user and password fare.
enum UserVerdict {
  USER_OK = 0,
  USER_UNKNOWN = 1,
  USER_BAD_PASSWORD = 2,
};

// Holds the users of the login requests. With a file, every question first
// looks whether the file changed (its identity, size or times) and reads
// it again if so, so that a user removed from it loses both the logins and
// the sessions it had at once, without a restart. A file that cannot be
// read or parsed any more leaves no users at all until it is put right
// (logged once per change). Without a file the users given at construction
// stay. Any thread.
class UserTable {
 public:
  // `users` is what `path` held when the command line was read.
  UserTable(std::string path, std::map<std::string, std::string> users);
  UserTable(const UserTable&) = delete;
  UserTable& operator=(const UserTable&) = delete;

  // USER_OK, USER_UNKNOWN or USER_BAD_PASSWORD.
  int Check(const std::string& user, const std::string& password) EXCLUDES(m_mutex);
  bool Has(const std::string& user) EXCLUDES(m_mutex);

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
  };
  static bool Same(const Identity& a, const Identity& b);
  void Refresh() REQUIRES(m_mutex);

  Mutex m_mutex;
  const std::string m_path;
  std::map<std::string, std::string> m_users GUARDED_BY(m_mutex);
  Identity m_seen GUARDED_BY(m_mutex);
  bool m_have_seen GUARDED_BY(m_mutex) = false;
};

#endif  // DODORUZAVE_SERVER_USER_TABLE_H_
