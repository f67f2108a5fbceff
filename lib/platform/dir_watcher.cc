#include "lib/platform/dir_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"

namespace {

const char kTag[] = "detector_debug";

// IN_ATTRIB is left out: the daemon sets modification times itself, and a
// time or mode change carries no content to synchronise.
constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kExcludedMask = IN_MOVED_TO | IN_ONLYDIR;

constexpr size_t kBufBytes = 65536;
constexpr size_t kMaxEventBytes = sizeof(struct inotify_event) + NAME_MAX + 1;

// The kernel's notification as the queue knows it; false for what the
// queue has no use for.
bool ToChange(uint32_t mask, WatchQueue::Change* c) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    c->kind = WatchQueue::OVERFLOW;
  } else if ((mask & IN_IGNORED) != 0) {
    c->kind = WatchQueue::WATCH_GONE;
  } else if ((mask & IN_MOVED_FROM) != 0) {
    c->kind = WatchQueue::MOVED_FROM;
  } else if ((mask & IN_MOVED_TO) != 0) {
    c->kind = WatchQueue::MOVED_TO;
  } else if ((mask & IN_CREATE) != 0) {
    c->kind = WatchQueue::CREATED;
  } else if ((mask & IN_DELETE) != 0) {
    c->kind = WatchQueue::DELETED;
  } else if ((mask & IN_CLOSE_WRITE) != 0) {
    c->kind = WatchQueue::WRITTEN;
  } else if ((mask & IN_MODIFY) != 0) {
    c->kind = WatchQueue::WRITING;
  } else {
    return false;
  }
  c->is_dir = (mask & IN_ISDIR) != 0;
  return true;
}

}  // namespace

DirWatcher::DirWatcher(int move_wait_ms, MonoClock* clock)
    : m_clock(clock), m_queue(*this, move_wait_ms) {}

DirWatcher::~DirWatcher() {
  if (m_fd >= 0) {
    close(m_fd);
  }
  if (m_wake_fd >= 0) {
    close(m_wake_fd);
  }
}

int DirWatcher::Open(const std::string& root, const std::string& excluded) {
  if (m_fd >= 0) {
    return ERR_INVAL;
  }
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) {
    m_open_errno = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): inotify_init1 failed. errno:[%d]\n",
                   __LINE__, errno);
    return ERR_SYS;
  }
  m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wake_fd < 0) {
    m_open_errno = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): eventfd failed. errno:[%d]\n",
                   __LINE__, errno);
    close(m_fd);
    m_fd = -1;
    return ERR_SYS;
  }
  m_root = root;
  while (m_root.size() > 1 && m_root.back() == '/') {
    m_root.pop_back();
  }
  m_buf.resize(kBufBytes);
  m_queue.Start(m_root, excluded, m_clock->NowMs());
  if (AddWatch("") != 0) {
    m_open_errno = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): cannot watch '%s'. errno:[%d]\n",
                   __LINE__, m_root.c_str(), m_open_errno);
    close(m_fd);
    close(m_wake_fd);
    m_fd = -1;
    m_wake_fd = -1;
    m_refused = 0;
    return ERR_SYS;
  }
  WatchTree("");
  return 0;
}

void DirWatcher::Stop() {
  m_stop.store(true);
  if (m_wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(m_wake_fd, &one, sizeof(one));
    (void)n;  // a full counter still wakes the reader
  }
}

void DirWatcher::InjectOverflowForTest() {
  m_inject_overflow.store(true);
  if (m_wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(m_wake_fd, &one, sizeof(one));
    (void)n;
  }
}

size_t DirWatcher::TakeRefusedCount() {
  size_t n = m_refused;
  m_refused = 0;
  return n;
}

int DirWatcher::Read(std::vector<Record>& batch) {
  batch.clear();
  if (m_fd < 0) {
    return ERR_INT;
  }
  for (;;) {
    if (m_stop.load()) {
      return ERR_INT;
    }
    if (m_inject_overflow.exchange(false)) {
      m_queue.Overflow();
    }
    if (m_queue.TakeReady(batch)) {
      return 0;
    }
    struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, m_queue.NextTimeoutMs(m_clock->NowMs()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): poll failed. errno:[%d]\n",
                     __LINE__, errno);
      return ERR_IO;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      ssize_t r = read(m_wake_fd, &count, sizeof(count));
      (void)r;  // the flags say why we woke; the counter only wakes
    }
    if ((fds[0].revents & POLLIN) != 0) {
      int rc = ReadKernel();
      if (rc < 0) {
        return rc;
      }
    } else {
      m_queue.Drained(m_clock->NowMs());
    }
    m_queue.Expire(m_clock->NowMs());
  }
}

int DirWatcher::ReadKernel() {
  ssize_t n = read(m_fd, m_buf.data(), m_buf.size());
  const int64_t read_at = m_clock->NowMs();
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): read failed. errno:[%d]\n",
                   __LINE__, errno);
    return ERR_IO;
  }
  size_t off = 0;
  while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
    struct inotify_event ev;
    memcpy(&ev, m_buf.data() + off, sizeof(ev));
    const char* name = m_buf.data() + off + sizeof(ev);
    WatchQueue::Change c;
    if (ToChange(ev.mask, &c)) {
      c.wd = ev.wd;
      c.cookie = ev.cookie;
      c.name.assign(name, strnlen(name, ev.len));
      m_queue.Handle(c, m_clock->NowMs());
    }
    off += sizeof(ev) + ev.len;
  }
  // The kernel fills the buffer with as many whole events as fit: room for
  // one more of the largest size means the queue was empty.
  if (static_cast<size_t>(n) + kMaxEventBytes <= m_buf.size()) {
    m_queue.Drained(read_at);
  }
  return 0;
}

void DirWatcher::WatchTree(const std::string& rel) {
  std::vector<std::string> todo{rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    int rc = AddWatch(dir);
    if (rc == ERR_IO || m_queue.IsExcludedRoot(dir)) {
      continue;  // gone, unreadable, or not to be watched below
    }
    // A refused directory is still walked, so that the count of what is
    // not watched is complete.
    const std::string full = FullPath(dir);
    DIR* d = opendir(full.c_str());
    if (d == nullptr) {
      continue;
    }
    while (struct dirent* ent = readdir(d)) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
        continue;
      }
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = lstat((full + "/" + ent->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        todo.push_back(dir.empty() ? std::string(ent->d_name) : dir + "/" + ent->d_name);
      }
    }
    closedir(d);
  }
}

int DirWatcher::AddWatch(const std::string& rel) {
  uint32_t mask = m_queue.IsExcludedRoot(rel) ? kExcludedMask : kTreeMask;
  if (!rel.empty()) {
    mask |= IN_DONT_FOLLOW;  // a link inside the tree is not a directory of it
  }
  int wd;
  if (m_queue.WatchedCount() >= m_watch_limit && !m_queue.IsWatched(rel)) {
    wd = -1;
    errno = ENOSPC;
  } else {
    wd = inotify_add_watch(m_fd, FullPath(rel).c_str(), mask);
  }
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      ++m_refused;
      return ERR_SYS;
    }
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] dir-watch(%d): cannot watch '%s'. errno:[%d]\n", __LINE__,
                     FullPath(rel).c_str(), err);
    }
    errno = err;  // for Open's report
    return ERR_IO;
  }
  m_queue.Watched(rel, wd);
  return 0;
}

void DirWatcher::Unwatch(int wd) {
  inotify_rm_watch(m_fd, wd);
}

std::string DirWatcher::FullPath(const std::string& rel) const {
  if (rel.empty()) {
    return m_root;
  }
  return m_root + "/" + rel;
}
