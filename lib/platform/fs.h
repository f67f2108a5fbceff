// File-system operations on wide-character paths: metadata, directory
// enumeration and walks, creation, rename, copy, removal, times and
// temporary names. The only place where the daemon's file services touch
// the operating system.
//
// Every function may be called from any thread. Results: 0 (or a positive
// count) on success, a negative value on failure; failures are logged under
// "file_op_debug" with errno. Paths are absolute POSIX paths with "/" as
// separator; they are converted to UTF-8 exactly, so a path that is not
// valid Unicode, or holds a zero character, fails instead of naming some
// other file.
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
// Finds whether its file system keeps times to 2 s only (FAT, exFAT); then
// FSUTime rounds down to even seconds. 0, or -1 (relative path, statfs
// failure).
int FSInit(const std::wstring& path);

// The absolute path of an existing `path` with every symbolic link, "." and
// ".." resolved. 0, or -1 when it cannot be resolved (e.g. it does not
// exist).
int FSRealPath(const std::wstring& path, std::wstring& out);

// Whether FSInit found a volume that keeps times to 2 s; and a switch for
// tests, which cannot mount one.
bool FSTimesRoundToTwoSeconds();
void FSSetTimesRoundToTwoSeconds(bool on);

// lstat of `path`. 0 with isExist false when the path (or a directory on
// the way) does not exist; 0 with isExist true and path, type, mtime, size
// set; -1 when it cannot be examined.
int FSStat(const std::wstring& path, _FILE_INFO_tag& info);

// Opens nothing: the first FSReadDir opens the stream. Always 0.
int FSOpenDir(const std::wstring& path, int flag, DIR_HANDLE& dh);
// 1 with `entry` filled, 0 at the end, -1 on error.
int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry);
void FSCloseDir(DIR_HANDLE& dh);

// Depth-first walk. fn gets `dir` first: non-zero refuses it (-2, nothing
// below visited). A directory is then entered; every file (anything that is
// not a directory, symbolic links included) goes to fn, every directory is
// walked the same way. A non-zero fn result, or a refused or unreadable
// subdirectory, ends the loop of the directory where it happened. Symbolic
// links to directories are handed to fn but never entered. 0, -1 when the
// directory cannot be read, -2 when fn refused `dir`.
typedef int (*TraverseFn)(const std::wstring& path, void* pPriv);
int TraverseDir(const std::wstring& dir, TraverseFn fn, void* pPriv);

// Whether the path exists (a dangling symbolic link exists). False for "".
bool IsFileExist(const std::wstring& path);

// Creates one directory (an existing directory is success), or with
// isCreateParent every missing one along the path. 0 or -1.
int FSMKDir(const std::wstring& path, bool isCreateParent);

// Creates every missing directory of an absolute path. An existing
// non-directory on the way fails the call with -1, untouched, unless
// blForceCreate, which removes it (never following a link) and creates the
// directory. The result is that of the last component. endptr, uid, gid and
// mode are accepted and not used.
int FSMKDirP(const std::wstring& path, const wchar_t* endptr = nullptr, bool blForceCreate = false,
             int uid = -1, int gid = -1, int mode = 0xffff);

// rename(2), replacing an existing destination file, then an fsync of the
// destination's directory so the new name survives a crash. 0 or -1.
int FSRename(const std::wstring& from, const std::wstring& to);

// Copies the content (not attributes or times) into `to`, truncating it;
// with isDelOrigin, removes `from` after a complete copy. 0 or -1; after a
// failed copy the source stays.
int FSCopy(const std::wstring& from, const std::wstring& to, bool isDelOrigin);

// Removes a file, a symbolic link (the link itself) or a directory tree.
// Decides by lstat: links are never followed, and the tree walk does not
// descend into another file system mounted below it. A missing path is 0.
// allowundo has no meaning here (there is no recycle bin) and is ignored.
// 0, or -1 when something could not be removed.
int FSRemove(const std::wstring& path, bool allowundo = false);

// Sets the modification time only (atime is not used), on the path itself
// (a symbolic link is not followed). 0 or -1.
int FSUTime(const std::wstring& path, int32_t atime, int32_t mtime);

// Creates a new, empty, uniquely named file in the directory `prefix` and
// returns its path. 0, or -1 with `path` untouched.
int FSMktemp(const std::wstring& prefix, std::wstring& path);

// `prefix` + "/<n>.temp" with a process-wide counter (1, 2, ...), unique
// across threads; nothing is created or tested on disk. Always 0.
int FSCreateTempPath(const std::wstring& prefix, std::wstring& path);

#endif  // DODORUZAVE_LIB_PLATFORM_FS_H_
