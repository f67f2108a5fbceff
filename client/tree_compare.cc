/*
 * Walks the on-disk tree and the recorded tree together, one directory pair at a time, and appends
 * to a RescanPlan the steps that bring them together. EntriesOf merges a directory's subdirectory
 * and file containers into one list, so Comparer::Dirs can advance two cursors like a merge join
 * and hand each name, with what each side holds there, to One. One classifies the pair and
 * recurses through Dirs, UploadBelow or MissingBelow, and Add records each step. Every loop asks
 * Stopped before each entry; once it says true, each loop up the recursion returns at its next
 * check.
 */
#include "client/tree_compare.h"

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

// Tag under which the DEBUG_PATH lines are enabled and logged.
const char kTag[] = "expander_debug";
// Skipped only as a direct child of the top directory, where parent is nullptr; the same name
// deeper down is compared like any other entry.
const wchar_t kWorkingDirName[] = L".VelmoraWorkingDirectory";

using DirNode = FileList::DirNode;
using FileNode = FileList::FileNode;
using String = FileList::String;

// One name of a directory: a file, a subdirectory, or nothing.
struct Side {
  const DirNode* dir = nullptr;
  const FileNode* file = nullptr;
  bool exists() const { return dir != nullptr || file != nullptr; }
};

struct Named {
  String name;
  Side side;
};

// The entries of `d` in name order, files and subdirectories together.
std::vector<Named> EntriesOf(const DirNode* d) {
  std::vector<Named> out;
  if (d == nullptr) {
    return out;
  }
  out.reserve(d->dir.size() + d->file.size());
  auto di = d->dir.begin();
  auto fi = d->file.begin();
  while (di != d->dir.end() || fi != d->file.end()) {
    // Takes the lower-sorting head of the two sequences, so the result is in name order when each
    // container iterates in wcscmp order. A tie goes to the file, because a directory is taken
    // only on strict less-than. E.g. dirs {b} and files {a, c} give a, b, c.
    if (fi == d->file.end() || (di != d->dir.end() && wcscmp(di->first, fi->name) < 0)) {
      Named n{di->first, Side()};
      n.side.dir = di->second;
      out.push_back(n);
      ++di;
    } else {
      Named n{fi->name, Side()};
      n.side.file = &*fi;
      out.push_back(n);
      ++fi;
    }
  }
  return out;
}

// Counts every entry under d at any depth, not d itself. E.g. a recorded /b holding y, x and x/w
// gives 3.
size_t CountBelow(const DirNode* d) {
  size_t n = d->file.size() + d->dir.size();
  for (const auto& child : d->dir) {
    n += CountBelow(child.second);
  }
  return n;
}

// A debug line about one path; the text is checked as a format here.
#define DEBUG_PATH(format, path)                                                     \
  do {                                                                               \
    if (Logger::Enabled(Logger::L_DEBUG, kTag)) {                                    \
      Logger::LogMsg(Logger::L_DEBUG, kTag, format, __LINE__, ToUTF8(path).c_str()); \
    }                                                                                \
  } while (0)

class Comparer {
 public:
  Comparer(bool merge, const std::function<bool()>& stop, RescanPlan* plan)
      : m_merge(merge), m_stop(stop), m_plan(plan) {}

  // Latches: after the first true answer the callback is never asked again and every later call
  // returns true. An empty stop callback is never called.
  bool Stopped() {
    if (!m_stopped && m_stop && m_stop()) {
      m_stopped = true;
      m_plan->complete = false;
    }
    return m_stopped;
  }

  // Both sides hold a directory at `path`.
  void Dirs(const DirNode* l, const DirNode* d, const std::wstring& path) {
    const std::vector<Named> ls = EntriesOf(l);
    const std::vector<Named> ds = EntriesOf(d);
    // Only the root pair has no parent, and only there is the working directory skipped.
    const bool top = l->parent == nullptr;
    size_t i = 0;
    size_t j = 0;
    // cmp below 0: the name is only on disk; above 0: only recorded; 0: on both. An exhausted side
    // acts as larger so the other side drains.
    while ((i < ls.size() || j < ds.size()) && !Stopped()) {
      int cmp;
      if (i == ls.size()) {
        cmp = 1;
      } else if (j == ds.size()) {
        cmp = -1;
      } else {
        cmp = wcscmp(ls[i].name, ds[j].name);
      }
      // On a tie both cursors advance and both sides go to One; otherwise the absent side is an
      // empty Side, which One reads as not existing.
      const String name = cmp <= 0 ? ls[i].name : ds[j].name;
      const Side ln = cmp <= 0 ? ls[i].side : Side();
      const Side dn = cmp >= 0 ? ds[j].side : Side();
      if (cmp <= 0) {
        ++i;
      }
      if (cmp >= 0) {
        ++j;
      }
      if (top && wcscmp(name, kWorkingDirName) == 0) {
        continue;
      }
      // The path is parent + "/" + name, so from the root's empty path every path starts with "/".
      One(path + L"/" + name, ln, dn, l->listed);
    }
  }

