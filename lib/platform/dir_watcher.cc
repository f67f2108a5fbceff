#include "lib/platform/dir_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Whether `path` is `dir` or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Moves the keys `from` and those below it to `to`.
template <typename T>
void MoveKeys(std::map<std::string, T>& m, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, T>> moved;
  auto exact = m.find(from);
  if (exact != m.end()) {
    moved.emplace_back(to, exact->second);
    m.erase(exact);
  }
  // Everything below `from` sorts between from + "/" and from + "0".
  auto lo = m.lower_bound(from + "/");
  auto hi = m.lower_bound(from + "0");
  for (auto it = lo; it != hi; ++it) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
  }
  m.erase(lo, hi);
  for (auto& kv : moved) {
    m[kv.first] = kv.second;
  }
}

template <typename T>
void EraseKeys(std::map<std::string, T>& m, const std::string& path) {
  m.erase(path);
  m.erase(m.lower_bound(path + "/"), m.lower_bound(path + "0"));
}

}  // namespace

DirWatcher::DirWatcher(int move_wait_ms) : m_move_wait_ms(move_wait_ms) {}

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
  m_excluded = excluded;
  m_buf.resize(kBufBytes);
  m_last_drained = Clock::now();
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
      HandleOverflow();
    }
    if (TakeReady(batch)) {
      return 0;
    }
    struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, NextTimeoutMs(Clock::now()));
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
      m_last_drained = Clock::now();
    }
    ExpireDue(Clock::now());
  }
}

int DirWatcher::ReadKernel() {
  ssize_t n = read(m_fd, m_buf.data(), m_buf.size());
  Clock::time_point read_at = Clock::now();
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
    std::string s(name, strnlen(name, ev.len));
    HandleEvent(ev.mask, ev.wd, ev.cookie, s);
    off += sizeof(ev) + ev.len;
  }
  // The kernel fills the buffer with as many whole events as fit: room for
  // one more of the largest size means the queue was empty.
  if (static_cast<size_t>(n) + kMaxEventBytes <= m_buf.size()) {
    m_last_drained = read_at;
  }
  return 0;
}

void DirWatcher::HandleEvent(uint32_t mask, int wd, uint32_t cookie, const std::string& name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    HandleOverflow();
    return;
  }
  auto it = m_path_of.find(wd);
  if (it == m_path_of.end()) {
    return;  // a watch removed earlier; its last events still arrive
  }
  if ((mask & IN_IGNORED) != 0) {
    if (it->second.empty()) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] dir-watch(%d): the watched folder '%s' is gone; no more changes are "
                     "seen\n",
                     __LINE__, m_root.c_str());
    }
    auto idx = m_wd_of.find(it->second);
    if (idx != m_wd_of.end() && idx->second == wd) {
      m_wd_of.erase(idx);
    }
    m_path_of.erase(it);
    return;
  }
  if (name.empty()) {
    return;  // about the watched directory itself; its parent reports it
  }
  const std::string path = it->second.empty() ? name : it->second + "/" + name;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  const bool inside_excluded = IsExcluded(path) && !IsExcludedRoot(path);
  if ((mask & IN_MOVED_FROM) != 0) {
    HandleMovedFrom(path, is_dir, cookie);
    return;
  }
  if ((mask & IN_MOVED_TO) != 0) {
    HandleMovedTo(path, is_dir, cookie, inside_excluded);
    return;
  }
  if (inside_excluded) {
    return;
  }
  Pending p;
  p.rec.is_dir = is_dir;
  p.rec.name = path;
  if ((mask & IN_CREATE) != 0) {
    if (is_dir) {
      WatchTree(path);
    }
    p.rec.action = WATCH_ADDED;
  } else if ((mask & IN_DELETE) != 0) {
    EraseKeys(m_modified, path);
    p.rec.action = WATCH_REMOVED;
  } else if ((mask & IN_CLOSE_WRITE) != 0) {
    m_modified.erase(path);
    p.rec.action = WATCH_MODIFIED;
  } else if ((mask & IN_MODIFY) != 0) {
    // Keeps the time of the first unreported write: a file written without
    // pause is reported once per interval, not once per write call.
    m_modified.emplace(path, Clock::now() + std::chrono::milliseconds(kModifyIntervalMs));
    return;
  } else {
    return;
  }
  m_out.push_back(std::move(p));
}

