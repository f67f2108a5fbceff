// Metadata, enumeration, walks, times and temporary names. Creation, copy,
// rename and removal are in fs_change.cc.
#include "lib/platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs_internal.h"

namespace {

// statfs f_type values of the volumes that keep modification times to 2 s.
constexpr long kMsdosMagic = 0x4d44;      // FAT12/16/32, vfat
constexpr long kExfatMagic = 0x2011BAB0;  // the kernel's exfat driver

std::atomic<bool> times_round_to_two_seconds{false};
std::atomic<unsigned> temp_path_counter{0};
// O_EXCL already guarantees unique names; the lock only keeps the debug
// lines of concurrent calls in call order.
std::mutex mktemp_mutex;

// The process umask, read by FSInit. Files from FSMktemp get the permissions an ordinary new file
// would have, because they are moved into the synchronised folder as downloaded files.
std::atomic<mode_t> process_umask{022};

// The "Umask:" line of /proc/self/status (octal); 022 where it cannot be
// read. Unlike umask(2) it does not change the mask, not even for a moment
// in which another thread could create a file.
mode_t ReadUmask() {
  const ScopedFile fp(fopen("/proc/self/status", "re"));
  if (fp == nullptr) {
    return 022;
  }
  char line[256];
  unsigned mask = 022;
  while (fgets(line, sizeof(line), fp.get()) != nullptr) {
    if (sscanf(line, "Umask: %o", &mask) == 1) {
      break;
    }
  }
  return static_cast<mode_t>(mask & 0777);
}

// Names FSMktemp tries before it gives up on a directory full of them.
constexpr int kMktempAttempts = 100;

// Six characters of [A-Za-z0-9], as mkstemp would choose them. The kernel's
// random bytes where it gives them; else a counter mixed with the clock,
// which still differs per call (a taken name is only tried again).
std::string RandomName() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> sequence{0};
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
                 (++sequence * 0x9E3779B97F4A7C15ULL);
    for (unsigned char& b : bytes) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ULL;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string name;
  for (unsigned char b : bytes) {
    name += kChars[b % (sizeof(kChars) - 1)];
  }
  return name;
}

uint32_t ClampTime(time_t t) {
  if (t < 0) {
    return 0;
  }
  if (static_cast<unsigned long long>(t) > 0xffffffffULL) {
    return 0xffffffffU;
  }
  return static_cast<uint32_t>(t);
}

}  // namespace

bool _FILE_INFO_tag::operator==(const _FILE_INFO_tag& other) const {
  return isExist == other.isExist && size == other.size && mtime == other.mtime &&
         type == other.type && path == other.path && name == other.name;
}

DIR_HANDLE::~DIR_HANDLE() {
  if (handle != nullptr) {
    closedir(handle);
  }
}

FILE_TYPE FSTypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return FT_FILE;
  }
  if (S_ISDIR(mode)) {
    return FT_DIR;
  }
  if (S_ISLNK(mode)) {
    return FT_SLINK;
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return FT_DEV;
  }
  if (S_ISFIFO(mode)) {
    return FT_FIFO;
  }
  if (S_ISSOCK(mode)) {
    return FT_SOCK;
  }
  return FT_ERR;
}

bool FSNativePath(const std::wstring& path, std::string& out) {
  return WideToNativePath(path, out) == 0;
}

int FSInit(const std::wstring& path, int* sys_errno) {
  std::string native;
  if (path.empty() || path[0] != L'/' || !FSNativePath(path, native)) {
    FSSetRoot(std::string());
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSInit: Invalid path (%s)\n", __LINE__,
                   ToUTF8(path).c_str());
    return FSFail(path.empty() || path[0] != L'/' ? EINVAL : EILSEQ, sys_errno);
  }
  const size_t last = native.find_last_not_of('/');
  FSSetRoot(last == std::string::npos ? "/" : native.substr(0, last + 1));
  process_umask = ReadUmask();

  struct statfs sfs;
  if (statfs(native.c_str(), &sfs) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): GetVolumeInformation: Error code %d\n", __LINE__, err);
    return FSFail(err, sys_errno);
  }
  const long type = static_cast<long>(sfs.f_type);
  if (type == kMsdosMagic || type == kExfatMagic) {
    Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                   "[WARNING] file-op(%d): Detect a non-NTFS platform (%s)\n", __LINE__,
                   type == kMsdosMagic ? "vfat" : "exfat");
    times_round_to_two_seconds = true;
  } else {
    times_round_to_two_seconds = false;
  }
  return FSOk(sys_errno);
}

