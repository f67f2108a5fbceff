#include "lib/base/scoped_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/base/fault_gate.h"

void ScopedFd::reset(int fd) {
  if (m_fd >= 0 && m_fd != fd) {
    // Linux releases the descriptor even when close fails; retrying would
    // close a descriptor another thread has opened meanwhile.
    close(m_fd);
  }
  m_fd = fd;
}

int ScopedFd::Close() {
  if (m_fd < 0) {
    return 0;
  }
  const int rc = close(m_fd);
  m_fd = -1;
  return rc == 0 ? 0 : errno;
}

namespace {

int Fail(int err, int* sys_errno) {
  if (sys_errno != nullptr) {
    *sys_errno = err;
  }
  return -1;
}

thread_local int t_stream_write_errno = 0;

// The descriptor behind a writing stream, whose writes pass the gate.
ssize_t CookieRead(void* cookie, char* buf, size_t len) {
  return read(*static_cast<int*>(cookie), buf, len);
}

// A failure is 0 bytes written, never -1: stdio takes the result as a count
// and would step its buffer back by one and copy past the caller's data.
ssize_t CookieWrite(void* cookie, const char* buf, size_t len) {
  if (FaultGateFires(kFaultWrite)) {
    t_stream_write_errno = errno;
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(*static_cast<int*>(cookie), buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      t_stream_write_errno = errno;
      // What went before this call is written; stdio counts it.
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  const off64_t at = lseek64(*static_cast<int*>(cookie), *offset, whence);
  if (at < 0) {
    return -1;
  }
  *offset = at;
  return 0;
}

int CookieClose(void* cookie) {
  int* fd = static_cast<int*>(cookie);
  const int rc = close(*fd);
  delete fd;
  return rc;
}

}  // namespace

ScopedFile FdStream(ScopedFd* fd, const char* mode) {
  if (strpbrk(mode, "wa+") == nullptr) {
    ScopedFile file(fdopen(fd->get(), mode));
    if (file != nullptr) {
      fd->release();
    }
    return file;
  }
  t_stream_write_errno = 0;
  int* cookie = new int(fd->get());
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  ScopedFile file(fopencookie(cookie, mode, io));
  if (file == nullptr) {
    delete cookie;
    return nullptr;
  }
  fd->release();
  return file;
}

int StreamWriteErrno() {
  return t_stream_write_errno;
}

int OpenRegularFile(const std::string& path, int flags, ScopedFd* fd, int* sys_errno) {
  if (path.empty()) {
    return Fail(ENOENT, sys_errno);
  }
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) {
    return Fail(EILSEQ, sys_errno);
  }
  // Without O_NONBLOCK the open of a named pipe would wait for a writer
  // (or, to write, for a reader).
  int oflags = O_NONBLOCK | O_CLOEXEC;
  if ((flags & kOpenWrite) != 0) {
    oflags |= O_WRONLY | O_CREAT | ((flags & kOpenAppend) != 0 ? O_APPEND : 0);
  } else {
    oflags |= O_RDONLY;
  }
  if ((flags & kOpenNoFollow) != 0) {
    oflags |= O_NOFOLLOW;
  }
  ScopedFd opened(FaultGateFires(kFaultOpen) ? -1 : open(path.c_str(), oflags, 0666));
  if (!opened.valid()) {
    // A pipe without a reader refuses a non-blocking writer with ENXIO: it
    // is just as much not a regular file as one that has a reader.
    const int err = errno;
    return Fail(err == ENXIO && (flags & kOpenWrite) != 0 ? EINVAL : err, sys_errno);
  }
  struct stat st;
  if (fstat(opened.get(), &st) != 0) {
    return Fail(errno, sys_errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, sys_errno);
  }
  if ((flags & (kOpenWrite | kOpenTruncate)) == (kOpenWrite | kOpenTruncate) &&
      ftruncate(opened.get(), 0) != 0) {
    return Fail(errno, sys_errno);
  }
  // I/O on a regular file never blocks; clear the flag so later users
  // of the descriptor see ordinary semantics.
  const int fl = fcntl(opened.get(), F_GETFL);
  if (fl < 0 || fcntl(opened.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(errno, sys_errno);
  }
  *fd = std::move(opened);
  return 0;
}

int ReadRegularFile(const std::string& path, int flags, size_t max_bytes, std::string* out,
                    int* sys_errno) {
  ScopedFd fd;
  if (OpenRegularFile(path, flags, &fd, sys_errno) != 0) {
    return -1;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(errno, sys_errno);
    }
    if (n == 0) {
      break;
    }
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(EFBIG, sys_errno);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(content);
  return 0;
}

int WriteRegularFileSynced(const std::string& path, int flags, const std::string& data,
                           int* sys_errno) {
  ScopedFd fd;
  if (OpenRegularFile(path, flags | kOpenWrite | kOpenTruncate, &fd, sys_errno) != 0) {
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        FaultGateFires(kFaultWrite) ? -1 : write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(errno, sys_errno);
    }
    done += static_cast<size_t>(n);
  }
  if (FaultGateFires(kFaultFsync) || fsync(fd.get()) != 0) {
    return Fail(errno, sys_errno);
  }
  const int err = fd.Close();
  return err == 0 ? 0 : Fail(err, sys_errno);
}
