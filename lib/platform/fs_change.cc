// Creation, rename, copy and removal of paths.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/fs_internal.h"

namespace {

constexpr size_t kCopyBlockBytes = 8192;

// write(2) may accept less than asked (signals, pipes, quotas): only a
// failure or no progress at all is an error.
bool WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = FSSysWrite(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The directory part of a path, for the fsync after a rename: "/a/b" gives
// "/a", "/b" gives "/", "b" gives ".".
std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

void LogMkdir(bool ok, const std::string& path) {
  if (ok) {
    Logger::LogMsg(Logger::L_DEBUG, "file_op_debug", "[DEBUG] file-op(%d): FSMKDirP: %s\n",
                   __LINE__, path.c_str());
  } else {
    Logger::LogMsg(Logger::L_DEBUG, "file_op_debug", "[DEBUG] file-op(%d): FSMKDirP fail: %s\n",
                   __LINE__, path.c_str());
  }
}

// Every missing directory of `native`, outside the watched folder: parents
// are followed, since the folders may live below a linked directory. Each
// prefix that ends at a "/" (after the first character, so the root of an
// absolute path is not a component) or at the end of the text is one
// component; empty components of "//" are skipped. A failed component does
// not stop the scan; the result is the last component's.
int MkdirFollowing(const std::string& native, bool force, int* sys_errno) {
  int rc = FSOk(sys_errno);
  for (size_t i = 1; i <= native.size(); ++i) {
    if (i < native.size() && native[i] != '/') {
      continue;
    }
    if (native[i - 1] == '/') {
      continue;
    }
    const std::string prefix = native.substr(0, i);
    const bool last = native.find_first_not_of('/', i) == std::string::npos;
    struct stat st;
    if (FSSysFstatat(AT_FDCWD, prefix.c_str(), &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) {
        rc = FSOk(sys_errno);
        continue;
      }
      if (!force) {
        LogMkdir(false, prefix);
        return FSFail(last ? EEXIST : ENOTDIR, sys_errno);
      }
      if (FSSysUnlinkat(AT_FDCWD, prefix.c_str(), 0) != 0 && errno != ENOENT) {
        rc = FSFail(errno, sys_errno);
        LogMkdir(false, prefix);
        continue;
      }
    }
    if (FSSysMkdirat(AT_FDCWD, prefix.c_str(), 0777) != 0) {
      const int err = errno;
      if (!(err == EEXIST && FSSysFstatat(AT_FDCWD, prefix.c_str(), &st, 0) == 0 &&
            S_ISDIR(st.st_mode))) {
        rc = FSFail(err, sys_errno);
        LogMkdir(false, prefix);
        continue;
      }
    }
    LogMkdir(true, prefix);
    rc = FSOk(sys_errno);
  }
  return rc;
}

// Every missing directory of `parts` below the watched folder `root`,
// walking by descriptors and never following a link: a link on the way is
// a non-directory like a file. A failure stops the walk, since nothing below
// it can be reached.
int MkdirBeneath(const std::string& root, const std::vector<std::string>& parts, bool force,
                 int* sys_errno) {
  constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  ScopedFd cur(FSSysOpenat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid() && errno == ENOENT) {
    const int rc = MkdirFollowing(root, false, sys_errno);
    if (rc != 0) {
      return rc;
    }
    cur.reset(FSSysOpenat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!cur.valid()) {
    const int err = errno;
    LogMkdir(false, root);
    return FSFail(err, sys_errno);
  }
  std::string shown = root == "/" ? std::string() : root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    shown += "/" + parts[i];
    int fd = FSSysOpenat(cur.get(), name, kDirFlags);
    if (fd < 0 && errno == ENOTDIR) {
      if (!force) {
        if (i + 1 == parts.size()) {
          LogMkdir(false, shown);
          return FSFail(EEXIST, sys_errno);
        }
        struct stat st;
        if (FSSysFstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          FSLogRefusal("FSMKDirP", shown, ELOOP);
          return FSFail(ELOOP, sys_errno);
        }
        LogMkdir(false, shown);
        return FSFail(ENOTDIR, sys_errno);
      }
      if (FSSysUnlinkat(cur.get(), name, 0) != 0 && errno != ENOENT) {
        const int err = errno;
        LogMkdir(false, shown);
        return FSFail(err, sys_errno);
      }
      errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT) {
      if (FSSysMkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        LogMkdir(false, shown);
        return FSFail(err, sys_errno);
      }
      LogMkdir(true, shown);
      // Whatever stands there now is checked like any other component.
      fd = FSSysOpenat(cur.get(), name, kDirFlags);
    }
    if (fd < 0) {
      const int err = errno == ENOTDIR ? (i + 1 == parts.size() ? EEXIST : ENOTDIR) : errno;
      LogMkdir(false, shown);
      return FSFail(err, sys_errno);
    }
    cur.reset(fd);
  }
  return FSOk(sys_errno);
}

// Opens the file whose content is to be read (or synced): below the folder
// it must be a regular file, reached without following a link, and a pipe
// must not block the open. 0 or the errno.
int OpenContent(const FSPlace& at, int flags, ScopedFd* fd) {
  const int extra = at.beneath ? O_NOFOLLOW | O_NONBLOCK : 0;
  fd->reset(FSSysOpenat(at.dirfd(), at.name.c_str(), flags | extra | O_CLOEXEC, 0666));
  if (!fd->valid()) {
    return errno;
  }
  struct stat st;
  if (at.beneath) {
    if (FSSysFstat(fd->get(), &st) != 0) {
      return errno;
    }
    if (!S_ISREG(st.st_mode)) {
      fd->reset();
      return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
  }
  return 0;
}

// fsync of the directory that holds `at`'s last component. Best effort: the
// rename has happened whatever the sync says, and a caller told otherwise
// would believe the source is still in place.
void SyncParent(const FSPlace& at) {
  ScopedFd dir(at.dir.valid() ? FSSysOpenat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : FSSysOpenat(AT_FDCWD, DirName(at.name).c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || FSSysFsync(dir.get()) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRename: fsync of the directory, error code %d\n",
                   __LINE__, errno);
  }
}

// fsync of the regular file `at` before it is renamed, so that its name
// never reaches the disk ahead of its content. Never through a link, also
// outside the folder: the target would be synced and only the link moved.
// 0, or the errno (logged here when the sync itself failed).
int SyncContent(const FSPlace& at, const std::wstring& path, bool* logged) {
  ScopedFd fd(
      FSSysOpenat(at.dirfd(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || FSSysFstat(fd.get(), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (FSSysFsync(fd.get()) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRename: fsync of %s before the rename, error code %d\n",
                   __LINE__, ToUTF8(path).c_str(), err);
    *logged = true;
    return err;
  }
  return 0;
}

int Rename(const std::wstring& from, const std::wstring& to, bool sync_content, int* sys_errno) {
  FSPlace src;
  FSPlace dst;
  int err = 0;
  bool logged = false;
  if (FSPlacePath(from, "FSRename", &src, &err) == 0 &&
      FSPlacePath(to, "FSRename", &dst, &err) == 0) {
    if (sync_content) {
      err = SyncContent(src, from, &logged);
    }
    if (err == 0 &&
        FSSysRenameat(src.dirfd(), src.name.c_str(), dst.dirfd(), dst.name.c_str()) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    if (!logged && !src.refused && !dst.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSRename: error code %d\n", __LINE__, err);
    }
    return FSFail(err, sys_errno);
  }
  SyncParent(dst);
  return FSOk(sys_errno);
}

}  // namespace

int FSMKDir(const std::wstring& path, bool isCreateParent, int* sys_errno) {
  if (isCreateParent) {
    return FSMKDirP(path, nullptr, false, -1, -1, 0xffff, sys_errno);
  }
  FSPlace at;
  int err = 0;
  if (FSPlacePath(path, "FSMKDir", &at, &err) == 0) {
    if (FSSysMkdirat(at.dirfd(), at.name.c_str(), 0777) == 0) {
      return FSOk(sys_errno);
    }
    err = errno;
    // An existing directory is what was asked for; an existing file is not.
    // Outside the folder a link to a directory counts as one (a watched
    // folder that the user keeps elsewhere); below it, it does not.
    struct stat st;
    if (err == EEXIST &&
        FSSysFstatat(at.dirfd(), at.name.c_str(), &st, at.beneath ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        S_ISDIR(st.st_mode)) {
      return FSOk(sys_errno);
    }
  }
  if (!at.refused) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSMKDirP: error code %d\n",
                   __LINE__, err);
  }
  return FSFail(err, sys_errno);
}

int FSMKDirP(const std::wstring& path, const wchar_t* endptr, bool blForceCreate, int uid, int gid,
             int mode, int* sys_errno) {
  (void)endptr;
  (void)uid;
  (void)gid;
  (void)mode;
  std::string native;
  if (path.empty()) {
    return FSFail(EINVAL, sys_errno);
  }
  if (!FSNativePath(path, native)) {
    return FSFail(EILSEQ, sys_errno);
  }
  const std::string root = FSRoot();
  std::vector<std::string> parts;
  bool valid = true;
  if (!FSSplitBeneath(root, native, &parts, &valid)) {
    return MkdirFollowing(native, blForceCreate, sys_errno);
  }
  if (!valid) {
    FSLogRefusal("FSMKDirP", native, EINVAL);
    return FSFail(EINVAL, sys_errno);
  }
  return MkdirBeneath(root, parts, blForceCreate, sys_errno);
}

int FSRename(const std::wstring& from, const std::wstring& to, int* sys_errno) {
  return Rename(from, to, false, sys_errno);
}

int FSRenameSynced(const std::wstring& from, const std::wstring& to, int* sys_errno) {
  return Rename(from, to, true, sys_errno);
}

int FSCopy(const std::wstring& from, const std::wstring& to, bool isDelOrigin, int* sys_errno) {
  FSPlace src;
  ScopedFd in;
  int err = 0;
  if (FSPlacePath(from, "FSCopy", &src, &err) == 0) {
    err = OpenContent(src, O_RDONLY, &in);
  }
  if (err != 0) {
    if (!src.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: Invalid source. Error code %d\n", __LINE__, err);
    }
    return FSFail(err, sys_errno);
  }
  FSPlace dst;
  ScopedFd out;
  if (FSPlacePath(to, "FSCopy", &dst, &err) == 0) {
    // Opening the source itself for writing would truncate it before a
    // byte is read; the source would be lost. Below the folder a pipe or a
    // device at the destination is refused before the open could block on
    // it or truncate anything.
    struct stat sst;
    struct stat dstat;
    const bool exists = FSSysFstatat(dst.dirfd(), dst.name.c_str(), &dstat,
                                     dst.beneath ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (exists && FSSysFstat(in.get(), &sst) == 0 && sst.st_dev == dstat.st_dev &&
        sst.st_ino == dstat.st_ino) {
      err = EINVAL;
    } else if (exists && dst.beneath && !S_ISREG(dstat.st_mode)) {
      err = S_ISDIR(dstat.st_mode) ? EISDIR : S_ISLNK(dstat.st_mode) ? ELOOP : EINVAL;
    } else {
      err = OpenContent(dst, O_WRONLY | O_CREAT | O_TRUNC, &out);
    }
  }
  if (err != 0) {
    if (!dst.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: Invalid destination. Error code %d\n", __LINE__,
                     err);
    }
    return FSFail(err, sys_errno);
  }
  // Where the file system shares blocks between files (btrfs, XFS), the
  // copy is a reflink: made at once, whatever the size, and the two files
  // part only where one is written later. Elsewhere (ext4, across file
  // systems) the call is refused and the content is copied.
  const bool cloned = ioctl(out.get(), FICLONE, in.get()) == 0;
  posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<char> buf(cloned ? 0 : kCopyBlockBytes);
  while (!cloned) {
    const ssize_t n = FSSysRead(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: ReadFile failed with error code %d\n", __LINE__,
                     err);
      break;
    }
    if (n == 0) {
      break;
    }
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      err = errno;
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: WriteFile failed with error code %d\n", __LINE__,
                     err);
      break;
    }
  }
  in.reset();
  // A delayed write error (quota, network file systems) shows up at close.
  const int close_err = out.Close();
  if (close_err != 0 && err == 0) {
    err = close_err;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: WriteFile failed with error code %d\n", __LINE__,
                   err);
  }
  if (err == 0 && isDelOrigin && FSSysUnlinkat(src.dirfd(), src.name.c_str(), 0) != 0) {
    err = errno;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: DeleteFile failed with error code %d\n", __LINE__,
                   err);
  }
  return err == 0 ? FSOk(sys_errno) : FSFail(err, sys_errno);
}

