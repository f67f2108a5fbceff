/*
 * Time-bounded TLS reads and writes over a non-blocking socket. Every wait goes through Await,
 * which polls in 100 ms slices so a cancel flag is seen promptly, and checks the overall deadline
 * after each full per-poll wait. RecvlineWithTimeout pairs SSL_read_timeout with peek-then-read so
 * it consumes only up to the line end. Failures come back as negated relay statuses.
 */
#include "velmtunnelclient/velm_tunnel_io.h"

#include <cstring>

#include "lib/base/mono_clock.h"
#include "lib/platform/socket.h"

namespace {

// Cancel is checked before each poll slice, so a set flag ends a wait within about this many
// milliseconds.
constexpr int kSliceMs = 100;

bool Cancelled(const int* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// Converts one poll's wait to milliseconds with a floor of 1: (0, 200000) gives 200, and (0, 500)
// gives 1 rather than 0, which would leave Await's slice loop empty so it never polls.
int WaitMs(long sec, long usec) {
  const long ms = sec * 1000 + usec / 1000;
  return ms < 1 ? 1 : static_cast<int>(ms);
}

// Waits for the socket in slices until it is ready: 0, or -402, -403 once
// `start` lies `totalSec` back, VELMTUNNEL_CANCELLED.
int Await(int fd, bool for_write, int wait_ms, unsigned totalSec, int64_t start,
          const int* cancel) {
  MonoClock* clock = MonoClock::System();
  for (;;) {
    for (int left = wait_ms; left > 0; left -= kSliceMs) {
      if (Cancelled(cancel)) {
        return VELMTUNNEL_CANCELLED;
      }
      const int rc = SockPoll(fd, for_write, left < kSliceMs ? left : kSliceMs);
      if (rc < 0) {
        return -VELMTUNNEL_ERR_CONN_FAILED;
      }
      if (rc > 0) {
        return 0;
      }
    }
    // The deadline is checked only after a whole wait_ms passes without readiness, so it can be
    // overshot by up to one wait: 3 s polls against a 2 s limit give up at 3 s.
    if (clock->NowMs() - start >= static_cast<int64_t>(totalSec) * 1000) {
      return -VELMTUNNEL_ERR_CONN_TIMEOUT;
    }
  }
}

}  // namespace

const char* strchr_by_len(const char* buf, size_t len, char ch) {
  return buf == nullptr ? nullptr : static_cast<const char*>(memchr(buf, ch, len));
}

int SSL_read_timeout(SSL* ssl, long waitSec, long waitUsec, unsigned totalSec, const int* cancel) {
  if (ssl == nullptr || SSL_get_fd(ssl) < 0) {
    return -VELMTUNNEL_ERR_CONN_FAILED;
  }
  // Decrypted bytes already held in the session are not on the socket, so polling would miss them
  // and could wait with data at hand.
  if (SSL_pending(ssl) > 0) {
    return 0;
  }
  return Await(SSL_get_fd(ssl), false, WaitMs(waitSec, waitUsec), totalSec,
               MonoClock::System()->NowMs(), cancel);
}

int VELMTunnelNonBlockingWrite(SSL* ssl, const char* buf, int len, long waitSec, long waitUsec,
                               unsigned totalSec, const int* cancel) {
  if (ssl == nullptr || buf == nullptr || len < 0 || SSL_get_fd(ssl) < 0) {
    return -VELMTUNNEL_ERR_CONN_FAILED;
  }
  if (len == 0) {
    return 0;
  }
  const int fd = SSL_get_fd(ssl);
  // The deadline runs from the call's start and is not moved forward by partial writes.
  const int64_t start = MonoClock::System()->NowMs();
  bool want_read = false;
  for (;;) {
    const int ready = Await(fd, !want_read, WaitMs(waitSec, waitUsec), totalSec, start, cancel);
    if (ready < 0) {
      return ready;
    }
    // A retried SSL_write repeats the same bytes; a session in partial
    // write mode may take only some of them.
    const int n = SSL_write(ssl, buf, len);
    if (n > 0) {
      buf += n;
      len -= n;
      if (len == 0) {
        return 0;
      }
      want_read = false;
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return -VELMTUNNEL_ERR_CONN_FAILED;
    }
    // WANT_READ means TLS must read from the socket before the write can go on, so the next wait
    // polls for readability instead of writability.
    want_read = err == SSL_ERROR_WANT_READ;
  }
}

int RecvlineWithTimeout(SSL* ssl, char* buf, int cap, long waitSec, long waitUsec,
                        unsigned totalSec, const int* cancel) {
  if (ssl == nullptr || buf == nullptr || cap < 2) {
    return -VELMTUNNEL_ERR_CONN_FAILED;
  }
  int got = 0;
  // The clock runs from the last byte that arrived: a peer that only
  // keeps the session busy without sending us a byte times out.
  int64_t last = MonoClock::System()->NowMs();
  while (got < cap - 1 && (got == 0 || buf[got - 1] != '\n')) {
    const int64_t spent = MonoClock::System()->NowMs() - last;
    const int64_t limit = static_cast<int64_t>(totalSec) * 1000;
    if (spent >= limit) {
      return -VELMTUNNEL_ERR_CONN_TIMEOUT;
    }
    int rc = SSL_read_timeout(ssl, waitSec, waitUsec,
                              static_cast<unsigned>((limit - spent + 999) / 1000), cancel);
    if (rc < 0) {
      return rc;
    }
    const int room = cap - 1 - got;
    // Peeking first finds the LF without consuming anything, so the read below takes the line and
    // no more, and bytes after it stay in the session for the next call; with an LF at index 13 of
    // the peeked bytes, take is 14.
    const int peeked = SSL_peek(ssl, buf + got, room);
    if (peeked <= 0) {
      const int err = SSL_get_error(ssl, peeked);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        continue;  // a record that held no data for us: no progress
      }
      return -VELMTUNNEL_ERR_CONN_FAILED;  // closed or broken
    }
    const char* lf = strchr_by_len(buf + got, static_cast<size_t>(peeked), '\n');
    const int take = lf != nullptr ? static_cast<int>(lf - (buf + got)) + 1 : peeked;
    const int n = SSL_read(ssl, buf + got, take);
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        continue;
      }
      return -VELMTUNNEL_ERR_CONN_FAILED;
    }
    got += n;
    last = MonoClock::System()->NowMs();
  }
  buf[got] = '\0';
  return got;
}
