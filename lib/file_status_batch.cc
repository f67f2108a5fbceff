/*
 * Keeps pending status writes in reduced form. Set overwrites a path's record, Remove drops
 * earlier records and removals in its subtree before recording itself, Append replays another
 * batch's removals and then its sets, and Changes lists removals before sets.
 */
#include "lib/file_status_batch.h"

bool PathAtOrBelow(const std::string& path, const std::string& root) {
  if (path.compare(0, root.size(), root) != 0) {
    return false;
  }
  // With root "/w/a", "/w/a" and "/w/a/x" pass, while "/w/ab" fails on 'b'; a root ending in "/"
  // accepts any path that starts with it.
  return path.size() == root.size() || path[root.size()] == '/' ||
         (!root.empty() && root.back() == '/');
}

void FileStatusBatch::Set(const std::string& path, int file_type, int sync_status) {
  m_sets[path] = Record{file_type, sync_status};
}

void FileStatusBatch::Remove(const std::string& path) {
  // The paths at or below `path` sort from `path` on, though not all paths
  // from there on are below it ("a b" sorts between "a" and "a/b").
  for (auto it = m_sets.lower_bound(path);
       it != m_sets.end() && it->first.compare(0, path.size(), path) == 0;) {
    it = PathAtOrBelow(it->first, path) ? m_sets.erase(it) : std::next(it);
  }
  for (auto it = m_removals.lower_bound(path);
       it != m_removals.end() && it->compare(0, path.size(), path) == 0;) {
    it = PathAtOrBelow(*it, path) ? m_removals.erase(it) : std::next(it);
  }
  // Inserted after the scan, which would otherwise erase this same path when it was already there.
  m_removals.insert(path);
}

void FileStatusBatch::Append(const FileStatusBatch& newer) {
  // Removals go first so that newer's sets, each made after any newer removal that covers it,
  // survive them.
  for (const std::string& r : newer.m_removals) {
    Remove(r);
  }
  for (const auto& s : newer.m_sets) {
    m_sets[s.first] = s.second;
  }
}

std::vector<FileStatusChange> FileStatusBatch::Changes() const {
  std::vector<FileStatusChange> out;
  out.reserve(size());
  // Emitting removals before sets is correct because every record left in m_sets was set after
  // each removal that covers it.
  for (const std::string& r : m_removals) {
    FileStatusChange c;
    c.path = r;
    c.remove = true;
    out.push_back(c);
  }
  for (const auto& s : m_sets) {
    FileStatusChange c;
    c.path = s.first;
    c.file_type = s.second.file_type;
    c.sync_status = s.second.sync_status;
    out.push_back(c);
  }
  return out;
}