void DirWatcher::HandleMovedFrom(const std::string& path, bool is_dir, uint32_t cookie) {
  Pending p;
  p.rec.action = WATCH_RENAMED_OLD;
  p.rec.is_dir = is_dir;
  p.rec.name = path;
  p.unresolved = true;
  p.cookie = cookie;
  p.deadline = Clock::now() + std::chrono::milliseconds(m_move_wait_ms);
  if (is_dir) {
    // Detached now, so that a new directory of the same name is not mistaken
    // for this one whichever way the move resolves.
    p.wds = DetachTree(path);
  }
  // Taken along for the same reason: a write reported after a move out
  // would bring back a path that is gone.
  auto lo = m_modified.lower_bound(path);
  auto hi = m_modified.lower_bound(path + "0");
  for (auto it = lo; it != hi; ++it) {
    if (IsAtOrBelow(it->first, path)) {
      p.modified.insert(*it);
    }
  }
  EraseKeys(m_modified, path);
  m_out.push_back(std::move(p));
}

void DirWatcher::HandleMovedTo(const std::string& path, bool is_dir, uint32_t cookie,
                               bool inside_excluded) {
  for (size_t i = 0; i < m_out.size(); ++i) {
    if (!m_out[i].unresolved || m_out[i].cookie != cookie) {
      continue;
    }
    const std::string old = m_out[i].rec.name;
    std::vector<int> wds = std::move(m_out[i].wds);
    m_out[i].wds.clear();
    std::map<std::string, Clock::time_point> modified = std::move(m_out[i].modified);
    m_out[i].modified.clear();
    m_out[i].unresolved = false;
    Pending to;
    to.rec.action = WATCH_RENAMED_NEW;
    to.rec.is_dir = is_dir;
    to.rec.name = path;
    m_out.insert(m_out.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(to));
    if (!inside_excluded) {
      MoveKeys(modified, old, path);
      m_modified.insert(modified.begin(), modified.end());
    }
    if (is_dir) {
      if (!IsExcluded(old) && !IsExcluded(path)) {
        AttachTree(wds, old, path);
        // A directory renamed before its arrival was handled could not be
        // watched under its first name: it has no watch to carry along.
        if (m_wd_of.count(path) == 0) {
          WatchTree(path);
        }
      } else {
        for (int wd : wds) {
          RemoveWatch(wd);
        }
        if (!inside_excluded) {
          WatchTree(path);
        }
      }
    }
    return;
  }
  if (inside_excluded) {
    return;
  }
  if (is_dir) {
    WatchTree(path);
  }
  Pending p;
  p.rec.action = WATCH_ADDED;
  p.rec.is_dir = is_dir;
  p.rec.name = path;
  m_out.push_back(std::move(p));
}

void DirWatcher::HandleOverflow() {
  for (auto it = m_out.begin(); it != m_out.end();) {
    if (it->unresolved) {
      it = m_out.erase(it);
    } else {
      ++it;
    }
  }
  m_modified.clear();
  // Creations and moves of directories may be among what was lost: rebuild
  // the index from the disk, so that new directories are watched, moved
  // ones carry their present names and those that left the tree are
  // released. A directory already watched keeps its descriptor.
  std::unordered_map<int, std::string> old;
  old.swap(m_path_of);
  m_wd_of.clear();
  WatchTree("");
  for (const auto& kv : old) {
    if (m_path_of.count(kv.first) == 0) {
      inotify_rm_watch(m_fd, kv.first);
    }
  }
  Pending lost;
  lost.lost = true;
  m_out.push_back(std::move(lost));
}

void DirWatcher::ExpireDue(Clock::time_point now) {
  for (Pending& p : m_out) {
    if (!p.unresolved || p.deadline > m_last_drained) {
      continue;
    }
    p.unresolved = false;
    p.rec.action = WATCH_REMOVED;
    for (int wd : p.wds) {
      // A directory moved back in meanwhile is watched again under the
      // same descriptor (the kernel gives one per directory): keep it.
      auto it = m_path_of.find(wd);
      if (it != m_path_of.end()) {
        auto idx = m_wd_of.find(it->second);
        if (idx != m_wd_of.end() && idx->second == wd) {
          continue;
        }
      }
      RemoveWatch(wd);
    }
    p.wds.clear();
    p.modified.clear();
  }
  for (auto it = m_modified.begin(); it != m_modified.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    Pending p;
    p.rec.action = WATCH_MODIFIED;
    p.rec.name = it->first;
    m_out.push_back(std::move(p));
    it = m_modified.erase(it);
  }
}

