#include "lib/platform/watch_queue.h"

#include <algorithm>
#include <utility>

#include "lib/base/log.h"

namespace {

const char kTag[] = "detector_debug";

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

WatchQueue::WatchQueue(Host& host, int move_wait_ms) : m_host(host), m_move_wait_ms(move_wait_ms) {}

void WatchQueue::Start(const std::string& root, const std::string& excluded, int64_t now_ms) {
  m_root = root;
  m_excluded = excluded;
  m_path_of.clear();
  m_wd_of.clear();
  m_out.clear();
  m_modified.clear();
  m_last_drained_ms = now_ms;
}

void WatchQueue::Handle(const Change& change, int64_t now_ms) {
  if (change.kind == OVERFLOW) {
    Overflow();
    return;
  }
  auto it = m_path_of.find(change.wd);
  if (it == m_path_of.end()) {
    return;  // a watch removed earlier; its last events still arrive
  }
  if (change.kind == WATCH_GONE) {
    if (it->second.empty()) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] dir-watch(%d): the watched folder '%s' is gone; no more changes are "
                     "seen\n",
                     __LINE__, m_root.c_str());
    }
    auto idx = m_wd_of.find(it->second);
    if (idx != m_wd_of.end() && idx->second == change.wd) {
      m_wd_of.erase(idx);
    }
    m_path_of.erase(it);
    return;
  }
  if (change.name.empty()) {
    return;  // about the watched directory itself; its parent reports it
  }
  const std::string path = it->second.empty() ? change.name : it->second + "/" + change.name;
  const bool inside_excluded = IsExcluded(path) && !IsExcludedRoot(path);
  if (change.kind == MOVED_FROM) {
    HandleMovedFrom(path, change.is_dir, change.cookie, now_ms);
    return;
  }
  if (change.kind == MOVED_TO) {
    HandleMovedTo(path, change.is_dir, change.cookie, inside_excluded);
    return;
  }
  if (inside_excluded) {
    return;
  }
  Pending p;
  p.rec.is_dir = change.is_dir;
  p.rec.name = path;
  switch (change.kind) {
    case CREATED:
      if (change.is_dir) {
        m_host.WatchTree(path);
      }
      p.rec.action = WATCH_ADDED;
      break;
    case DELETED:
      EraseKeys(m_modified, path);
      p.rec.action = WATCH_REMOVED;
      break;
    case WRITTEN:
      m_modified.erase(path);
      p.rec.action = WATCH_MODIFIED;
      break;
    case WRITING:
      // Keeps the time of the first unreported write: a file written without
      // pause is reported once per interval, not once per write call.
      m_modified.emplace(path, now_ms + kModifyIntervalMs);
      return;
    default:
      return;
  }
  m_out.push_back(std::move(p));
}

void WatchQueue::HandleMovedFrom(const std::string& path, bool is_dir, uint32_t cookie,
                                 int64_t now_ms) {
  Pending p;
  p.rec.action = WATCH_RENAMED_OLD;
  p.rec.is_dir = is_dir;
  p.rec.name = path;
  p.unresolved = true;
  p.cookie = cookie;
  p.deadline_ms = now_ms + m_move_wait_ms;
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

void WatchQueue::HandleMovedTo(const std::string& path, bool is_dir, uint32_t cookie,
                               bool inside_excluded) {
  for (size_t i = 0; i < m_out.size(); ++i) {
    if (!m_out[i].unresolved || m_out[i].cookie != cookie) {
      continue;
    }
    const std::string old = m_out[i].rec.name;
    std::vector<int> wds = std::move(m_out[i].wds);
    m_out[i].wds.clear();
    std::map<std::string, int64_t> modified = std::move(m_out[i].modified);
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
          m_host.WatchTree(path);
        }
      } else {
        for (int wd : wds) {
          RemoveWatch(wd);
        }
        if (!inside_excluded) {
          m_host.WatchTree(path);
        }
      }
    }
    return;
  }
  if (inside_excluded) {
    return;
  }
  if (is_dir) {
    m_host.WatchTree(path);
  }
  Pending p;
  p.rec.action = WATCH_ADDED;
  p.rec.is_dir = is_dir;
  p.rec.name = path;
  m_out.push_back(std::move(p));
}

void WatchQueue::Overflow() {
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
  m_host.WatchTree("");
  for (const auto& kv : old) {
    if (m_path_of.count(kv.first) == 0) {
      m_host.Unwatch(kv.first);
    }
  }
  Pending lost;
  lost.lost = true;
  m_out.push_back(std::move(lost));
}

void WatchQueue::Drained(int64_t now_ms) {
  m_last_drained_ms = now_ms;
}

void WatchQueue::Expire(int64_t now_ms) {
  for (Pending& p : m_out) {
    if (!p.unresolved || p.deadline_ms > m_last_drained_ms) {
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
    if (it->second > now_ms) {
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

bool WatchQueue::TakeReady(std::vector<Record>& batch) {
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

int WatchQueue::NextTimeoutMs(int64_t now_ms) const {
  bool any = false;
  int64_t next = 0;
  for (const Pending& p : m_out) {
    if (p.unresolved && (!any || p.deadline_ms < next)) {
      next = p.deadline_ms;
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
  if (next <= now_ms) {
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(next - now_ms + 1, 60000));
}

void WatchQueue::Watched(const std::string& rel, int wd) {
  auto it = m_path_of.find(wd);
  if (it != m_path_of.end() && it->second != rel) {
    auto idx = m_wd_of.find(it->second);
    if (idx != m_wd_of.end() && idx->second == wd) {
      m_wd_of.erase(idx);
    }
  }
  m_path_of[wd] = rel;
  m_wd_of[rel] = wd;
}

void WatchQueue::RemoveWatch(int wd) {
  m_host.Unwatch(wd);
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

std::vector<int> WatchQueue::DetachTree(const std::string& rel) {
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

void WatchQueue::AttachTree(const std::vector<int>& wds, const std::string& from,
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

// Exact bytes, as everything else that keeps the working directory apart
// compares: a user's folder that differs only in case is an ordinary one.
bool WatchQueue::IsExcluded(const std::string& rel) const {
  return !m_excluded.empty() && rel.compare(0, rel.find('/'), m_excluded) == 0;
}

bool WatchQueue::IsExcludedRoot(const std::string& rel) const {
  return !m_excluded.empty() && rel == m_excluded;
}
