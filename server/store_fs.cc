#include "server/store_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/log.h"

namespace {

const char kTag[] = "server_store_debug";

int ErrnoToCode(int err) {
  switch (err) {
    case ENOENT:
      return ERR_NOENT;
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
      return ERR_INVAL;
    case ENOSPC:
    case EDQUOT:
      return ERR_DISKFULL;
    default:
      return ERR_IO;
  }
}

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

// Splits "/a/b/c" into "/a/b" and "c".
void SplitLast(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes everything inside the open directory `fd`, which it closes.
int RemoveContents(int fd) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return ErrnoToCode(errno);
  }
  int rc = 0;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  for (const std::string& n : names) {
    if (unlinkat(dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }
    if (errno != EISDIR && errno != EPERM) {
      rc = ErrnoToCode(errno);
      continue;
    }
    int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      rc = ErrnoToCode(errno);
      continue;
    }
    int r = RemoveContents(sub);
    if (r < 0) {
      rc = r;
    }
    if (unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      rc = ErrnoToCode(errno);
    }
  }
  closedir(d);
  return rc;
}

}  // namespace

int StoreFsOpenDir(int root_fd, const std::string& dir, bool create, int* out_fd) {
  int fd = dup(root_fd);
  if (fd < 0) {
    return ErrnoToCode(errno);
  }
  for (const std::string& c : Components(dir)) {
    int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, c.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] store-fs(%d): mkdir '%s': %s\n", __LINE__,
                       dir.c_str(), strerror(err));
        close(fd);
        return ErrnoToCode(err);
      }
      next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      close(fd);
      return ErrnoToCode(err);
    }
    close(fd);
    fd = next;
  }
  *out_fd = fd;
  return 0;
}

int StoreFsOpenFile(int root_fd, const std::string& path, int* out_fd) {
  std::string dir, name;
  SplitLast(path, &dir, &name);
  int dfd = -1;
  int rc = StoreFsOpenDir(root_fd, dir, false, &dfd);
  if (rc < 0) {
    return rc;
  }
  int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  close(dfd);
  if (fd < 0) {
    return ErrnoToCode(err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERR_INVAL;
  }
  *out_fd = fd;
  return 0;
}

int StoreFsMkdir(int root_fd, const std::string& path) {
  int fd = -1;
  int rc = StoreFsOpenDir(root_fd, path, true, &fd);
  if (rc == 0) {
    close(fd);
  }
  return rc;
}

int StoreFsInstall(int root_fd, const std::string& path, const std::string& staged) {
  std::string dir, name;
  SplitLast(path, &dir, &name);
  int dfd = -1;
  int rc = StoreFsOpenDir(root_fd, dir, true, &dfd);
  if (rc < 0) {
    return rc;
  }
  // The content reaches the disk before its name does, so that a crash
  // never leaves a committed name on a partly written file.
  int sfd = open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0 || fsync(sfd) != 0) {
    rc = ErrnoToCode(errno);
  }
  if (sfd >= 0) {
    close(sfd);
  }
  if (rc < 0) {
    close(dfd);
    return rc;
  }
  // renameat replaces a link at `name` itself, it never writes through it.
  if (renameat(AT_FDCWD, staged.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] store-fs(%d): rename to '%s': %s\n", __LINE__,
                   path.c_str(), strerror(err));
    rc = ErrnoToCode(err);
  }
  if (rc == 0 && fsync(dfd) != 0) {
    rc = ErrnoToCode(errno);
  }
  close(dfd);
  return rc;
}

int StoreFsRemove(int root_fd, const std::string& path) {
  std::string dir, name;
  SplitLast(path, &dir, &name);
  int dfd = -1;
  int rc = StoreFsOpenDir(root_fd, dir, false, &dfd);
  if (rc == ERR_NOENT) {
    return 0;
  }
  if (rc < 0) {
    return rc;
  }
  if (unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) {
    close(dfd);
    return 0;
  }
  int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    rc = ErrnoToCode(errno);
  } else {
    rc = RemoveContents(sub);
    if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      rc = ErrnoToCode(errno);
    }
  }
  close(dfd);
  return rc;
}
