/*
 * Maps an errno onto the result codes that callers decide by, using a switch that groups the
 * values. Any errno not listed, 0 included, falls through to ERR_SYS.
 */
#include "lib/platform/os_error.h"

#include <cerrno>

#include "lib/base/errors.h"

int ErrnoToCode(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return ERR_DISKFULL;
    case ENOENT:
      return ERR_NOENT;
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EINVAL:
    case EILSEQ:
    case ENAMETOOLONG:
    case EXDEV:
      return ERR_INVAL;
    case EEXIST:
    case ENOTEMPTY:
      return ERR_CONFLICT;
    case EINTR:
      return ERR_INT;
    case ETIMEDOUT:
      return ERR_TIMEOUT;
    default:
      return ERR_SYS;
  }
}
