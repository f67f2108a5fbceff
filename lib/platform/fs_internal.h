// Helpers shared by the file-system layer's own files; not for callers of
// fs.h.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_
#define DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/scoped_fd.h"
#include "lib/platform/fs.h"

// The FILE_TYPE of an lstat mode.
FILE_TYPE FSTypeOfMode(mode_t mode);

// The exact UTF-8 form of a path; false with errno EILSEQ when the path is
// not valid Unicode or holds a zero character.
bool FSNativePath(const std::wstring& path, std::string& out);

// Removes the directory `name` (relative to the open directory `parent_fd`,
// or AT_FDCWD) and everything below it, working on directory descriptors so
// that a directory replaced by a symbolic link meanwhile is not followed.
// Never descends into a directory whose device is not `dev` (another file
// system mounted inside the tree): that directory and its parents stay.
// Every entry is attempted; 0 when all went, -1 otherwise with `*sys_errno`
// (if given) the errno of the first failure (EXDEV for another device).
int FSRemoveTreeAt(int parent_fd, const std::string& name, dev_t dev, int* sys_errno = nullptr);

// Stores `err` in `*sys_errno` when given and returns ErrnoToCode(err).
int FSFail(int err, int* sys_errno);
// Clears `*sys_errno` when given; 0.
int FSOk(int* sys_errno);

// ---- Where a path is: the watched folder and what lies beneath it ----

// The watched folder in native form without a trailing "/" ("/" stays), as
// FSInit recorded it; empty before FSInit or after a failed one.
void FSSetRoot(const std::string& native_root);
std::string FSRoot();

// Whether `native` lies below the watched folder `root`. Then `parts` are
// its components below it, and `*valid` is false (`parts` empty) when one of
// them is empty (a doubled or trailing "/"), "." or "..": each would let the
// kernel resolve something other than the component in front of it, and
// the path is to be refused.
bool FSSplitBeneath(const std::string& root, const std::string& native,
                    std::vector<std::string>* parts, bool* valid);

// Logs once that `op` refused `native`: `err` EINVAL for a bad component,
// ELOOP (or EXDEV) for a link on the way.
void FSLogRefusal(const char* op, const std::string& native, int err);

// A path opened up to its last component. Below the watched folder `dir` is
// the directory that holds the last component, reached without following any
// symbolic link, and `name` is that component: every call on it must use the
// *at form with `dirfd()` and must not follow `name` either. Elsewhere (and
// for the folder itself) `dir` is empty, dirfd() is AT_FDCWD and `name` is
// the whole native path, so a call acts exactly as on the plain path. Owns
// the descriptor; used by one thread.
struct FSPlace {
  ScopedFd dir;
  std::string name;
  bool beneath = false;
  // The resolution refused the path and logged it: the caller must not log
  // the failure a second time.
  bool refused = false;

  int dirfd() const { return dir.valid() ? dir.get() : AT_FDCWD; }
};

// Resolves `path` for the operation `op` (named in the log). 0, or -1 with
// `*err` set:
//   EILSEQ   the path is not valid Unicode or holds a zero character;
//   EINVAL   below the folder: an empty ("//", a trailing "/"), "." or ".."
//            component (refused, logged);
//   ELOOP    below the folder: a symbolic link where a directory is passed
//            through (refused, logged);
//   other    the errno of opening the folder or a directory on the way
//            (ENOENT, ENOTDIR, EACCES, ...), not logged: the caller decides
//            whether it is a failure at all.
int FSPlacePath(const std::wstring& path, const char* op, FSPlace* place, int* err);

// Places `path` for `op` and reads its entry without following a link: 0
// with `*st` filled; ENOENT where nothing is there, also where a directory
// on the way is missing or is no directory (ENOTDIR); any other errno is
// logged as a failed FSStat unless the placement refused the path and said
// so itself.
int FSLstatPlaced(const std::wstring& path, const char* op, FSPlace* at, struct stat* st);

// Opens the directory at `path` itself: below the folder without following
// a link at any component, the last one included; elsewhere following as
// open(2) does unless `nofollow_outside`. `flags` are added to
// O_DIRECTORY | O_CLOEXEC (O_RDONLY or O_PATH). 0, or -1 with `*err` and
// `place->refused` as FSPlacePath gives them, or the open's errno.
int FSOpenDirectory(const std::wstring& path, const char* op, int flags, bool nofollow_outside,
                    FSPlace* place, ScopedFd* fd, int* err);

// ---- System calls, each passing the fault switch of FSSetFault first ----

int FSSysOpenat(int dirfd, const char* path, int flags, mode_t mode = 0);
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: ENOSYS on kernels
// without it.
int FSSysOpenat2Beneath(int dirfd, const char* path, int flags);
int FSSysFstat(int fd, struct stat* st);
int FSSysFstatat(int dirfd, const char* path, struct stat* st, int flags);
struct dirent* FSSysReaddir(DIR* dir);
int FSSysMkdirat(int dirfd, const char* path, mode_t mode);
int FSSysRenameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                  unsigned flags = 0);
int FSSysUnlinkat(int dirfd, const char* path, int flags);
ssize_t FSSysRead(int fd, void* buf, size_t len);
ssize_t FSSysWrite(int fd, const void* buf, size_t len);
int FSSysFsync(int fd);
int FSSysUtimensat(int dirfd, const char* path, const struct timespec times[2], int flags);

#endif  // DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_
