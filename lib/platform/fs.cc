// Metadata, enumeration, walks, times and temporary names. Creation, copy,
// rename and removal are in fs_change.cc.
#include "lib/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs_internal.h"

namespace {

// statfs f_type values of the volumes that keep modification times to 2 s.
constexpr long kMsdosMagic = 0x4d44;      // FAT12/16/32, vfat
constexpr long kExfatMagic = 0x2011BAB0;  // the kernel's exfat driver

std::atomic<bool> times_round_to_two_seconds{false};
std::atomic<unsigned> temp_path_counter{0};
// mkstemp already guarantees unique names; the lock only keeps the debug
// lines of concurrent calls in call order.
std::mutex mktemp_mutex;

// The process umask, read by FSInit. Files from FSMktemp get the permissions an ordinary new file
// would have, because they are moved into the synchronised folder as downloaded files.
std::atomic<mode_t> process_umask{022};

// The "Umask:" line of /proc/self/status (octal); 022 where it cannot be
// read. Unlike umask(2) it does not change the mask, not even for a moment
// in which another thread could create a file.
mode_t ReadUmask() {
  FILE* fp = fopen("/proc/self/status", "re");
  if (fp == nullptr) {
    return 022;
  }
  char line[256];
  unsigned mask = 022;
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (sscanf(line, "Umask: %o", &mask) == 1) {
      break;
    }
  }
  fclose(fp);
  return static_cast<mode_t>(mask & 0777);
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

int FSInit(const std::wstring& path) {
  std::string native;
  if (path.empty() || path[0] != L'/' || !FSNativePath(path, native)) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSInit: Invalid path (%s)\n", __LINE__,
                   ToUTF8(path).c_str());
    return -1;
  }
  process_umask = ReadUmask();

  struct statfs sfs;
  if (statfs(native.c_str(), &sfs) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): GetVolumeInformation: Error code %d\n", __LINE__, errno);
    return -1;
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
  return 0;
}

bool FSTimesRoundToTwoSeconds() {
  return times_round_to_two_seconds;
}

void FSSetTimesRoundToTwoSeconds(bool on) {
  times_round_to_two_seconds = on;
}

int FSStat(const std::wstring& path, _FILE_INFO_tag& info) {
  std::string native;
  struct stat st;
  if (!FSNativePath(path, native) || lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      info.isExist = false;
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSStat: Failed on %s. Error code %d\n", __LINE__,
                   ToUTF8(path).c_str(), errno);
    return -1;
  }
  info.isExist = true;
  info.path = path;
  info.type = FSTypeOfMode(st.st_mode);
  info.mtime = ClampTime(st.st_mtime);
  // Only a regular file has a content size: a directory's st_size changes
  // with its entries and a link's is the length of its target text.
  info.size = info.type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

int FSOpenDir(const std::wstring& path, int flag, DIR_HANDLE& dh) {
  FSCloseDir(dh);
  dh.path = path;
  dh.flag = flag;
  return 0;
}

int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry) {
  if (dh.handle == nullptr) {
    std::string native;
    if (dh.path.empty() || !FSNativePath(dh.path, native)) {
      return -1;
    }
    dh.handle = opendir(native.c_str());
    if (dh.handle == nullptr) {
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dh.path).c_str(), errno);
      return -1;
    }
  }
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(dh.handle);
    if (de == nullptr) {
      if (errno == 0) {
        return 0;
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dh.path).c_str(), errno);
      return -1;
    }
    std::wstring name;
    if (UTF8ToNativeStr(de->d_name, name) != 0) {
      // Such a name cannot be represented on the wire or in the stores.
      Logger::LogMsg(Logger::L_WARNING, "file_op_debug",
                     "[WARNING] file-op(%d): FSReadDir: skip a name that is not UTF-8 in %s\n",
                     __LINE__, ToUTF8(dh.path).c_str());
      continue;
    }
    entry.name.swap(name);
    entry.mtime = 0;
    entry.size = 0;
    const bool fill = (dh.flag & FS_DIR_FILL_STAT) != 0;
    if (!fill && de->d_type != DT_UNKNOWN) {
      entry.type = FSTypeOfMode(DTTOIF(de->d_type));
      return 1;
    }
    struct stat st;
    if (fstatat(dirfd(dh.handle), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;  // removed since readdir saw it
      }
      Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                     "[ERROR] file-op(%d): FSReadDir: failed on %s. error code %d\n", __LINE__,
                     ToUTF8(dh.path).c_str(), errno);
      return -1;
    }
    entry.type = FSTypeOfMode(st.st_mode);
    if (fill) {
      entry.mtime = ClampTime(st.st_mtime);
      entry.size = entry.type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
    }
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

