// A directory tree of names, times and sizes: what a rescan finds on disk
// or in the event database.
#ifndef DODORUZAVE_CLIENT_FILE_LIST_H_
#define DODORUZAVE_CLIENT_FILE_LIST_H_

#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/string_buffer.h"

// A tree rooted at the watched folder. Each directory keeps its
// subdirectories and its files ordered by name (code units, case-sensitive);
// one name is either a file or a directory of its parent, never both: the
// first entry of a name stays and a later one of the other kind is refused.
// Names are interned in a StringBuffer that two lists of one comparison
// share.
//
// A directory whose listing was cut short (it could not be opened or read
// to its end, a name in it could not be represented or stored) is marked
// unlisted: the entries it holds were seen, the absence of any other entry
// proves nothing.
//
// Owns its nodes; the buffer is borrowed and must outlive the list. Used by
// one thread.
class FileList {
 public:
  using String = StringBuffer::String;
  struct NameLess {
    bool operator()(String a, String b) const { return wcscmp(a, b) < 0; }
  };
  struct FileNode {
    String name = nullptr;
    uint32_t mtime = 0;
    uint64_t size = 0;
  };
  struct FileLess {
    using is_transparent = void;
    bool operator()(const FileNode& a, const FileNode& b) const {
      return wcscmp(a.name, b.name) < 0;
    }
    bool operator()(const FileNode& a, String b) const { return wcscmp(a.name, b) < 0; }
    bool operator()(String a, const FileNode& b) const { return wcscmp(a, b.name) < 0; }
  };
  struct DirNode {
    String name = nullptr;  // L"" for the root
    DirNode* parent = nullptr;
    std::map<String, DirNode*, NameLess> dir;
    std::set<FileNode, FileLess> file;
    uint32_t mtime = 0;
    int index = 0;       // its place in node order
    bool listed = true;  // false: the listing was cut short
  };

  // What the reverse iteration yields. `path` is "/" followed by the names
  // from below the root ("" for the root itself).
  struct Entry {
    int attrb = 0;  // non-zero for a directory
    std::wstring path;
    uint32_t mtime = 0;
    uint64_t size = 0;
    bool is_dir() const { return attrb != 0; }
    bool is_file() const { return attrb == 0; }
  };

  // Depth first: for each directory, its subdirectories' subtrees in
  // descending name order, then its files in descending name order, then the
  // directory itself; the root comes last.
  class reverse_iterator {
   public:
    enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };
    const Entry& operator*() const { return ent; }
    const Entry* operator->() const { return &ent; }
    reverse_iterator& operator++();
    bool operator==(const reverse_iterator& o) const;
    bool operator!=(const reverse_iterator& o) const { return !(*this == o); }

   private:
    friend class FileList;
    struct stack_entry {
      const DirNode* node;
      std::set<FileNode, FileLess>::const_reverse_iterator file_it;
      std::map<String, DirNode*, NameLess>::const_reverse_iterator dir_it;
    };
    void get_last_of(const DirNode* node);
    void Fill();

    const FileList* flist = nullptr;
    std::vector<stack_entry> stack;  // empty: the end
    int state = PRINT_ME;
    Entry ent;
  };

  explicit FileList(StringBuffer& buf);
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Creates every missing directory of `path` ("/"-separated; empty
  // components are skipped; a component is cut at 1023 characters) and sets
  // the last one's mtime. Its index (0 for the root), or -1 when a file
  // stands on the way or the buffer is full.
  int AddDirectory(const std::wstring& path, uint32_t mtime);
  // The child `name` of the directory at `parent`, made when missing, with
  // its mtime set: its index, or -1 for an index outside the list, a file of
  // that name, or a full buffer.
  int AddDirectory(int parent, std::wstring_view name, uint32_t mtime);
  // Adds the file at `path`, making its parent directories. 0 (also for a
  // path that ends with "/", which adds nothing), or -1 as for AddDirectory
  // or when the name is already taken.
  int AddFile(const std::wstring& path, uint32_t mtime, uint64_t size);
  int AddFile(int parent, std::wstring_view name, uint32_t mtime, uint64_t size);
  int AddFile(DirNode* dir, std::wstring_view name, uint32_t mtime, uint64_t size);

  // The listing of the directory at `index` was cut short.
  void MarkUnlisted(int index);

  const DirNode& root() const { return *m_node[0]; }
  const DirNode* node(int index) const;
  // The directory at `path`, or nullptr when the list has none.
  const DirNode* FindDirectory(const std::wstring& path) const;
  // The file at `path`, or nullptr.
  const FileNode* FindFile(const std::wstring& path) const;
  // Files and directories below the root.
  size_t EntryCount() const { return m_files + m_node.size() - 1; }

  reverse_iterator rbegin() const;
  reverse_iterator rend() const;

  // "/" + names from below the root to `d` ("" for the root).
  static std::wstring PathOf(const DirNode* d);

 private:
  int AddChild(DirNode* parent, std::wstring_view name, uint32_t mtime, bool set_mtime);

  StringBuffer& m_buf;
  std::vector<std::unique_ptr<DirNode>> m_node;
  size_t m_files = 0;
};

#endif  // DODORUZAVE_CLIENT_FILE_LIST_H_
