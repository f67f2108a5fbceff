#include "lib/platform/dir_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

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

// A directory below another, opened without following a link: a name that
// is a link (or was swapped for one) fails with ELOOP or ENOTDIR.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One open directory; closed when the last walk step that needs it is done.
class DirFd {
 public:
  explicit DirFd(int fd) : m_fd(fd) {}
  ~DirFd() {
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return m_fd; }

 private:
  const int m_fd;
};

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
  if (m_root_fd >= 0) {
    close(m_root_fd);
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
  m_root_fd = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_root_fd < 0 || AddWatch("", m_root_fd) != 0) {
    m_open_errno = errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] dir-watch(%d): cannot watch '%s'. errno:[%d]\n",
                   __LINE__, m_root.c_str(), m_open_errno);
    close(m_fd);
    close(m_wake_fd);
    if (m_root_fd >= 0) {
      close(m_root_fd);
    }
    m_fd = -1;
    m_wake_fd = -1;
    m_root_fd = -1;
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
  // A directory still to be opened: by name below its open parent, or (the
  // start) by its path below the root. Each open parent is held only while
  // children of it wait, so a walk holds about as many descriptors as the
  // tree is deep.
  struct Step {
    std::string rel;
    std::shared_ptr<DirFd> parent;
    std::string name;
  };
  std::vector<Step> todo{{rel, nullptr, ""}};
  while (!todo.empty()) {
    Step step = std::move(todo.back());
    todo.pop_back();
    if (m_walk_hook) {
      m_walk_hook(step.rel);
    }
    const int fd = step.parent != nullptr ? openat(step.parent->get(), step.name.c_str(), kOpenDir)
                                          : OpenBelowRoot(step.rel);
    if (fd < 0) {
      // Gone, or no longer a directory: nothing to watch. Anything else is a
      // directory we may not read.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        Logger::LogMsg(Logger::L_WARNING, kTag,
                       "[WARNING] dir-watch(%d): cannot watch '%s'. errno:[%d]\n", __LINE__,
                       FullPath(step.rel).c_str(), errno);
      }
      continue;
    }
    auto dir = std::make_shared<DirFd>(fd);
    int rc = AddWatch(step.rel, dir->get());
    if (rc == ERR_IO || m_queue.IsExcludedRoot(step.rel)) {
      continue;  // unreadable, or not to be watched below
    }
    // A refused directory is still walked, so that the count of what is
    // not watched is complete.
    const int list_fd = fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
      if (list_fd >= 0) {
        close(list_fd);
      }
      continue;
    }
    while (struct dirent* ent = readdir(d)) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
        continue;
      }
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir =
            fstatat(dir->get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        std::string child = step.rel.empty() ? ent->d_name : step.rel + "/" + ent->d_name;
        todo.push_back({std::move(child), dir, ent->d_name});
      }
    }
    closedir(d);
  }
}

int DirWatcher::OpenBelowRoot(const std::string& rel) const {
  int fd = fcntl(m_root_fd, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (fd >= 0 && start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) {
      end = rel.size();
    }
    const std::string part = rel.substr(start, end - start);
    const int next = openat(fd, part.c_str(), kOpenDir);
    const int err = errno;
    close(fd);
    errno = err;
    fd = next;
    start = end + 1;
  }
  return fd;
}

int DirWatcher::AddWatch(const std::string& rel, int dir_fd) {
  const uint32_t mask = m_queue.IsExcludedRoot(rel) ? kExcludedMask : kTreeMask;
  int wd;
  if (m_queue.WatchedCount() >= m_watch_limit && !m_queue.IsWatched(rel)) {
    wd = -1;
    errno = ENOSPC;
  } else {
    // The open descriptor, not the path: what is watched is the directory
    // that was opened, whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    wd = inotify_add_watch(m_fd, self.c_str(), mask);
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
