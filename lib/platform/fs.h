// File-system operations on wide-character paths: metadata, directory
// enumeration and walks, creation, rename, copy, removal, times and
// temporary names. The only place where the daemon's file services touch
// the operating system.
//
// Every function may be called from any thread. Results: 0 (or a positive
// count) on success, a negative ERR_* code of lib/base/errors.h on failure:
// the errno of the failing call turned into a code by ErrnoToCode
// (lib/platform/os_error.h), so ENOSPC and EDQUOT give ERR_DISKFULL and
// ENOENT gives ERR_NOENT. The optional `sys_errno` receives that errno (0 on
// success), which tells apart what one code covers (EACCES and EIO are both
// ERR_IO). Failures are logged once under "file_op_debug" with the errno.
// Paths are absolute POSIX paths with "/" as separator; they are converted
// to UTF-8 exactly, so a path that is not valid Unicode, or holds a zero
// character, fails with ERR_INVAL (EILSEQ) instead of naming another file.
//
// Below the watched folder (the folder given to FSInit) no symbolic link is
// ever followed, at any component: every path is resolved from the folder
// down with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel
// has it, else one directory at a time with O_NOFOLLOW, and the last
// component is acted on without following it. A path below the folder that
// passes through a link is refused with ERR_INVAL (ELOOP); one with an empty
// component (a doubled or trailing "/"), "." or ".." is refused with
// ERR_INVAL (EINVAL); both are logged once. The folder itself may be a link
// and is followed. Paths elsewhere (the database folder, the log) behave as
// the plain system calls do.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_H_
#define DODORUZAVE_LIB_PLATFORM_FS_H_

#include <dirent.h>

#include <cstdint>
#include <string>

typedef enum _FILE_TYPE_tag {
  FT_ERR = 0,
  FT_FILE = 1,
  FT_DIR = 2,
  FT_SLINK = 3,  // a symbolic link; never followed
  FT_HLINK = 4,  // not produced here: a hard link is an ordinary file
  FT_DEV = 5,    // character or block device
  FT_FIFO = 6,
  FT_SOCK = 7,
} FILE_TYPE;

// Metadata of one path, as FSStat fills it. `name` is the caller's: FSStat
// leaves it as it was.
struct _FILE_INFO_tag {
  std::wstring path;
  std::wstring name;
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;   // bytes
  bool isExist = false;

  // All six fields equal; the workers use it to notice that a file changed
  // while they read it.
  bool operator==(const _FILE_INFO_tag& other) const;
  bool operator!=(const _FILE_INFO_tag& other) const { return !(*this == other); }
};
typedef struct _FILE_INFO_tag FILE_INFO;

// Bit of DIR_HANDLE::flag: fill mtime and size of each entry (costs one
// lstat per entry).
constexpr int FS_DIR_FILL_STAT = 1;

// An open directory enumeration, from FSOpenDir to FSCloseDir. Owns the
// native stream; the destructor closes a stream the owner forgot. Not
// copyable; used by one thread at a time.
struct DIR_HANDLE {
  DIR_HANDLE() = default;
  ~DIR_HANDLE();
  DIR_HANDLE(const DIR_HANDLE&) = delete;
  DIR_HANDLE& operator=(const DIR_HANDLE&) = delete;

  std::wstring path;      // the directory
  int flag = 0;           // FS_DIR_FILL_STAT or 0
  DIR* handle = nullptr;  // null until the first FSReadDir
  // Names FSReadDir passed over because they are not UTF-8: a listing with
  // any is not the whole directory.
  int skipped = 0;
};

// One enumerated entry. Times and sizes are 0 unless FS_DIR_FILL_STAT was
// given; size is also 0 for anything but a regular file.
struct DIR_ENTRY {
  std::wstring name;  // the entry's own name; "." and ".." come too
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;   // bytes
};

// Once at start-up with the synchronised folder, which must be absolute.
// Records it as the watched folder (see above; a failed call leaves none,
// except that a statfs failure still records it), and finds whether its
// file system keeps times to 2 s only (FAT, exFAT); then FSUTime rounds down
// to even seconds. 0; ERR_INVAL for a relative or unconvertible path; the
// statfs failure's code (ERR_NOENT for a missing folder).
int FSInit(const std::wstring& path, int* sys_errno = nullptr);

