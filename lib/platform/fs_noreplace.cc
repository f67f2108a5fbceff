#include "lib/platform/fs_noreplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/base/errors.h"
#include "lib/base/utf8.h"

namespace {

std::atomic<bool> g_unsupported{false};

int Fail(int err, int* error) {
  if (error != nullptr) {
    *error = err;
  }
  return err == EEXIST ? ERR_CONFLICT : ERR_SYS;
}

// Best effort: the rename has happened whatever the sync says, and callers
// must not believe otherwise.
void SyncParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

int FSRenameNoReplace(const std::wstring& from, const std::wstring& to, int* error) {
  std::string src;
  std::string dst;
  // A zero character would end the path early and move another file.
  if (NativeStrToUTF8(from, src) != 0 || NativeStrToUTF8(to, dst) != 0 || src.empty() ||
      dst.empty() || src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) {
    if (error != nullptr) {
      *error = EINVAL;
    }
    return ERR_INVAL;
  }
  const int rc = g_unsupported
                     ? (errno = EINVAL, -1)
                     : renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
      return Fail(err, error);
    }
    // The file system lacks the flag (or the rename itself is invalid, which
    // rename(2) reports again below).
    struct stat st;
    if (lstat(dst.c_str(), &st) == 0) {
      return Fail(EEXIST, error);
    }
    if (errno != ENOENT) {
      return Fail(errno, error);
    }
    if (rename(src.c_str(), dst.c_str()) != 0) {
      return Fail(errno, error);
    }
  }
  SyncParent(dst);
  if (error != nullptr) {
    *error = 0;
  }
  return 0;
}

void FSSetRenameNoReplaceUnsupported(bool on) {
  g_unsupported = on;
}