int FSRemoveTreeAt(int parent_fd, const std::string& name, dev_t dev, int* sys_errno) {
  int first_err = 0;
  const auto note = [&first_err](int err) {
    if (first_err == 0) {
      first_err = err;
    }
  };
  const auto result = [&first_err, sys_errno]() {
    if (sys_errno != nullptr) {
      *sys_errno = first_err;
    }
    return first_err == 0 ? 0 : -1;
  };
  ScopedFd fd(
      FSSysOpenat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    note(errno);
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   first_err);
    return result();
  }
  struct stat st;
  if (FSSysFstat(fd.get(), &st) != 0 || st.st_dev != dev) {
    note(EXDEV);
    Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                   "[WARNING] file-op(%d): RemoveDirectoryRecursive: '%s' is on another file "
                   "system, not entered\n",
                   __LINE__, name.c_str());
    return result();
  }
  DIR* const stream = fdopendir(fd.get());
  if (stream == nullptr) {
    note(errno);
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   first_err);
    return result();
  }
  fd.release();  // the stream owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, closedir);
  const int dir_fd = dirfd(stream);
  // The names are read before anything is removed: readdir does not promise
  // a stable walk over a directory that changes under it.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = FSSysReaddir(stream);
    if (de == nullptr) {
      if (errno != 0) {
        note(errno);
        Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                       "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                       errno);
      }
      break;
    }
    const std::string n = de->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  for (const std::string& n : names) {
    struct stat cst;
    if (FSSysFstatat(dir_fd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        note(errno);
      }
      continue;
    }
    if (S_ISDIR(cst.st_mode)) {
      int sub_err = 0;
      if (FSRemoveTreeAt(dir_fd, n, dev, &sub_err) != 0) {
        note(sub_err);
      }
    } else if (FSSysUnlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      note(errno);
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): DeleteFile: error code %d\n", __LINE__, errno);
    }
  }
  if (FSSysUnlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int err = errno;
    note(err);
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectory: error code %d\n", __LINE__, err);
  }
  return result();
}

