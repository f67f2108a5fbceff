// The one translation of an errno into a result code of lib/base/errors.h.
// The codes are what the user interface shows and what the synchronisation
// decides by (retry, give up, tell the user); the errno itself goes on only
// through the `sys_errno` outputs and the log, for the detail.
#ifndef DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_
#define DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_

// clang-format off
// errno                              result         why
// ENOSPC, EDQUOT                     ERR_DISKFULL   nothing fits until space is freed
// ENOENT                             ERR_NOENT      the path, or a directory on the way, is missing
// ENOTDIR, EISDIR, ELOOP, EINVAL,    ERR_INVAL      the path cannot name what was asked: a file on
//   EILSEQ, ENAMETOOLONG, EXDEV                     the way, a link refused, an unusable name
// EEXIST, ENOTEMPTY                  ERR_CONFLICT   something else stands at the path
// EINTR                              ERR_INT        interrupted
// ETIMEDOUT                          ERR_TIMEOUT    a network file system did not answer
// anything else (EIO, EACCES,        ERR_SYS        a local failure: the device, the permissions
//   EPERM, EROFS, ENOMEM, ...) and 0                or the system's resources refused
// clang-format on
//
// ERR_IO is not among them: it stands for an unreachable server, which the
// workers wait out for every event alike, whereas a file that cannot be read
// is a failure of that one event, retried and finally set aside. EACCES and
// EIO share ERR_SYS and stay apart in the errno that every caller can ask
// for.
int ErrnoToCode(int err);

#endif  // DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_