// The absolute path of an existing `path` with every symbolic link, "." and
// ".." resolved. 0, or the code of the failure (ERR_NOENT when it does not
// exist).
int FSRealPath(const std::wstring& path, std::wstring& out, int* sys_errno = nullptr);

// Whether FSInit found a volume that keeps times to 2 s; and a switch for
// tests, which cannot mount one.
bool FSTimesRoundToTwoSeconds();
void FSSetTimesRoundToTwoSeconds(bool on);

// lstat of `path`. 0 with isExist false when the path (or a directory on
// the way) does not exist, or a file stands where a directory is on the way;
// 0 with isExist true and path, type, mtime, size set; the failure's code
// when it cannot be examined (ERR_IO for EACCES or EIO, ERR_INVAL for a
// refused path).
int FSStat(const std::wstring& path, _FILE_INFO_tag& info, int* sys_errno = nullptr);

// Opens nothing: the first FSReadDir opens the stream. Always 0.
int FSOpenDir(const std::wstring& path, int flag, DIR_HANDLE& dh);
// 1 with `entry` filled, 0 at the end, or the failure's code (ERR_NOENT for
// a missing directory, ERR_INVAL for a link or file at the path below the
// watched folder, ERR_IO for EACCES or EIO).
int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry, int* sys_errno = nullptr);
void FSCloseDir(DIR_HANDLE& dh);

// Depth-first walk. fn gets `dir` first: non-zero refuses it (-2, nothing
// below visited). A directory is then entered; every file (anything that is
// not a directory, symbolic links included) goes to fn, every directory is
// walked the same way. A non-zero fn result, or a refused or unreadable
// subdirectory, ends the loop of the directory where it happened. Symbolic
// links are handed to fn but never entered, also a directory that is
// swapped for a link while the walk runs: each directory is opened relative
// to the one that listed it and without following. 0 (also when `dir` is
// not a directory), -1 when a directory cannot be read, -2 when fn refused
// `dir`: these are the walk's own results, not error codes.
typedef int (*TraverseFn)(const std::wstring& path, void* pPriv);
int TraverseDir(const std::wstring& dir, TraverseFn fn, void* pPriv);

// What tells one directory from another that later takes its path: its
// device and inode.
struct FS_FOLDER_ID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FS_FOLDER_ID& o) const { return dev == o.dev && ino == o.ino; }
  bool operator!=(const FS_FOLDER_ID& o) const { return !(*this == o); }
};

// The identity of the directory at `path`, a symbolic link followed (the
// watched folder may be one). 0 with `id` set; ERR_NOENT when nothing is
// there; ERR_CONFLICT when it is not a directory; otherwise the code of the
// failure (ERR_IO for EACCES or EIO). Logs nothing: a caller that polls it
// decides what is worth a line.
int FSFolderId(const std::wstring& path, FS_FOLDER_ID& id, int* sys_errno = nullptr);

// Whether the path exists (a dangling symbolic link exists). False for "",
// and for a path that cannot be examined or is refused.
bool IsFileExist(const std::wstring& path);

// Creates one directory (an existing directory is success), or with
// isCreateParent every missing one along the path (FSMKDirP). 0; ERR_CONFLICT
// when something else stands at the path (below the watched folder a link
// to a directory too); ERR_NOENT when the parent is missing; ERR_DISKFULL;
// other codes as the errno gives them.
int FSMKDir(const std::wstring& path, bool isCreateParent, int* sys_errno = nullptr);

// Creates every missing directory of an absolute path. An existing
// non-directory on the way fails the call, untouched, with ERR_CONFLICT for
// the last component and ERR_INVAL for an earlier one, unless blForceCreate,
// which removes it (never following a link) and creates the directory.
// Below the watched folder a symbolic link on the way is such a
// non-directory (refused as a link, ELOOP, when it is not the last); the
// folder itself is created as any other path. 0, or the code of the first
// failure. endptr, uid, gid and mode are accepted and not used.
int FSMKDirP(const std::wstring& path, const wchar_t* endptr = nullptr, bool blForceCreate = false,
             int uid = -1, int gid = -1, int mode = 0xffff, int* sys_errno = nullptr);

// rename(2), replacing an existing destination file, then an fsync of the
// destination's directory so the new name survives a crash (its failure is
// logged, not reported: the rename has happened). 0, or the rename's code
// (ERR_NOENT for a missing source, ERR_CONFLICT for a non-empty directory at
// the destination).
int FSRename(const std::wstring& from, const std::wstring& to, int* sys_errno = nullptr);