bool FSTimesRoundToTwoSeconds() {
  return times_round_to_two_seconds;
}

void FSSetTimesRoundToTwoSeconds(bool on) {
  times_round_to_two_seconds = on;
}

int FSLstatPlaced(const std::wstring& path, const char* op, FSPlace* at, struct stat* st) {
  int err = 0;
  if (FSPlacePath(path, op, at, &err) == 0 &&
      FSSysFstatat(at->dirfd(), at->name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  }
  if (err == ENOENT || err == ENOTDIR) {
    return ENOENT;
  }
  if (err != 0 && !at->refused) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSStat: Failed on %s. Error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), err);
  }
  return err;
}

int FSStat(const std::wstring& path, _FILE_INFO_tag& info, int* sys_errno) {
  FSPlace at;
  struct stat st;
  const int err = FSLstatPlaced(path, "FSStat", &at, &st);
  if (err == ENOENT) {
    info.isExist = false;
    return FSOk(sys_errno);
  }
  if (err != 0) {
    return FSFail(err, sys_errno);
  }
  info.isExist = true;
  info.path = path;
  info.type = FSTypeOfMode(st.st_mode);
  info.mtime = ClampTime(st.st_mtime);
  // Only a regular file has a content size: a directory's st_size changes
  // with its entries and a link's is the length of its target text.
  info.size = info.type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
  return FSOk(sys_errno);
}

int FSFolderId(const std::wstring& path, FS_FOLDER_ID& id, int* sys_errno) {
  std::string native;
  if (NativeStrToUTF8(path, native) != 0 || native.empty()) {
    return FSFail(EINVAL, sys_errno);
  }
  // Opened, not only looked up: a folder that cannot be listed is no more
  // use than a missing one.
  ScopedFd fd(FSSysOpenat(AT_FDCWD, native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || FSSysFstat(fd.get(), &st) != 0) {
    const int err = errno;
    // ENOTDIR: something else stands there, or a component on the way is
    // not a directory; either way no folder is.
    if (err == ENOTDIR) {
      struct stat any;
      return FSFail(FSSysFstatat(AT_FDCWD, native.c_str(), &any, 0) == 0 ? EEXIST : ENOENT,
                    sys_errno);
    }
    return FSFail(err, sys_errno);
  }
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  return FSOk(sys_errno);
}

int FSOpenDir(const std::wstring& path, int flag, DIR_HANDLE& dh) {
  FSCloseDir(dh);
  dh.path = path;
  dh.flag = flag;
  dh.skipped = 0;
  return 0;
}

int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry, int* sys_errno) {
  if (dh.handle == nullptr) {
    FSPlace at;
    ScopedFd fd;
    int err = EINVAL;
    if (!dh.path.empty() &&
        FSOpenDirectory(dh.path, "FSReadDir", O_RDONLY, false, &at, &fd, &err) == 0) {
      dh.handle = fdopendir(fd.get());
      err = dh.handle == nullptr ? errno : 0;
    }
    if (err != 0) {
      if (!at.refused) {
        Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                       "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                       ToUTF8(dh.path).c_str(), err);
      }
      return FSFail(err, sys_errno);
    }
    fd.release();  // the stream owns it now
  }
  for (;;) {
    errno = 0;
    struct dirent* de = FSSysReaddir(dh.handle);
    if (de == nullptr) {
      const int err = errno;
      if (err == 0) {
        return FSOk(sys_errno);
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dh.path).c_str(), err);
      return FSFail(err, sys_errno);
    }
    std::wstring name;
    if (UTF8ToNativeStr(de->d_name, name) != 0) {
      // Such a name cannot be represented on the wire or in the stores.
      Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                     "[WARNING] file-op(%d): FSReadDir: skip a name that is not UTF-8 in %s\n",
                     __LINE__, ToUTF8(dh.path).c_str());
      ++dh.skipped;
      continue;
    }
    entry.name.swap(name);
    entry.mtime = 0;
    entry.size = 0;
    const bool fill = (dh.flag & FS_DIR_FILL_STAT) != 0;
    if (!fill && de->d_type != DT_UNKNOWN) {
      entry.type = FSTypeOfMode(DTTOIF(de->d_type));
      FSOk(sys_errno);
      return 1;
    }
    struct stat st;
    if (FSSysFstatat(dirfd(dh.handle), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        continue;  // removed since readdir saw it
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dh.path).c_str(), err);
      return FSFail(err, sys_errno);
    }
    entry.type = FSTypeOfMode(st.st_mode);
    if (fill) {
      entry.mtime = ClampTime(st.st_mtime);
      entry.size = entry.type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
    }
    FSOk(sys_errno);
    return 1;
  }
}

