/*
 * Defines an OpenSSL BIO type whose read and write callbacks go through the platform socket calls.
 * Before any socket data, it hands out a saved prefix of bytes that were already read. Method
 * registers the callbacks once per process. NewSocketBio attaches a SocketBioData holding the
 * descriptor and the prefix, and Destroy deletes it when OpenSSL frees the BIO. A timeout from the
 * socket layer becomes a retry flag, which OpenSSL reports to its caller as want-read or
 * want-write.
 */
#include "lib/tls_bio.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "lib/base/errors.h"
#include "lib/platform/socket.h"

namespace {

struct SocketBioData {
  int fd;
  std::string prefix;
  // How much of prefix Read has handed out; Read turns to the socket once this reaches
  // prefix.size().
  size_t taken = 0;
};

SocketBioData* DataOf(BIO* b) {
  return static_cast<SocketBioData*>(BIO_get_data(b));
}

int Write(BIO* b, const char* buf, int len) {
  // Cleared on every call so that a retry flag left by an earlier call cannot make a real error
  // look retryable.
  BIO_clear_retry_flags(b);
  const long n = SockSend(DataOf(b)->fd, buf, static_cast<size_t>(len));
  if (n == ERR_TIMEOUT) {
    BIO_set_retry_write(b);
    return -1;
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

int Read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  SocketBioData* d = DataOf(b);
  // While any prefix remains, a read is served from it alone, even when that gives fewer than len
  // bytes: with 5 bytes left and len 16384 it returns 5, and the next call reaches the socket.
  if (d->taken < d->prefix.size()) {
    size_t n = d->prefix.size() - d->taken;
    if (n > static_cast<size_t>(len)) {
      n = static_cast<size_t>(len);
    }
    memcpy(buf, d->prefix.data() + d->taken, n);
    d->taken += n;
    return static_cast<int>(n);
  }
  const long n = SockRecv(d->fd, buf, static_cast<size_t>(len));
  if (n == ERR_TIMEOUT) {
    BIO_set_retry_read(b);
    return -1;
  }
  // 0 is the peer's end of stream; OpenSSL tells it from a retry by the
  // flags left clear.
  return n < 0 ? -1 : static_cast<int>(n);
}

int Puts(BIO* b, const char* s) {
  const size_t n = strlen(s);
  // Write takes an int, so a longer string is clamped to INT_MAX and only that many bytes are
  // written.
  return Write(b, s, n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

long Ctrl(BIO* b, int cmd, long, void* ptr) {
  SocketBioData* d = DataOf(b);
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) {
        *static_cast<int*>(ptr) = d->fd;
      }
      return d->fd;
    case BIO_CTRL_PENDING:
      // Counts only the unread prefix bytes, not data waiting in the socket.
      return static_cast<long>(d->prefix.size() - d->taken);
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int Create(BIO* b) {
  // The BIO stays uninitialised and without data until NewSocketBio attaches its SocketBioData.
  BIO_set_init(b, 0);
  BIO_set_data(b, nullptr);
  return 1;
}

int Destroy(BIO* b) {
  delete DataOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  // A descriptor BIO: SSL_get_fd finds the socket through it.
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "dodoruzave socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_puts(m, Puts);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      BIO_meth_set_destroy(m, Destroy);
    }
    method = m;  // lives until the process ends
  });
  return method;
}

}  // namespace

BIO* NewSocketBio(int fd, const std::string& prefix) {
  BIO_METHOD* m = Method();
  BIO* b = m != nullptr ? BIO_new(m) : nullptr;
  if (b == nullptr) {
    return nullptr;
  }
  BIO_set_data(b, new SocketBioData{fd, prefix});
  BIO_set_init(b, 1);
  return b;
}
