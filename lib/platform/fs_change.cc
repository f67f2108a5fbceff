// Creation, rename, copy and removal of paths.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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
    const ssize_t n = write(fd, buf, len);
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

}  // namespace

int FSMKDir(const std::wstring& path, bool isCreateParent) {
  if (isCreateParent) {
    return FSMKDirP(path, nullptr, false, -1, -1, 0xffff);
  }
  std::string native;
  if (FSNativePath(path, native)) {
    if (mkdir(native.c_str(), 0777) == 0) {
      return 0;
    }
    // An existing directory (or a link to one, such as a watched folder
    // that the user keeps elsewhere) is what was asked for; an existing
    // file is not.
    struct stat st;
    if (errno == EEXIST && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return 0;
    }
    errno = errno == 0 ? EEXIST : errno;
  }
  Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSMKDirP: error code %d\n",
                 __LINE__, errno);
  return -1;
}

int FSMKDirP(const std::wstring& path, const wchar_t* endptr, bool blForceCreate, int uid, int gid,
             int mode) {
  (void)endptr;
  (void)uid;
  (void)gid;
  (void)mode;
  std::string native;
  if (path.empty() || !FSNativePath(path, native)) {
    return -1;
  }
  int rc = 0;
  // Each prefix that ends at a "/" (after the first character, so the root
  // of an absolute path is not a component) or at the end of the text is
  // one component; empty components of "//" are skipped.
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
    // Parents are followed: the folder may live below a linked directory.
    if (stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        rc = 0;
        continue;
      }
      if (!blForceCreate) {
        errno = last ? EEXIST : ENOTDIR;
        return -1;
      }
      if (unlink(prefix.c_str()) != 0 && errno != ENOENT) {
        Logger::LogMsg(Logger::L_DEBUG, "file_op_debug", "[DEBUG] file-op(%d): FSMKDirP fail: %s\n",
                       __LINE__, prefix.c_str());
        rc = -1;
        continue;
      }
    }
    if (mkdir(prefix.c_str(), 0777) != 0 &&
        !(errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      Logger::LogMsg(Logger::L_DEBUG, "file_op_debug", "[DEBUG] file-op(%d): FSMKDirP fail: %s\n",
                     __LINE__, prefix.c_str());
      rc = -1;
    } else {
      Logger::LogMsg(Logger::L_DEBUG, "file_op_debug", "[DEBUG] file-op(%d): FSMKDirP: %s\n",
                     __LINE__, prefix.c_str());
      rc = 0;
    }
  }
  return rc;
}

int FSRename(const std::wstring& from, const std::wstring& to) {
  std::string nfrom;
  std::string nto;
  if (!FSNativePath(from, nfrom) || !FSNativePath(to, nto) ||
      rename(nfrom.c_str(), nto.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSRename: error code %d\n",
                   __LINE__, errno);
    return -1;
  }
  // The rename has happened whatever the fsync says, so a failure here is
  // logged but not reported: a caller told -1 would believe the source is
  // still in place.
  const int dfd = open(DirName(nto).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRename: fsync of the directory, error code %d\n",
                   __LINE__, errno);
  }
  if (dfd >= 0) {
    close(dfd);
  }
  return 0;
}

int FSCopy(const std::wstring& from, const std::wstring& to, bool isDelOrigin) {
  std::string nfrom;
  std::string nto;
  const int in = FSNativePath(from, nfrom) ? open(nfrom.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (in < 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: Invalid source. Error code %d\n", __LINE__, errno);
    return -1;
  }
  // Opening the source itself for writing would truncate it before a byte
  // is read; the source would be lost.
  struct stat sst;
  struct stat dst;
  int out = -1;
  if (FSNativePath(to, nto)) {
    if (fstat(in, &sst) == 0 && stat(nto.c_str(), &dst) == 0 && sst.st_dev == dst.st_dev &&
        sst.st_ino == dst.st_ino) {
      errno = EINVAL;
    } else {
      out = open(nto.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
  }
  if (out < 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: Invalid destination. Error code %d\n", __LINE__,
                   errno);
    close(in);
    return -1;
  }
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

  int rc = 0;
  std::vector<char> buf(kCopyBlockBytes);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: ReadFile failed with error code %d\n", __LINE__,
                     errno);
      rc = -1;
      break;
    }
    if (n == 0) {
      break;
    }
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSCopy: WriteFile failed with error code %d\n", __LINE__,
                     errno);
      rc = -1;
      break;
    }
  }
  close(in);
  // A delayed write error (quota, network file systems) shows up at close.
  if (close(out) != 0 && rc == 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: WriteFile failed with error code %d\n", __LINE__,
                   errno);
    rc = -1;
  }
  if (rc == 0 && isDelOrigin && unlink(nfrom.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSCopy: DeleteFile failed with error code %d\n", __LINE__,
                   errno);
    rc = -1;
  }
  return rc;
}

int FSRemoveTreeAt(int parent_fd, const std::string& name, dev_t dev) {
  const int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != dev) {
    Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                   "[WARNING] file-op(%d): RemoveDirectoryRecursive: '%s' is on another file "
                   "system, not entered\n",
                   __LINE__, name.c_str());
    close(fd);
    return -1;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   errno);
    close(fd);
    return -1;
  }
  // The names are read before anything is removed: readdir does not promise
  // a stable walk over a directory that changes under it.
  std::vector<std::string> names;
  int rc = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                       "[ERROR] file-op(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                       errno);
        rc = -1;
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
    if (fstatat(fd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        rc = -1;
      }
      continue;
    }
    if (S_ISDIR(cst.st_mode)) {
      if (FSRemoveTreeAt(fd, n, dev) != 0) {
        rc = -1;
      }
    } else if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): DeleteFile: error code %d\n", __LINE__, errno);
      rc = -1;
    }
  }
  closedir(d);
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): RemoveDirectory: error code %d\n", __LINE__, errno);
    rc = -1;
  }
  return rc;
}

int FSRemove(const std::wstring& path, bool allowundo) {
  (void)allowundo;
  std::string native;
  if (path.empty()) {
    return -1;
  }
  struct stat st;
  if (!FSNativePath(path, native) || lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSStat: Failed on %s. Error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    return FSRemoveTreeAt(AT_FDCWD, native, st.st_dev);
  }
  // Anything else, a symbolic link included, is one directory entry: the
  // link goes, its target stays.
  if (unlink(native.c_str()) != 0 && errno != ENOENT) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRemove: failed on %s. error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), errno);
    return -1;
  }
  return 0;
}