// FSRename for content that must be on disk before its name is: `from` must
// be a regular file (ERR_INVAL otherwise, a link included), its content is
// fsynced first, and a failed fsync (ERR_IO, ERR_DISKFULL) leaves both
// names as they were. A staged download is moved into place with it, so a
// power loss cannot leave an empty file under the name, which would look
// locally modified and be uploaded over the server's copy.
int FSRenameSynced(const std::wstring& from, const std::wstring& to, int* sys_errno = nullptr);

// Copies the content (not attributes or times) into `to`, truncating it (a
// reflink where the file system can share the blocks);
// with isDelOrigin, removes `from` after a complete copy. Below the watched
// folder both must be regular files where they exist (ERR_INVAL for a link,
// a directory, a pipe or a device). 0, or the code of the failure
// (ERR_DISKFULL when the destination's volume is full, ERR_INVAL for a
// destination that is the source); after a failed copy the source stays.
int FSCopy(const std::wstring& from, const std::wstring& to, bool isDelOrigin,
           int* sys_errno = nullptr);

// Removes a file, a symbolic link (the link itself) or a directory tree.
// Decides by lstat: links are never followed, and the tree walk does not
// descend into another file system mounted below it. A missing path is 0.
// allowundo has no meaning here (there is no recycle bin) and is ignored.
// 0; ERR_INVAL for an empty path; otherwise the code of the first entry that
// could not be removed (ERR_INVAL for a file system mounted inside the
// tree), after every other entry was attempted.
int FSRemove(const std::wstring& path, bool allowundo = false, int* sys_errno = nullptr);

// Removes one directory entry and never more: with `is_dir` false a file, a
// symbolic link (the link itself) or another non-directory, with `is_dir`
// true an empty directory. Whatever arrives in a directory between a
// caller's check and this call therefore stays, where FSRemove would take
// it along with the tree. A missing path is 0. ERR_CONFLICT for a directory
// that is not empty; ERR_INVAL when the entry is not of the kind asked, for
// an empty path or a refused one; other codes as the errno gives them. A
// directory that is not empty is an answer, not a fault: it is logged at
// debug level only.
int FSRemoveEntry(const std::wstring& path, bool is_dir, int* sys_errno = nullptr);

// Sets the modification time only (atime is not used), on the path itself
// (a symbolic link is not followed). 0, or the code of the failure.
int FSUTime(const std::wstring& path, int32_t atime, int32_t mtime, int* sys_errno = nullptr);

// Creates a new, empty, uniquely named file in the directory `prefix` and
// returns its path. 0, or the code of the failure (ERR_DISKFULL, ERR_NOENT
// for a missing directory, ...) with `path` untouched.
int FSMktemp(const std::wstring& prefix, std::wstring& path, int* sys_errno = nullptr);

// `prefix` + "/<n>.temp" with a process-wide counter (1, 2, ...), unique
// across threads; nothing is created or tested on disk. Always 0.
int FSCreateTempPath(const std::wstring& prefix, std::wstring& path);

// The kinds of system call of this layer, for FSSetFault.
enum FSCall {
  FS_CALL_ANY = 0,  // every kind below
  FS_CALL_OPEN,     // open, openat
  FS_CALL_OPENAT2,  // the resolution below the watched folder
  FS_CALL_STAT,     // fstat, fstatat
  FS_CALL_READDIR,
  FS_CALL_MKDIR,
  FS_CALL_RENAME,
  FS_CALL_UNLINK,  // files and directories
  FS_CALL_READ,
  FS_CALL_WRITE,
  FS_CALL_FSYNC,
  FS_CALL_UTIMES,
};

// For tests: the `nth` call of kind `call` from now on (1: the next one)
// fails with `err` instead of being made; with `persist` every later call
// of the kind fails too. nth <= 0 turns the fault off. Process-wide, any
// thread. FSFaultHits: how many calls the fault has failed since it was set.
// Both are the one-rule form of lib/base/fault_gate.h, which the regular-file
// helpers and their write streams (lib/base/scoped_fd.h) pass as well; a
// call replaces every rule set there.
void FSSetFault(FSCall call, int nth, int err, bool persist = false);
int FSFaultHits();

#endif  // DODORUZAVE_LIB_PLATFORM_FS_H_
