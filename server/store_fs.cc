/*
 * Filesystem helpers that resolve paths under a root directory descriptor one component at a time
 * with openat and O_NOFOLLOW, so no symlink along the path is followed. Leaf operations (open,
 * link, remove) go through OpenParent, which uses StoreFsOpenDir to reach the parent directory.
 * StoreFsOpenDir and StoreFsList work on duplicates, so callers keep ownership of the descriptors
 * they pass in. Results are 0 on success or a negative code from ErrnoToCode. Placement and
 * linking fsync the target directory after renaming so the new name persists, and removal recurses
 * through RemoveContents and StoreFsList.
 */
#include "server/store_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/platform/os_error.h"

namespace {

const char kTag[] = "server_store_debug";

// O_DIRECTORY makes openat fail on a non-directory, and O_NOFOLLOW makes it fail on a symlink
// component.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"}, while "" or "/" gives
// nothing, which leaves the caller at the root.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > start) {
      out.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// Opens the directory that holds the last component of `path` ("/a/b" for
// "/a/b/c", the tree itself for a bare name) into `*dir`, and names that
// component in `*name`.
int OpenParent(int root_fd, const std::string& path, bool create, ScopedFd* dir,
               std::string* name) {
  // For "c" there is no slash, and for "/c" the slash is at index 0; both give an empty parent, so
  // the root itself is opened.
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return StoreFsOpenDir(root_fd, slash == std::string::npos ? std::string() : path.substr(0, slash),
                        create, dir);
}

int Dup(int fd, ScopedFd* out) {
  // F_DUPFD_CLOEXEC returns -1 on failure, which leaves `out` invalid and sends errno to the
  // caller.
  out->reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return out->valid() ? 0 : ErrnoToCode(errno);
}

// Removes everything inside the open directory `dir`.
int RemoveContents(ScopedFd dir) {
  // Failures do not stop the walk; the last error seen, or the listing's own code, is returned.
  std::vector<StoreFsEntry> entries;
  int rc = StoreFsList(dir.get(), &entries);
  for (const StoreFsEntry& e : entries) {
    const char* n = e.name.c_str();
    // The mode comes from a no-follow stat, so a symlink to a directory is unlinked rather than
    // descended into.
    if (!S_ISDIR(e.st.st_mode)) {
      if (unlinkat(dir.get(), n, 0) != 0 && errno != ENOENT) {
        rc = ErrnoToCode(errno);
      }
      continue;
    }
    ScopedFd sub(openat(dir.get(), n, kDirFlags));
    if (!sub.valid()) {
      rc = ErrnoToCode(errno);
      continue;
    }
    const int r = RemoveContents(std::move(sub));
    if (r < 0) {
      rc = r;
    }
    // The subdirectory is removed only after its contents, since rmdir needs it empty.
    if (unlinkat(dir.get(), n, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      rc = ErrnoToCode(errno);
    }
  }
  return rc;
}

}  // namespace

int StoreFsList(int dir_fd, std::vector<StoreFsEntry>* out) {
  out->clear();
  // closedir closes the descriptor fdopendir was given, so a duplicate is handed over and dir_fd
  // stays open for the caller.
  ScopedFd copy;
  int rc = Dup(dir_fd, &copy);
  if (rc < 0) {
    return rc;
  }
  ScopedDir d(fdopendir(copy.get()));
  if (d == nullptr) {
    return ErrnoToCode(errno);
  }
  copy.release();  // the stream owns it now
  // A duplicate shares its file offset with dir_fd, so an earlier read could leave it past the
  // start; rewinding lists every entry.
  rewinddir(d.get());
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      continue;
    }
    StoreFsEntry entry;
    entry.name = e->d_name;
    // An entry that vanished between readdir and fstatat is skipped; other errors are recorded and
    // listing continues.
    if (fstatat(dir_fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      rc = ErrnoToCode(errno);
      continue;
    }
    out->push_back(std::move(entry));
  }
  return rc;
}

int StoreFsOpenDir(int root_fd, const std::string& dir, bool create, ScopedFd* out) {
  ScopedFd fd;
  int rc = Dup(root_fd, &fd);
  if (rc < 0) {
    return rc;
  }
  for (const std::string& c : Components(dir)) {
    ScopedFd next(openat(fd.get(), c.c_str(), kDirFlags));
    // A missing component is created with mode 0755 only when `create` is set; EEXIST from a
    // concurrent creator is tolerated and the name is reopened.
    if (!next.valid() && errno == ENOENT && create) {
      if (mkdirat(fd.get(), c.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] store-fs(%d): mkdir '%s': %s\n", __LINE__,
                       dir.c_str(), strerror(err));
        return ErrnoToCode(err);
      }
      next.reset(openat(fd.get(), c.c_str(), kDirFlags));
    }
    if (!next.valid()) {
      return ErrnoToCode(errno);
    }
    // Moving closes the previous level's descriptor, so at most two are open at once.
    fd = std::move(next);
  }
  *out = std::move(fd);
  return 0;
}

