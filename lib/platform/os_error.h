// The one translation of an errno into a result code of lib/base/errors.h.
// The codes are what the user interface shows and what the synchronisation
// decides by (retry, give up, tell the user); the errno itself goes on only
// through the `sys_errno` outputs and the log, for the detail.
#ifndef DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_
#define DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_

// errno                                 result
// ENOSPC, EDQUOT                        ERR_DISKFULL  nothing fits until space is freed
// ENOENT                                ERR_NOENT     the path (or a directory on the way) is
// missing ENOTDIR, EISDIR, ELOOP, EINVAL,       ERR_INVAL     the path cannot name what was asked:
// a file
//   EILSEQ, ENAMETOOLONG, EXDEV                       on the way, a directory where a file is
//   meant,
//                                                     a symbolic link refused, an unusable name
// EEXIST, ENOTEMPTY                     ERR_CONFLICT  something else stands at the path
// ENOMEM, EMFILE, ENFILE                ERR_SYS       the process or the system ran out of
// resources EINTR                                 ERR_INT       interrupted ETIMEDOUT ERR_TIMEOUT
// a network file system did not answer anything else (EIO, EACCES, EPERM,    ERR_IO        the
// device or the permissions refused; the user
//   EROFS, EBUSY, ...) and 0                          must look, and the errno tells which
//
// EACCES and EIO share ERR_IO on purpose: both need the user, and both are
// retried. They stay apart in the errno that every caller can ask for.
int ErrnoToCode(int err);

#endif  // DODORUZAVE_LIB_PLATFORM_OS_ERROR_H_
