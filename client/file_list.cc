/*
 * Builds an in-memory tree of directories and files from "/"-separated paths, interning every name
 * in a shared StringBuffer. Directories sit in m_node in creation order, with the root at index 0,
 * and each DirNode keeps its child directories and its files by name. The Add methods create
 * missing parent directories as they walk a path, while the Find methods only look up.
 * reverse_iterator walks the tree with a stack of (node, file iterator, directory iterator) and
 * yields children before their parent, ending with the root.
 */
#include "client/file_list.h"

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

const char kTag[] = "flist_debug";
// Longer components are cut, so two names that share their first 1023 characters land on the same
// node.
const size_t kMaxComponent = 1023;

// The components of a "/"-separated path, empty ones left out, each cut at
// kMaxComponent characters.
std::vector<std::wstring_view> Components(const std::wstring& path) {
  std::vector<std::wstring_view> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find(L'/', at);
    if (end == std::wstring::npos) {
      end = path.size();
    }
    if (end > at) {
      const size_t len = end - at;
      out.emplace_back(path.data() + at, len < kMaxComponent ? len : kMaxComponent);
    }
    // When end is path.size(), this pushes at past the end and stops the loop. For example,
    // L"/a//bc" yields "a" and "bc".
    at = end + 1;
  }
  return out;
}

// Checked before each debug message so that the UTF-8 conversion is skipped while the tag is off.
bool DebugOn() {
  return Logger::Enabled(Logger::L_DEBUG, kTag);
}

}  // namespace

// Every path walk starts from this root in m_node[0].
FileList::FileList(StringBuffer& buf) : m_buf(buf) {
  auto root = std::make_unique<DirNode>();
  root->name = m_buf.insert(L"");
  if (root->name == nullptr) {
    // A buffer that cannot hold an empty name holds nothing; the root still
    // needs a name to be printed with.
    static const wchar_t kEmpty[] = L"";
    root->name = kEmpty;
  }
  m_node.push_back(std::move(root));
}

const FileList::DirNode* FileList::node(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_node.size()) {
    return nullptr;
  }
  return m_node[index].get();
}

// Returns the m_node index of the directory name under parent, creating it if needed. Returns -1
// when the name cannot be interned or a file of that name already exists there. An existing
// directory keeps its mtime unless set_mtime is true, and a new one gets mtime or 0.
int FileList::AddChild(DirNode* parent, std::wstring_view name, uint32_t mtime, bool set_mtime) {
  String interned = m_buf.insert(name);
  if (interned == nullptr) {
    return -1;
  }
  if (parent->file.find(interned) != parent->file.end()) {
    return -1;
  }
  auto found = parent->dir.find(interned);
  if (found != parent->dir.end()) {
    if (set_mtime) {
      found->second->mtime = mtime;
    }
    return found->second->index;
  }
  auto d = std::make_unique<DirNode>();
  d->name = interned;
  d->parent = parent;
  d->mtime = set_mtime ? mtime : 0;
  // Nothing here shrinks m_node, so an index stays valid as long as the list lives.
  d->index = static_cast<int>(m_node.size());
  parent->dir.emplace(interned, d.get());
  m_node.push_back(std::move(d));
  return m_node.back()->index;
}

// Only the last component receives mtime; missing parents get 0 and existing ones keep theirs.
// Example: on an empty list, L"/a/b" with 5 creates a (index 1, mtime 0) and b (index 2, mtime 5)
// and returns 2.
int FileList::AddDirectory(const std::wstring& path, uint32_t mtime) {
  const std::vector<std::wstring_view> parts = Components(path);
  int at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t before = m_node.size();
    at = AddChild(m_node[at].get(), parts[i], mtime, i + 1 == parts.size());
    if (at < 0) {
      return -1;
    }
    // Logs only when AddChild grew m_node, so passing through existing directories stays quiet.
    if (m_node.size() > before && DebugOn()) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] flist(%d): adding directory '%s'\n", __LINE__,
                     ToUTF8(std::wstring(parts[i])).c_str());
    }
  }
  // An empty or all-slash path names the root, which then gets the mtime, and index 0 is returned.
  if (parts.empty()) {
    m_node[0]->mtime = mtime;
  }
  return at;
}

int FileList::AddDirectory(int parent, std::wstring_view name, uint32_t mtime) {
  if (parent < 0 || static_cast<size_t>(parent) >= m_node.size()) {
    return -1;
  }
  return AddChild(m_node[parent].get(), name, mtime, true);
}

// Returns 0 on success, not a node index. An empty path or one with a trailing slash adds nothing
// but still returns 0.
int FileList::AddFile(const std::wstring& path, uint32_t mtime, uint64_t size) {
  if (!path.empty() && path.back() == L'/') {
    return 0;
  }
  const std::vector<std::wstring_view> parts = Components(path);
  if (parts.empty()) {
    return 0;
  }
  int at = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (DebugOn()) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] flist(%d): searching parent '%s'\n", __LINE__,
                     ToUTF8(std::wstring(parts[i])).c_str());
    }
    at = AddChild(m_node[at].get(), parts[i], 0, false);
    if (at < 0) {
      return -1;
    }
  }
  return AddFile(m_node[at].get(), parts.back(), mtime, size);
}

int FileList::AddFile(int parent, std::wstring_view name, uint32_t mtime, uint64_t size) {
  if (parent < 0 || static_cast<size_t>(parent) >= m_node.size()) {
    return -1;
  }
  return AddFile(m_node[parent].get(), name, mtime, size);
}

