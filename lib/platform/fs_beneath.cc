// Resolution of paths below the watched folder without following symbolic
// links. Downloads and removals join server paths onto the folder; a link
// inside it (made by the user, or by a program racing the daemon) must never
// carry such a path to a file elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/platform/fs_internal.h"

namespace {

std::mutex g_root_mutex;
std::string g_root;

// openat2 may fail with EAGAIN when a rename or mount raced the lookup; a
// few attempts, then the walk, which does not care.
constexpr int kOpenat2Attempts = 4;

// The part of `native` below `root` without the separators that join them;
// false when `native` is not below it (the folder itself included).
bool RelativeToRoot(const std::string& root, const std::string& native, std::string* rel) {
  if (root.empty()) {
    return false;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (native.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const size_t start = native.find_first_not_of('/', prefix.size());
  if (start == std::string::npos) {
    return false;
  }
  *rel = native.substr(start);
  return true;
}

// ENOTDIR from an open with O_DIRECTORY | O_NOFOLLOW means a link as well as
// a file; a link is told apart as ELOOP.
int NotDirectoryReason(int dirfd, const std::string& name, int err) {
  struct stat st;
  if (err == ENOTDIR && FSSysFstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// Opens the directory made of the first `count` components below `root_fd`
// (count >= 1) without following any link: openat2 where the kernel has it,
// otherwise one component at a time.
int OpenComponents(int root_fd, const std::vector<std::string>& parts, size_t count, int flags,
                   ScopedFd* out, int* err) {
  std::string rel = parts[0];
  for (size_t i = 1; i < count; ++i) {
    rel += "/" + parts[i];
  }
  for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
    const int fd = FSSysOpenat2Beneath(root_fd, rel.c_str(), flags);
    if (fd >= 0) {
      out->reset(fd);
      return 0;
    }
    if (errno == EAGAIN) {
      continue;
    }
    // ENOSYS: a kernel before 5.6; E2BIG: one that does not know this
    // version of the argument; EPERM: a seccomp filter (containers) that
    // refuses calls it does not know. Opening a directory by O_PATH has no
    // EPERM of its own, and the walk reports the real cause if there is one.
    if (errno != ENOSYS && errno != E2BIG && errno != EPERM) {
      *err = errno;
      return -1;
    }
    break;
  }
  ScopedFd cur;
  for (size_t i = 0; i < count; ++i) {
    const int at = cur.valid() ? cur.get() : root_fd;
    const int fd = FSSysOpenat(at, parts[i].c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
      *err = NotDirectoryReason(at, parts[i], errno);
      return -1;
    }
    cur.reset(fd);
  }
  *out = std::move(cur);
  return 0;
}

}  // namespace

bool FSSplitBeneath(const std::string& root, const std::string& native,
                    std::vector<std::string>* parts, bool* valid) {
  std::string rel;
  parts->clear();
  *valid = true;
  if (!RelativeToRoot(root, native, &rel)) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = rel.find('/', start);
    std::string part = rel.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") {
      *valid = false;
      parts->clear();
      return true;
    }
    parts->push_back(std::move(part));
    if (end == std::string::npos) {
      return true;
    }
    start = end + 1;
  }
}

void FSLogRefusal(const char* op, const std::string& native, int err) {
  Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                 "[ERROR] file-op(%d): %s: refused '%s' below the watched folder: %s\n", __LINE__,
                 op, native.c_str(),
                 err == EINVAL ? "an empty, \".\" or \"..\" component"
                               : "a symbolic link where a directory was expected");
}

void FSSetRoot(const std::string& native_root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  g_root = native_root;
}

std::string FSRoot() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  return g_root;
}

int FSPlacePath(const std::wstring& path, const char* op, FSPlace* place, int* err) {
  place->dir.reset();
  place->name.clear();
  place->beneath = false;
  place->refused = false;
  std::string native;
  if (!FSNativePath(path, native)) {
    *err = EILSEQ;
    return -1;
  }
  const std::string root = FSRoot();
  std::vector<std::string> parts;
  bool valid = true;
  if (!FSSplitBeneath(root, native, &parts, &valid)) {
    place->name = native;
    return 0;
  }
  if (!valid) {
    *err = EINVAL;
    place->refused = true;
    FSLogRefusal(op, native, *err);
    return -1;
  }
  // The folder itself is followed: the user may keep it behind a link.
  ScopedFd root_fd(FSSysOpenat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    *err = errno;
    return -1;
  }
  if (parts.size() == 1) {
    place->dir = std::move(root_fd);
  } else if (OpenComponents(root_fd.get(), parts, parts.size() - 1,
                            O_PATH | O_DIRECTORY | O_CLOEXEC, &place->dir, err) != 0) {
    if (*err == ELOOP || *err == EXDEV) {
      place->refused = true;
      FSLogRefusal(op, native, *err);
    }
    return -1;
  }
  place->name = parts.back();
  place->beneath = true;
  return 0;
}

int FSOpenDirectory(const std::wstring& path, const char* op, int flags, bool nofollow_outside,
                    FSPlace* place, ScopedFd* fd, int* err) {
  if (FSPlacePath(path, op, place, err) != 0) {
    return -1;
  }
  const bool nofollow = place->beneath || nofollow_outside;
  const int opened = FSSysOpenat(place->dirfd(), place->name.c_str(),
                                 flags | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (opened < 0) {
    *err = nofollow ? NotDirectoryReason(place->dirfd(), place->name, errno) : errno;
    return -1;
  }
  fd->reset(opened);
  return 0;
}
