// Ownership of one file descriptor, and the one way this code base opens a
// file that must be a regular file. Its open, write and fsync calls pass the
// fault gate of lib/base/fault_gate.h.
#ifndef DODORUZAVE_LIB_BASE_SCOPED_FD_H_
#define DODORUZAVE_LIB_BASE_SCOPED_FD_H_

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Owns a descriptor (or nothing, -1) and closes it when it goes. Movable,
// not copyable; used by one thread at a time.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : m_fd(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it (e.g. to fdopen).
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes what it owns and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the close: 0, or the errno of a failed close
  // (a written file's last error can surface only here). 0 when empty.
  int Close();

 private:
  int m_fd = -1;
};

// A stdio stream owned like a descriptor. Where the close of a written
// stream matters, release() it and check fclose.
struct FileCloser {
  void operator()(FILE* fp) const { fclose(fp); }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

// Bits of `flags` below.
constexpr int kOpenNoFollow = 1;  // refuse a symbolic link as the last component
constexpr int kOpenWrite = 2;     // write-only; a missing file is created (0666 less the umask)
constexpr int kOpenAppend = 4;    // with kOpenWrite: every write goes to the end
constexpr int kOpenTruncate = 8;  // with kOpenWrite: emptied once known to be a regular file

// The stdio stream of the open descriptor `fd` in `mode` (fdopen's), which
// takes the descriptor over: `fd` is empty afterwards. A stream that writes
// ("w", "a" or "+" in `mode`) passes every write to the descriptor through
// the fault gate (lib/base/fault_gate.h), so a test can fill the disk under
// it; its fileno() is -1, so a caller that needs the descriptor keeps its
// number before the call. nullptr with errno set (and `fd` kept) when no
// stream can be made.
ScopedFile FdStream(ScopedFd* fd, const char* mode);

// The errno of the last write that failed on this thread through a writing
// stream FdStream made, or 0; making such a stream sets it back to 0. Code
// between the failed write and the caller (a library that logs) may change
// errno itself: this keeps what a full disk said.
int StreamWriteErrno();

// Opens `path` (UTF-8) read-only (write-only with kOpenWrite), close-on-exec,
// and requires a regular file: a named pipe, a device or a directory at the
// path is refused at once, without blocking, and nothing is truncated before
// that is known. 0 with `fd` set; -1 with `*sys_errno` (if given) the
// reason: the open's errno, EINVAL for anything but a regular file (EISDIR
// for a directory), ELOOP for a link with kOpenNoFollow, and EILSEQ for a
// path holding a zero byte, which would otherwise name a shorter path.
int OpenRegularFile(const std::string& path, int flags, ScopedFd* fd, int* sys_errno = nullptr);

// Reads the whole regular file at `path` into `out` (OpenRegularFile's
// checks and results). A file larger than `max_bytes` is refused with EFBIG
// rather than cut. `out` is only written on success.
int ReadRegularFile(const std::string& path, int flags, size_t max_bytes, std::string* out,
                    int* sys_errno = nullptr);

// Replaces the content of the regular file at `path` (created when
// missing, OpenRegularFile's checks and results) with `data`, and makes it
// durable before returning, so that a rename that follows can never reach
// the disk ahead of the content. 0, or -1 with `*sys_errno` the reason; on a
// failure the file may hold part of `data`.
int WriteRegularFileSynced(const std::string& path, int flags, const std::string& data,
                           int* sys_errno = nullptr);

#endif  // DODORUZAVE_LIB_BASE_SCOPED_FD_H_