// Fails when the name cannot be interned, when a directory of that name exists, or when the file
// is already present. Only a real insertion counts in m_files.
int FileList::AddFile(DirNode* dir, std::wstring_view name, uint32_t mtime, uint64_t size) {
  String interned = m_buf.insert(name);
  if (interned == nullptr || dir->dir.count(interned) != 0) {
    return -1;
  }
  FileNode f;
  f.name = interned;
  f.mtime = mtime;
  f.size = size;
  if (!dir->file.insert(f).second) {
    return -1;
  }
  ++m_files;
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] flist(%d): adding file '%s'\n", __LINE__,
                   ToUTF8(std::wstring(name)).c_str());
  }
  return 0;
}

void FileList::MarkUnlisted(int index) {
  if (index >= 0 && static_cast<size_t>(index) < m_node.size()) {
    m_node[index]->listed = false;
  }
}

// Neither creates nor interns anything, and an empty path yields the root.
const FileList::DirNode* FileList::FindDirectory(const std::wstring& path) const {
  const DirNode* at = m_node[0].get();
  for (std::wstring_view part : Components(path)) {
    const std::wstring name(part);
    auto it = at->dir.find(name.c_str());
    if (it == at->dir.end()) {
      return nullptr;
    }
    at = it->second;
  }
  return at;
}

// L"/a/b.txt" looks up directory L"/a" and then file b.txt, while L"b.txt" and L"/b.txt" both
// search the root.
const FileList::FileNode* FileList::FindFile(const std::wstring& path) const {
  const size_t slash = path.find_last_of(L'/');
  const DirNode* dir =
      slash == std::wstring::npos ? m_node[0].get() : FindDirectory(path.substr(0, slash));
  if (dir == nullptr) {
    return nullptr;
  }
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  auto it = dir->file.find(name.c_str());
  return it == dir->file.end() ? nullptr : &*it;
}

// The parentless node is left out, so the root gives an empty string and its child a gives L"/a".
std::wstring FileList::PathOf(const DirNode* d) {
  std::vector<const DirNode*> chain;
  for (; d != nullptr && d->parent != nullptr; d = d->parent) {
    chain.push_back(d);
  }
  std::wstring path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += L'/';
    path += (*it)->name;
  }
  return path;
}

// Starts at the deepest last subdirectory, so the first entry is that directory's last file, or
// the directory itself when it has no files.
FileList::reverse_iterator FileList::rbegin() const {
  reverse_iterator it;
  it.flist = this;
  it.get_last_of(m_node[0].get());
  it.Fill();
  return it;
}

FileList::reverse_iterator FileList::rend() const {
  reverse_iterator it;
  it.flist = this;
  return it;
}

// state then decides whether the deepest node's files or the node itself come out first.
void FileList::reverse_iterator::get_last_of(const DirNode* node) {
  stack.push_back({node, node->file.rbegin(), node->dir.rbegin()});
  while (stack.back().dir_it != stack.back().node->dir.rend()) {
    const DirNode* child = stack.back().dir_it->second;
    stack.push_back({child, child->file.rbegin(), child->dir.rbegin()});
  }
  state = stack.back().node->file.empty() ? PRINT_ME : PRINT_FILE;
}

// Within a directory, the subdirectories come from last to first, each one in full. Then its files
// come from last to first, and then the directory itself. Popping the root empties the stack,
// which equals rend().
FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
  if (stack.empty()) {
    return *this;
  }
  if (state == PRINT_FILE) {
    stack_entry& top = stack.back();
    if (++top.file_it == top.node->file.rend()) {
      state = PRINT_ME;
    }
  } else {
    stack.pop_back();
    if (!stack.empty()) {
      stack_entry& parent = stack.back();
      if (++parent.dir_it != parent.node->dir.rend()) {
        get_last_of(parent.dir_it->second);
      } else {
        state = parent.node->file.empty() ? PRINT_ME : PRINT_FILE;
      }
    }
  }
  Fill();
  return *this;
}

// Rebuilds ent.path from every stack node except the root, so the cost grows with depth. attrb is
// 1 for a directory and 0 for a file, and the root yields an empty path.
void FileList::reverse_iterator::Fill() {
  if (stack.empty()) {
    ent = Entry();
    return;
  }
  ent.path.clear();
  for (size_t i = 1; i < stack.size(); ++i) {
    ent.path += L'/';
    ent.path += stack[i].node->name;
  }
  const stack_entry& top = stack.back();
  if (state == PRINT_FILE) {
    ent.path += L'/';
    ent.path += top.file_it->name;
    ent.attrb = 0;
    ent.mtime = top.file_it->mtime;
    ent.size = top.file_it->size;
  } else {
    ent.attrb = 1;
    ent.mtime = top.node->mtime;
    ent.size = 0;
  }
}

// Any two ended iterators over the same list compare equal, which is what ends a loop against
// rend().
bool FileList::reverse_iterator::operator==(const reverse_iterator& o) const {
  if (flist != o.flist || stack.size() != o.stack.size()) {
    return false;
  }
  if (stack.empty()) {
    return true;
  }
  const stack_entry& a = stack.back();
  const stack_entry& b = o.stack.back();
  return a.node == b.node && state == o.state && a.file_it == b.file_it && a.dir_it == b.dir_it;
}