  // One path: `l` on disk, `d` recorded; `listed`: whether the local
  // directory that holds the path was listed whole.
  void One(const std::wstring& path, const Side& l, const Side& d, bool listed) {
    // From Dirs one side always exists; both are empty only through CompareTrees' scope lookup.
    if (!l.exists() && !d.exists()) {
      return;
    }
    if (!d.exists()) {
      DEBUG_PATH("[DEBUG] expander(%d): fs_iter: %s\n", path);
      Add(RescanStep::UPLOAD, path, l.dir != nullptr);
      if (l.dir != nullptr) {
        UploadBelow(l.dir, path);
      }
      return;
    }
    if (!l.exists()) {
      // Absence from a directory whose listing is incomplete proves nothing. E.g. a recorded /b/x
      // holding w adds 1 + 1 = 2 to left_alone, and no step.
      if (!listed) {
        m_plan->left_alone += 1 + (d.dir != nullptr ? CountBelow(d.dir) : 0);
        return;
      }
      DEBUG_PATH("[DEBUG] expander(%d): db_iter: %s\n", path);
      // The directory's own step comes before MissingBelow's, keeping a directory ahead of its
      // contents in the plan.
      Add(m_merge ? RescanStep::DOWNLOAD : RescanStep::REMOVE, path, d.dir != nullptr);
      if (d.dir != nullptr) {
        MissingBelow(d.dir, path);
      }
      return;
    }
    if (l.file != nullptr && d.file != nullptr) {
      // Equal mtime and size count as unchanged; content is not read. Any difference is an upload,
      // never a download, even with merge.
      if (l.file->mtime == d.file->mtime && l.file->size == d.file->size) {
        DEBUG_PATH("[DEBUG] expander(%d): CompareFileList: skipping '%s' ...\n", path);
      } else {
        DEBUG_PATH("[DEBUG] expander(%d): CompareFileList: '%s' is locally modified ...\n", path);
        Add(RescanStep::UPLOAD, path, false);
      }
      return;
    }
    if (l.dir != nullptr && d.dir != nullptr) {
      DEBUG_PATH("[DEBUG] expander(%d): CompareFileList: skipping '%s' ...\n", path);
      Dirs(l.dir, d.dir, path);
      return;
    }
    // A type change: the kind on disk replaces the recorded one and all
    // that was recorded below it.
    DEBUG_PATH("[DEBUG] expander(%d): fs_iter: %s\n", path);
    Add(RescanStep::UPLOAD, path, l.dir != nullptr);
    if (l.dir != nullptr) {
      UploadBelow(l.dir, path);
    }
  }

  // Pre-order walk: each entry's step is added before its children's, so a directory is always
  // ahead of its contents.
  void UploadBelow(const DirNode* l, const std::wstring& path) {
    for (const Named& n : EntriesOf(l)) {
      if (Stopped()) {
        return;
      }
      if (l->parent == nullptr && wcscmp(n.name, kWorkingDirName) == 0) {
        continue;
      }
      const std::wstring p = path + L"/" + n.name;
      DEBUG_PATH("[DEBUG] expander(%d): fs_iter: %s\n", p);
      Add(RescanStep::UPLOAD, p, n.side.dir != nullptr);
      if (n.side.dir != nullptr) {
        UploadBelow(n.side.dir, p);
      }
    }
  }

  // Same pre-order walk over the recorded subtree; every entry gets the same DOWNLOAD or REMOVE as
  // the missing top.
  void MissingBelow(const DirNode* d, const std::wstring& path) {
    for (const Named& n : EntriesOf(d)) {
      if (Stopped()) {
        return;
      }
      const std::wstring p = path + L"/" + n.name;
      DEBUG_PATH("[DEBUG] expander(%d): db_iter: %s\n", p);
      Add(m_merge ? RescanStep::DOWNLOAD : RescanStep::REMOVE, p, n.side.dir != nullptr);
      if (n.side.dir != nullptr) {
        MissingBelow(n.side.dir, p);
      }
    }
  }

 private:
  // Steps are appended only here, so removals always equals the number of REMOVE steps.
  void Add(RescanStep::Kind kind, const std::wstring& path, bool is_dir) {
    RescanStep s;
    s.kind = kind;
    s.path = path;
    s.is_dir = is_dir;
    m_plan->steps.push_back(std::move(s));
    if (kind == RescanStep::REMOVE) {
      ++m_plan->removals;
    }
  }

  const bool m_merge;
  // Refers to the caller's callback; the Comparer lives only within CompareTrees, inside the call
  // that owns it.
  const std::function<bool()>& m_stop;
  RescanPlan* const m_plan;
  bool m_stopped = false;
};

}  // namespace

void CompareTrees(const FileList& local, const FileList& recorded, const std::wstring& scope,
                  bool merge, const std::function<bool()>& stop, RescanPlan* plan) {
  Comparer c(merge, stop, plan);
  // Empty, "/" or slash-less scopes compare from the two roots with an empty path prefix.
  const size_t slash = scope.find_last_of(L'/');
  if (scope.empty() || scope == L"/" || slash == std::wstring::npos) {
    c.Dirs(&local.root(), &recorded.root(), L"");
    return;
  }
  // Below the top: the scope's own entry, in the directory that holds it,
  // which the rescan looked at for nothing else.
  const std::wstring parent = scope.substr(0, slash);
  // E.g. "/b" splits into parent "" and name "b"; "/b/c" into "/b" and "c".
  const std::wstring name = scope.substr(slash + 1);
  auto side_of = [&](const FileList& list) {
    Side s;
    // A parent missing on one side leaves that Side empty, so One sees nothing there.
    const DirNode* p = list.FindDirectory(parent);
    if (p != nullptr) {
      auto di = p->dir.find(name.c_str());
      if (di != p->dir.end()) {
        s.dir = di->second;
      }
      auto fi = p->file.find(name.c_str());
      if (fi != p->file.end()) {
        s.file = &*fi;
      }
    }
    return s;
  };
  // listed is true because the parent was examined for this entry, so a scope entry gone from disk
  // counts as missing: recorded /b with /b/z gives R /b d, then R /b/z f.
  c.One(scope, side_of(local), side_of(recorded), true);
}
