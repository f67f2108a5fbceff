/*
 * Writes a byte string as the whole content of a file with a given mode and syncs it before
 * reporting success. The file is opened without following a final symbolic link, then its mode is
 * set and it is truncated before any write; writes repeat until all bytes are out, then fsync and
 * close finish the job.
 */
#include "lib/platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/errors.h"
#include "lib/base/scoped_fd.h"

int FileWriteWhole(const std::string& path, const std::string& bytes, int mode, int* sys_errno) {
  int unused = 0;
  int* err = sys_errno != nullptr ? sys_errno : &unused;
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  // An existing file keeps its mode through open; set ours before any byte.
  if (!fd.valid() || fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 ||
      ftruncate(fd.get(), 0) != 0) {
    *err = errno;
    return ERR_SYS;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      return ERR_SYS;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0 || fd.Close() != 0) {
    *err = errno;
    return ERR_SYS;
  }
  return 0;
}