int TraverseDir(const std::wstring& dir, TraverseFn fn, void* pPriv) {
  if (fn(dir, pPriv) != 0) {
    return -2;
  }
  _FILE_INFO_tag info;
  if (FSStat(dir, info) != 0 || !info.isExist || info.type != FT_DIR) {
    Logger::LogMsg(Logger::L_DEBUG, "file_op_debug",
                   "[DEBUG] file-op(%d): TraverseDir: '%s' is not directory, stop here\n", __LINE__,
                   ToUTF8(dir).c_str());
    return 0;
  }
  DIR_HANDLE dh;
  FSOpenDir(dir, 0, dh);
  DIR_ENTRY entry;
  int rc;
  while ((rc = FSReadDir(dh, entry)) == 1) {
    if (entry.name == L"." || entry.name == L"..") {
      continue;
    }
    const std::wstring child = dir + L"/" + entry.name;
    const int child_rc =
        entry.type == FT_DIR ? (TraverseDir(child, fn, pPriv) < 0 ? -1 : 0) : fn(child, pPriv);
    if (child_rc != 0) {
      Logger::LogMsg(Logger::L_NOTICE, "file_op_debug",
                     "[NOTE] file-op(%d): TraverseDir: stopped at '%s'\n", __LINE__,
                     ToUTF8(child).c_str());
      break;
    }
  }
  FSCloseDir(dh);
  return rc < 0 ? -1 : 0;
}

bool IsFileExist(const std::wstring& path) {
  std::string native;
  struct stat st;
  return !path.empty() && FSNativePath(path, native) && lstat(native.c_str(), &st) == 0;
}

int FSUTime(const std::wstring& path, int32_t atime, int32_t mtime) {
  (void)atime;
  if (times_round_to_two_seconds) {
    mtime &= ~static_cast<int32_t>(1);  // down to even, also below 1970
  }
  std::string native;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime;
  times[1].tv_nsec = 0;
  if (!FSNativePath(path, native) ||
      utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSUTime: error code %d\n",
                   __LINE__, errno);
    return -1;
  }
  return 0;
}

int FSMktemp(const std::wstring& prefix, std::wstring& path) {
  std::lock_guard<std::mutex> lock(mktemp_mutex);
  std::string tmpl;
  if (!FSNativePath(prefix, tmpl)) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSMktemp: %s -- %s\n",
                   __LINE__, ToUTF8(prefix).c_str(), strerror(errno));
    return -1;
  }
  tmpl += "/XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug", "[ERROR] file-op(%d): FSMktemp: %s -- %s\n",
                   __LINE__, ToUTF8(prefix).c_str(), strerror(errno));
    return -1;
  }
  fchmod(fd, 0666 & ~process_umask.load());
  close(fd);
  // Built from the wide prefix so the result is exactly the caller's text
  // plus the six ASCII characters mkstemp chose.
  path = prefix + L"/" + std::wstring(tmpl.end() - 6, tmpl.end());
  Logger::LogMsg(Logger::L_DEBUG, "file_op_debug",
                 "[DEBUG] file-op(%d): FSMktemp: prefix [%s], path[%s]\n", __LINE__,
                 ToUTF8(prefix).c_str(), tmpl.c_str());
  return 0;
}

int FSCreateTempPath(const std::wstring& prefix, std::wstring& path) {
  const unsigned n = ++temp_path_counter;
  path = prefix + L"/" + std::to_wstring(n) + L".temp";
  return 0;
}

int FSRealPath(const std::wstring& path, std::wstring& out) {
  std::string native;
  if (!FSNativePath(path, native)) {
    return -1;
  }
  char* resolved = realpath(native.c_str(), nullptr);
  if (resolved == nullptr) {
    Logger::LogMsg(Logger::L_ERR, "file_op_debug",
                   "[ERROR] file-op(%d): FSRealPath: %s: errno %d\n", __LINE__, native.c_str(),
                   errno);
    return -1;
  }
  const int rc = UTF8ToNativeStr(resolved, out) == 0 ? 0 : -1;
  free(resolved);
  return rc;
}