void FSCloseDir(DIR_HANDLE& dh) {
  if (dh.handle != nullptr) {
    closedir(dh.handle);
    dh.handle = nullptr;
  }
  dh.path.clear();
}

namespace {

void LogNotDirectory(const std::wstring& dir) {
  Logger::LogMsg(Logger::L_DEBUG, "file_op_debug",
                 "[DEBUG] file-op(%d): TraverseDir: '%s' is not directory, stop here\n", __LINE__,
                 ToUTF8(dir).c_str());
}

// The walk below `dir`, whose directory `fd` is open. Subdirectories are
// opened relative to it: a directory swapped for a link after it was listed
// is not entered, and nor is anything a renamed parent now names.
int TraverseOpen(ScopedFd fd, const std::wstring& dir, TraverseFn fn, void* pPriv) {
  DIR* const stream = fdopendir(fd.get());
  if (stream == nullptr) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                   ToUTF8(dir).c_str(), errno);
    return -1;
  }
  fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, closedir);
  for (;;) {
    errno = 0;
    struct dirent* de = FSSysReaddir(stream);
    if (de == nullptr) {
      if (errno == 0) {
        return 0;
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dir).c_str(), errno);
      return -1;
    }
    const std::string native = de->d_name;
    if (native == "." || native == "..") {
      continue;
    }
    std::wstring name;
    if (UTF8ToNativeStr(native, name) != 0) {
      Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                     "[WARNING] file-op(%d): FSReadDir: skip a name that is not UTF-8 in %s\n",
                     __LINE__, ToUTF8(dir).c_str());
      continue;
    }
    FILE_TYPE type = FSTypeOfMode(DTTOIF(de->d_type));
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (FSSysFstatat(dirfd(stream), native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          continue;  // removed since it was listed
        }
        Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                       "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                       ToUTF8(dir).c_str(), errno);
        return -1;
      }
      type = FSTypeOfMode(st.st_mode);
    }
    const std::wstring child = dir + L"/" + name;
    int child_rc = 0;
    if (type != FT_DIR) {
      child_rc = fn(child, pPriv);
    } else if (fn(child, pPriv) != 0) {
      child_rc = -1;
    } else {
      ScopedFd sub(FSSysOpenat(dirfd(stream), native.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        child_rc = TraverseOpen(std::move(sub), child, fn, pPriv) < 0 ? -1 : 0;
      } else if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
        LogNotDirectory(child);
      } else {
        Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                       "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                       ToUTF8(child).c_str(), errno);
        child_rc = -1;
      }
    }
    if (child_rc != 0) {
      Logger::LogMsg(Logger::L_NOTICE, "file_op_debug",
                     "[NOTE] file-op(%d): TraverseDir: stopped at '%s'\n", __LINE__,
                     ToUTF8(child).c_str());
      return 0;
    }
  }
}

}  // namespace

