// The system calls of the file-system layer, each behind the fault gate
// (lib/base/fault_gate.h) that tests use to make the nth call fail with a
// chosen errno.
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/base/fault_gate.h"
#include "lib/platform/fs_internal.h"
#include "lib/platform/os_error.h"

namespace {

// The layer's kinds are the gate's, so that one rule reaches a call
// whichever of the two makes it.
static_assert(FS_CALL_ANY == kFaultAny && FS_CALL_OPEN == kFaultOpen &&
                  FS_CALL_OPENAT2 == kFaultOpenat2 && FS_CALL_STAT == kFaultStat &&
                  FS_CALL_READDIR == kFaultReaddir && FS_CALL_MKDIR == kFaultMkdir &&
                  FS_CALL_RENAME == kFaultRename && FS_CALL_UNLINK == kFaultUnlink &&
                  FS_CALL_READ == kFaultRead && FS_CALL_WRITE == kFaultWrite &&
                  FS_CALL_FSYNC == kFaultFsync && FS_CALL_UTIMES == kFaultUtimes,
              "FSCall and the fault gate's kinds differ");

// True (errno set) when an armed rule takes this call.
bool Fires(FSCall kind) {
  // The gate decides and sets errno; each FSSys wrapper then returns its failure value without
  // making the system call.
  return FaultGateFires(kind);
}

}  // namespace

void FSSetFault(FSCall call, int nth, int err, bool persist) {
  // An `nth` of 0 or less leaves the list empty, and FaultGateSet receives no rule.
  std::vector<FaultRule> rules;
  if (nth > 0) {
    FaultRule r;
    r.call = call;
    r.first = nth;
    // Without `persist` the rule covers only the nth call; with it, every call from the nth on.
    r.last = persist ? kFaultForever : nth;
    r.err = err;
    rules.push_back(r);
  }
  FaultGateSet(rules);
}

int FSFaultHits() {
  return FaultGateHits();
}

int FSFail(int err, int* sys_errno) {
  if (sys_errno != nullptr) {
    *sys_errno = err;
  }
  return ErrnoToCode(err);
}

int FSOk(int* sys_errno) {
  if (sys_errno != nullptr) {
    *sys_errno = 0;
  }
  return 0;
}

int FSSysOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return Fires(FS_CALL_OPEN) ? -1 : openat(dirfd, path, flags, mode);
}

int FSSysOpenat2Beneath(int dirfd, const char* path, int flags) {
  if (Fires(FS_CALL_OPENAT2)) {
    return -1;
  }
#ifdef SYS_openat2
  // Zero-initialised so that every field not set below, mode included, is 0, as openat2 expects
  // when no file is created.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  // BENEATH refuses absolute paths and any ".." that leaves `dirfd`. A symbolic link, or a magic
  // link of the /proc kind, anywhere on the path fails with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Passing the struct's size tells the kernel which version of open_how it receives.
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
#else
  (void)dirfd;
  (void)path;
  (void)flags;
  // The same errno a kernel without openat2 gives, so callers need only one fallback.
  errno = ENOSYS;
  return -1;
#endif
}

int FSSysFstat(int fd, struct stat* st) {
  return Fires(FS_CALL_STAT) ? -1 : fstat(fd, st);
}

int FSSysFstatat(int dirfd, const char* path, struct stat* st, int flags) {
  // Shares the stat kind with FSSysFstat, so a single rule counts the calls of both.
  return Fires(FS_CALL_STAT) ? -1 : fstatat(dirfd, path, st, flags);
}

struct dirent* FSSysReaddir(DIR* dir) {
  // A firing rule yields nullptr with errno set, which a caller can tell from the end of the
  // directory only by errno.
  return Fires(FS_CALL_READDIR) ? nullptr : readdir(dir);
}

int FSSysMkdirat(int dirfd, const char* path, mode_t mode) {
  return Fires(FS_CALL_MKDIR) ? -1 : mkdirat(dirfd, path, mode);
}

int FSSysRenameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                  unsigned flags) {
  if (Fires(FS_CALL_RENAME)) {
    return -1;
  }
  // Flags of 0 go to plain renameat; any flag needs renameat2.
  return flags == 0 ? renameat(olddirfd, oldpath, newdirfd, newpath)
                    : renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int FSSysUnlinkat(int dirfd, const char* path, int flags) {
  return Fires(FS_CALL_UNLINK) ? -1 : unlinkat(dirfd, path, flags);
}

ssize_t FSSysRead(int fd, void* buf, size_t len) {
  return Fires(FS_CALL_READ) ? -1 : read(fd, buf, len);
}

ssize_t FSSysWrite(int fd, const void* buf, size_t len) {
  return Fires(FS_CALL_WRITE) ? -1 : write(fd, buf, len);
}

int FSSysFsync(int fd) {
  return Fires(FS_CALL_FSYNC) ? -1 : fsync(fd);
}

int FSSysUtimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  return Fires(FS_CALL_UTIMES) ? -1 : utimensat(dirfd, path, times, flags);
}
