// Rename that never replaces what stands at the destination.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_NOREPLACE_H_
#define DODORUZAVE_LIB_PLATFORM_FS_NOREPLACE_H_

#include <string>

// Moves `from` (a file, directory or link; links are not followed) to `to`
// when nothing exists at `to`, then syncs the destination's directory so
// the new name survives a crash. The check and the move are one step
// (renameat2 with RENAME_NOREPLACE). Where the file system does not offer
// that step, the destination is checked with lstat right before rename(2);
// a name created in between could then still be replaced.
//
// Below the watched folder (see fs.h) no link is followed on the way to
// either path.
//
// Returns 0; ERR_CONFLICT when `to` exists (nothing moved); ERR_INVAL when a
// path is empty, not valid Unicode or holds a zero character (EILSEQ), or
// below the watched folder passes through a link (ELOOP) or has an empty,
// "." or ".." component (EINVAL); ERR_SYS for any other failure. `error`,
// when given, receives the errno of the failure (0 on success). Any thread.
int FSRenameNoReplace(const std::wstring& from, const std::wstring& to, int* error = nullptr);

// Swaps the objects at `a` and `b` in one step (renameat2 with
// RENAME_EXCHANGE): afterwards `a` names what stood at `b` and the reverse,
// and no moment exists at which either name is missing. Both must exist. The
// directories of both are synced afterwards. Below the watched folder no
// link is followed on the way. 0; ERR_NOENT when either is missing; ERR_SYS
// with `error` EINVAL or EOPNOTSUPP where the file system cannot swap (the
// caller then falls back to a check and a plain rename); ERR_INVAL as
// FSRenameNoReplace refuses paths; ERR_SYS for any other failure. Any thread.
int FSRenameExchange(const std::wstring& a, const std::wstring& b, int* error = nullptr);

// Writes the content of the regular file at `path` to the disk (fsync),
// never through a link: what is moved into place after it cannot appear
// empty after a power loss. 0; ERR_INVAL for anything but a regular file;
// ERR_NOENT when it is missing; ERR_SYS (or ERR_DISKFULL) when the sync
// fails. Any thread.
int FSSyncFile(const std::wstring& path, int* error = nullptr);

// For tests, which cannot mount a file system without the flag: while on,
// every call takes the lstat-then-rename path.
void FSSetRenameNoReplaceUnsupported(bool on);

#endif  // DODORUZAVE_LIB_PLATFORM_FS_NOREPLACE_H_