bool DirWatcher::TakeReady(std::vector<Record>& batch) {
  while (!m_out.empty()) {
    Pending& p = m_out.front();
    if (p.unresolved) {
      break;
    }
    if (p.lost) {
      if (batch.empty()) {
        m_out.pop_front();
        return true;
      }
      break;
    }
    batch.push_back(std::move(p.rec));
    m_out.pop_front();
  }
  return !batch.empty();
}

int DirWatcher::NextTimeoutMs(Clock::time_point now) const {
  bool any = false;
  Clock::time_point next;
  for (const Pending& p : m_out) {
    if (p.unresolved && (!any || p.deadline < next)) {
      next = p.deadline;
      any = true;
    }
  }
  for (const auto& kv : m_modified) {
    if (!any || kv.second < next) {
      next = kv.second;
      any = true;
    }
  }
  if (!any) {
    return -1;
  }
  if (next <= now) {
    return 0;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60000));
}

void DirWatcher::WatchTree(const std::string& rel) {
  std::vector<std::string> todo{rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    int rc = AddWatch(dir);
    if (rc == ERR_IO || IsExcludedRoot(dir)) {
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
  uint32_t mask = IsExcludedRoot(rel) ? kExcludedMask : kTreeMask;
  if (!rel.empty()) {
    mask |= IN_DONT_FOLLOW;  // a link inside the tree is not a directory of it
  }
  int wd;
  if (m_path_of.size() >= m_watch_limit && m_wd_of.count(rel) == 0) {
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
  auto it = m_path_of.find(wd);
  if (it != m_path_of.end() && it->second != rel) {
    auto idx = m_wd_of.find(it->second);
    if (idx != m_wd_of.end() && idx->second == wd) {
      m_wd_of.erase(idx);
    }
  }
  m_path_of[wd] = rel;
  m_wd_of[rel] = wd;
  return 0;
}

void DirWatcher::RemoveWatch(int wd) {
  inotify_rm_watch(m_fd, wd);
  auto it = m_path_of.find(wd);
  if (it == m_path_of.end()) {
    return;
  }
  auto idx = m_wd_of.find(it->second);
  if (idx != m_wd_of.end() && idx->second == wd) {
    m_wd_of.erase(idx);
  }
  m_path_of.erase(it);
}

std::vector<int> DirWatcher::DetachTree(const std::string& rel) {
  std::vector<int> wds;
  auto exact = m_wd_of.find(rel);
  if (exact != m_wd_of.end()) {
    wds.push_back(exact->second);
    m_wd_of.erase(exact);
  }
  auto lo = m_wd_of.lower_bound(rel + "/");
  auto hi = m_wd_of.lower_bound(rel + "0");
  for (auto it = lo; it != hi; ++it) {
    wds.push_back(it->second);
  }
  m_wd_of.erase(lo, hi);
  return wds;
}

void DirWatcher::AttachTree(const std::vector<int>& wds, const std::string& from,
                            const std::string& to) {
  for (int wd : wds) {
    auto it = m_path_of.find(wd);
    if (it == m_path_of.end() || !IsAtOrBelow(it->second, from)) {
      continue;
    }
    it->second = to + it->second.substr(from.size());
    m_wd_of[it->second] = wd;
  }
}

bool DirWatcher::IsExcluded(const std::string& rel) const {
  if (m_excluded.empty()) {
    return false;
  }
  return EqualsIgnoreAsciiCase(rel.substr(0, rel.find('/')), m_excluded);
}

bool DirWatcher::IsExcludedRoot(const std::string& rel) const {
  return !m_excluded.empty() && EqualsIgnoreAsciiCase(rel, m_excluded);
}

std::string DirWatcher::FullPath(const std::string& rel) const {
  if (rel.empty()) {
    return m_root;
  }
  return m_root + "/" + rel;
}
