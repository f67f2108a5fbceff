/*
 * Reports, for a directory, statvfs's available blocks times the fragment size. The product
 * saturates at 64 bits and is then lowered to a process-wide cap that tests can set.
 */
#include "lib/platform/fs_space.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <atomic>

#include "lib/base/errors.h"
#include "lib/base/utf8.h"
#include "lib/platform/os_error.h"

namespace {

// UINT64_MAX acts as no cap, since no figure can exceed it.
std::atomic<uint64_t> g_cap{UINT64_MAX};

}  // namespace

int FSFreeSpace(const std::wstring& dir, uint64_t* bytes, int* sys_errno) {
  std::string native;
  int err = 0;
  struct statvfs st;
  if (WideToNativePath(dir, native) != 0) {
    err = EILSEQ;
  } else if (statvfs(native.c_str(), &st) != 0) {
    err = errno;
  }
  if (sys_errno != nullptr) {
    *sys_errno = err;
  }
  if (err != 0) {
    return err == EILSEQ ? ERR_INVAL : ErrnoToCode(err);
  }
  const uint64_t blocks = st.f_bavail;
  const uint64_t size = st.f_frsize;
  // A figure beyond 64 bits cannot happen; saturate rather than wrap.
  const uint64_t free = size != 0 && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
  const uint64_t cap = g_cap.load();
  *bytes = free < cap ? free : cap;
  return 0;
}

void FSSetFreeSpaceCap(uint64_t bytes) {
  g_cap.store(bytes);
}