int FSRemove(const std::wstring& path, bool allowundo, int* sys_errno) {
  (void)allowundo;
  if (path.empty()) {
    return FSFail(EINVAL, sys_errno);
  }
  FSPlace at;
  struct stat st;
  int err = FSLstatPlaced(path, "FSRemove", &at, &st);
  if (err == ENOENT) {
    return FSOk(sys_errno);
  }
  if (err != 0) {
    return FSFail(err, sys_errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return FSRemoveTreeAt(at.dirfd(), at.name, st.st_dev, &err) == 0 ? FSOk(sys_errno)
                                                                     : FSFail(err, sys_errno);
  }
  // Anything else, a symbolic link included, is one directory entry: the
  // link goes, its target stays.
  if (FSSysUnlinkat(at.dirfd(), at.name.c_str(), 0) != 0 && errno != ENOENT) {
    err = errno;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRemove: failed on %s. error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), err);
    return FSFail(err, sys_errno);
  }
  return FSOk(sys_errno);
}

int FSRemoveEntry(const std::wstring& path, bool is_dir, int* sys_errno) {
  if (path.empty()) {
    return FSFail(EINVAL, sys_errno);
  }
  FSPlace at;
  int err = 0;
  if (FSPlacePath(path, "FSRemoveEntry", &at, &err) != 0) {
    // A directory on the way is missing, or a file stands there: the entry
    // is not there either.
    if (err == ENOENT || err == ENOTDIR) {
      return FSOk(sys_errno);
    }
    if (!at.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSRemoveEntry: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(path).c_str(), err);
    }
    return FSFail(err, sys_errno);
  }
  if (FSSysUnlinkat(at.dirfd(), at.name.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0 ||
      errno == ENOENT) {
    return FSOk(sys_errno);
  }
  err = errno;
  if (is_dir && (err == ENOTEMPTY || err == EEXIST)) {
    Logger::LogMsg(Logger::L_DEBUG, "file_op_debug",
                   "[DEBUG] file-op(%d): FSRemoveEntry: %s is not empty\n", __LINE__,
                   ToUTF8(path).c_str());
  } else {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRemoveEntry: failed on %s. error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), err);
  }
  return FSFail(err, sys_errno);
}
