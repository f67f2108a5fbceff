/*
 * Renames without replacing, swaps two names and syncs a regular file to disk. Each operation
 * first places its paths through FSPlacePath, so that below the watched folder the call acts on
 * the holding directory's descriptor and the last component's name. Placement refusals and invalid
 * Unicode become ERR_INVAL; other errors are mapped from errno. A process-wide flag forces the
 * no-replace rename onto its lstat-then-rename branch. After a successful move or swap, the
 * holding directories are fsynced on a best-effort basis.
 */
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

// Read by every FSRenameNoReplace call and written only by FSSetRenameNoReplaceUnsupported;
// atomic, so tests may flip it while other threads rename.
std::atomic<bool> g_unsupported{false};

// EEXIST is the only errno that becomes ERR_CONFLICT; every other one becomes ERR_SYS.
int Fail(int err, int* error) {
  if (error != nullptr) {
    *error = err;
  }
  return err == EEXIST ? ERR_CONFLICT : ERR_SYS;
}

// Always ERR_INVAL, whatever `err` is; `err` only reaches `*error`.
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
  // With a descriptor, the holding directory is that descriptor itself, so "." relative to it.
  // Otherwise it is the directory part of the whole path: "a" gives ".", "/x" gives "/", and
  // "/d/x" gives "/d".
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
    // The second placement runs only when the first succeeded, so `err` and `refused` come from
    // whichever placement failed.
    return src.refused || dst.refused || err == EILSEQ ? Refuse(err, error) : Fail(err, error);
  }
  const char* const src_name = src.name.c_str();
  const char* const dst_name = dst.name.c_str();
  // While the flag is on, the call acts as if renameat2 had answered EINVAL, without touching the
  // disk.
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
    // AT_SYMLINK_NOFOLLOW makes a dangling link count as an existing destination.
    if (FSSysFstatat(dst.dirfd(), dst_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(EEXIST, error);
    }
    if (errno != ENOENT) {
      return Fail(errno, error);
    }
    // With no flags this reaches plain renameat, which also reports again a rename that was itself
    // invalid.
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

int FSRenameExchange(const std::wstring& a, const std::wstring& b, int* error) {
  FSPlace pa;
  FSPlace pb;
  int err = 0;
  if (a.empty() || b.empty()) {
    return Refuse(EINVAL, error);
  }
  if (FSPlacePath(a, "FSRenameExchange", &pa, &err) != 0 ||
      FSPlacePath(b, "FSRenameExchange", &pb, &err) != 0) {
    if (pa.refused || pb.refused || err == EILSEQ) {
      return Refuse(err, error);
    }
  } else if (FSSysRenameat(pa.dirfd(), pa.name.c_str(), pb.dirfd(), pb.name.c_str(),
                           RENAME_EXCHANGE) != 0) {
    err = errno;
  }
  // A placement failure that was not refused also lands here, so a missing directory on the way
  // gives ERR_NOENT just as a missing object does.
  if (err != 0) {
    if (err != ENOENT) {
      return Fail(err, error);
    }
    if (error != nullptr) {
      *error = err;
    }
    return ERR_NOENT;
  }
  // Both directories are synced, since each one now holds a different object.
  SyncParent(pa);
  SyncParent(pb);
  if (error != nullptr) {
    *error = 0;
  }
  return 0;
}

int FSSyncFile(const std::wstring& path, int* error) {
  FSPlace at;
  int err = 0;
  if (FSPlacePath(path, "FSSyncFile", &at, &err) != 0) {
    if (at.refused || err == EILSEQ) {
      return Refuse(err, error);
    }
  } else {
    const ScopedFd fd(
        FSSysOpenat(at.dirfd(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || FSSysFstat(fd.get(), &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      return Refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, error);
    } else if (FSSysFsync(fd.get()) != 0) {
      err = errno;
    }
  }
  if (err == 0) {
    if (error != nullptr) {
      *error = 0;
    }
    return 0;
  }
  if (error != nullptr) {
    *error = err;
  }
  if (err == ELOOP) {
    return ERR_INVAL;  // a link at the last component
  }
  // Placement errors that were not refusals share this mapping: ENOTDIR on the way, for example,
  // becomes ERR_SYS.
  return err == ENOENT ? ERR_NOENT : err == ENOSPC || err == EDQUOT ? ERR_DISKFULL : ERR_SYS;
}

void FSSetRenameNoReplaceUnsupported(bool on) {
  g_unsupported = on;
}