int StoreFsOpenFile(int root_fd, const std::string& path, ScopedFd* out) {
  std::string name;
  ScopedFd dfd;
  int rc = OpenParent(root_fd, path, false, &dfd, &name);
  if (rc < 0) {
    return rc;
  }
  // O_NONBLOCK keeps the open from blocking on a FIFO before the regular-file check rejects it.
  ScopedFd fd(openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return ErrnoToCode(errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ERR_INVAL;
  }
  *out = std::move(fd);
  return 0;
}

int StoreFsCheckDir(int root_fd, const std::string& dir) {
  ScopedFd fd;
  const int rc = StoreFsOpenDir(root_fd, dir, false, &fd);
  // A missing directory counts as success; other failures, such as a component that is a file or
  // symlink, are returned.
  return rc == ERR_NOENT ? 0 : rc;
}

int StoreFsMkdir(int root_fd, const std::string& path) {
  ScopedFd fd;
  return StoreFsOpenDir(root_fd, path, true, &fd);
}

int StoreFsSync(const std::string& path) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    return ErrnoToCode(errno);
  }
  return 0;
}

// `staged` is opened relative to the working directory. It is fsynced before the rename so its
// data is on disk before the name appears, and the directory fsync persists the rename.
int StoreFsPlace(const std::string& staged, int dir_fd, const std::string& name) {
  ScopedFd sfd(open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  if (!sfd.valid() || fsync(sfd.get()) != 0) {
    return ErrnoToCode(errno);
  }
  // renameat replaces a link at `name` itself, it never writes through it.
  if (renameat(AT_FDCWD, staged.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] store-fs(%d): rename to '%s': %s\n", __LINE__,
                   name.c_str(), strerror(err));
    return ErrnoToCode(err);
  }
  return fsync(dir_fd) == 0 ? 0 : ErrnoToCode(errno);
}

int StoreFsLinkInto(int from_fd, const std::string& name, int root_fd, const std::string& path,
                    int tmp_fd, const std::string& tmp_name) {
  std::string leaf;
  ScopedFd dfd;
  int rc = OpenParent(root_fd, path, true, &dfd, &leaf);
  if (rc < 0) {
    return rc;
  }
  // Clears a leftover temporary name so linkat cannot fail with EEXIST; the result is ignored
  // because the name is usually absent.
  unlinkat(tmp_fd, tmp_name.c_str(), 0);
  if (linkat(from_fd, name.c_str(), tmp_fd, tmp_name.c_str(), 0) != 0) {
    return ErrnoToCode(errno);
  }
  // Renaming over an existing file replaces it in one step; a directory at `leaf` makes it fail
  // with EISDIR, ENOTEMPTY or EEXIST.
  if (renameat(tmp_fd, tmp_name.c_str(), dfd.get(), leaf.c_str()) != 0) {
    const int err = errno;
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
      // A directory in the way is nothing the rows hold.
      rc = StoreFsRemove(dfd.get(), leaf);
      if (rc == 0 && renameat(tmp_fd, tmp_name.c_str(), dfd.get(), leaf.c_str()) != 0) {
        rc = ErrnoToCode(errno);
      }
    } else {
      rc = ErrnoToCode(err);
    }
  }
  // The temporary link is dropped on failure so no stray name stays under tmp_fd.
  if (rc < 0) {
    unlinkat(tmp_fd, tmp_name.c_str(), 0);
    return rc;
  }
  return fsync(dfd.get()) == 0 ? 0 : ErrnoToCode(errno);
}

int StoreFsRemove(int root_fd, const std::string& path) {
  std::string name;
  ScopedFd dfd;
  int rc = OpenParent(root_fd, path, false, &dfd, &name);
  if (rc == ERR_NOENT) {
    return 0;
  }
  if (rc < 0) {
    return rc;
  }
  if (unlinkat(dfd.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
    return 0;
  }
  // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX; both lead to recursive
  // removal.
  if (errno != EISDIR && errno != EPERM) {
    return ErrnoToCode(errno);
  }
  ScopedFd sub(openat(dfd.get(), name.c_str(), kDirFlags));
  if (!sub.valid()) {
    return ErrnoToCode(errno);
  }
  // If clearing the contents fails, the rmdir that follows usually fails as well and its code
  // replaces rc.
  rc = RemoveContents(std::move(sub));
  if (unlinkat(dfd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    rc = ErrnoToCode(errno);
  }
  return rc;
}