int TraverseDir(const std::wstring& dir, TraverseFn fn, void* pPriv) {
  if (fn(dir, pPriv) != 0) {
    return -2;
  }
  FSPlace at;
  ScopedFd fd;
  int err = 0;
  // Not even the top is entered when it is a link, also outside the folder.
  if (FSOpenDirectory(dir, "TraverseDir", O_RDONLY, true, &at, &fd, &err) != 0) {
    if (at.refused || err == ENOENT || err == ENOTDIR || err == ELOOP || err == EILSEQ) {
      LogNotDirectory(dir);
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                   ToUTF8(dir).c_str(), err);
    return -1;
  }
  return TraverseOpen(std::move(fd), dir, fn, pPriv);
}

bool IsFileExist(const std::wstring& path) {
  FSPlace at;
  int err = 0;
  struct stat st;
  return !path.empty() && FSPlacePath(path, "IsFileExist", &at, &err) == 0 &&
         FSSysFstatat(at.dirfd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int FSUTime(const std::wstring& path, int32_t atime, int32_t mtime, int* sys_errno) {
  (void)atime;
  if (times_round_to_two_seconds) {
    mtime &= ~static_cast<int32_t>(1);  // down to even, also below 1970
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime;
  times[1].tv_nsec = 0;
  FSPlace at;
  int err = 0;
  if (FSPlacePath(path, "FSUTime", &at, &err) == 0 &&
      FSSysUtimensat(at.dirfd(), at.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  }
  if (err != 0) {
    if (!at.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSUTime: error code %d\n", __LINE__, err);
    }
    return FSFail(err, sys_errno);
  }
  return FSOk(sys_errno);
}

int FSMktemp(const std::wstring& prefix, std::wstring& path, int* sys_errno) {
  std::lock_guard<std::mutex> lock(mktemp_mutex);
  FSPlace at;
  ScopedFd dir;
  int err = 0;
  std::string name;
  ScopedFd file;
  // The directory is followed outside the folder, as mkstemp would.
  if (FSOpenDirectory(prefix, "FSMktemp", O_PATH, false, &at, &dir, &err) == 0) {
    err = EEXIST;
    for (int attempt = 0; attempt < kMktempAttempts && err == EEXIST; ++attempt) {
      name = RandomName();
      file.reset(FSSysOpenat(dir.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      err = file.valid() ? 0 : errno;
    }
  }
  if (err != 0) {
    if (!at.refused) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSMktemp: %s -- %s\n",
                     __LINE__, ToUTF8(prefix).c_str(), strerror(err));
    }
    return FSFail(err, sys_errno);
  }
  fchmod(file.get(), 0666 & ~process_umask.load());
  // Built from the wide prefix so the result is exactly the caller's text
  // plus the six ASCII characters chosen here.
  path = prefix + L"/" + std::wstring(name.begin(), name.end());
  Logger::LogMsg(Logger::L_DEBUG, "file_op_debug",
                 "[DEBUG] file-op(%d): FSMktemp: prefix [%s], path[%s]\n", __LINE__,
                 ToUTF8(prefix).c_str(), ToUTF8(path).c_str());
  return FSOk(sys_errno);
}

int FSCreateTempPath(const std::wstring& prefix, std::wstring& path) {
  const unsigned n = ++temp_path_counter;
  path = prefix + L"/" + std::to_wstring(n) + L".temp";
  return 0;
}

int FSRealPath(const std::wstring& path, std::wstring& out, int* sys_errno) {
  std::string native;
  if (!FSNativePath(path, native)) {
    return FSFail(EILSEQ, sys_errno);
  }
  char* resolved = realpath(native.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRealPath: %s: errno %d\n", __LINE__, native.c_str(),
                   err);
    return FSFail(err, sys_errno);
  }
  const std::unique_ptr<char, void (*)(void*)> owner(resolved, free);
  return UTF8ToNativeStr(resolved, out) == 0 ? FSOk(sys_errno) : FSFail(EILSEQ, sys_errno);
}
