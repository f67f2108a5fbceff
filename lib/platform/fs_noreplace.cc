#include "lib/platform/fs_noreplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/base/errors.h"
#include "lib/platform/fs_internal.h"

namespace {

std::atomic<bool> g_unsupported{false};

int Fail(int err, int* error) {
  if (error != nullptr) {
    *error = err;
  }
  return err == EEXIST ? ERR_CONFLICT : ERR_SYS;
}

int Refuse(int err, int* error) {
  if (error != nullptr) {
    *error = err;
  }
  return ERR_INVAL;
}

// Best effort: the rename has happened whatever the sync says, and callers
// must not believe otherwise.
void SyncParent(const FSPlace& at) {
  std::string dir = ".";
  if (!at.dir.valid()) {
    const size_t slash = at.name.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : at.name.substr(0, slash));
  }
  const ScopedFd fd(FSSysOpenat(at.dirfd(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    FSSysFsync(fd.get());
  }
}

}  // namespace

int FSRenameNoReplace(const std::wstring& from, const std::wstring& to, int* error) {
  FSPlace src;
  FSPlace dst;
  int err = 0;
  if (from.empty() || to.empty()) {
    return Refuse(EINVAL, error);
  }
  // A zero character would end the path early and move another file; a
  // link on the way below the watched folder would move a file elsewhere.
  if (FSPlacePath(from, "FSRenameNoReplace", &src, &err) != 0 ||
      FSPlacePath(to, "FSRenameNoReplace", &dst, &err) != 0) {
    return src.refused || dst.refused || err == EILSEQ ? Refuse(err, error) : Fail(err, error);
  }
  const char* const src_name = src.name.c_str();
  const char* const dst_name = dst.name.c_str();
  const int rc =
      g_unsupported ? (errno = EINVAL, -1)
                    : FSSysRenameat(src.dirfd(), src_name, dst.dirfd(), dst_name, RENAME_NOREPLACE);
  if (rc != 0) {
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
      return Fail(err, error);
    }
    // The file system lacks the flag (or the rename itself is invalid, which
    // renameat reports again below).
    struct stat st;
    if (FSSysFstatat(dst.dirfd(), dst_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(EEXIST, error);
    }
    if (errno != ENOENT) {
      return Fail(errno, error);
    }
    if (FSSysRenameat(src.dirfd(), src_name, dst.dirfd(), dst_name) != 0) {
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
