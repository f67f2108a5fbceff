/*
 * Tests FileList's reverse walk order, its refusal of a name of the other kind, its lenient path
 * splitting, range checks on the index forms, the cut of long components and refusals on a full
 * buffer. Each test declares its StringBuffer before the list, so the buffer is destroyed after
 * the list that borrows it.
 */
#include "client/file_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The reverse walk as "path kind" lines: d for a directory, f for a file.
std::vector<std::wstring> Walk(const FileList& list) {
  std::vector<std::wstring> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    out.push_back(it->path + (it->is_dir() ? L" d" : L" f"));
  }
  return out;
}

TEST(FileListTest, ReverseWalkYieldsSubtreesThenFilesThenTheDirectory) {
  StringBuffer buf;
  FileList list(buf);
  ASSERT_EQ(list.AddFile(L"c", 1, 1), 0);
  ASSERT_EQ(list.AddFile(L"b/z", 2, 2), 0);
  ASSERT_GE(list.AddDirectory(L"b/y", 3), 0);
  ASSERT_EQ(list.AddFile(L"b/y/q", 4, 4), 0);
  ASSERT_EQ(list.AddFile(L"a", 5, 5), 0);
  ASSERT_GE(list.AddDirectory(L"e", 6), 0);
  // Traced: the root's subdirectories in descending order are e, then b; e is empty and comes
  // first; b's subtree gives y's file q, then y, then b's file z, then b; then the root's files c
  // and a; the root comes last with an empty path.
  const std::vector<std::wstring> want = {L"/e d", L"/b/y/q f", L"/b/y d", L"/b/z f",
                                          L"/b d", L"/c f",     L"/a f",   L" d"};
  EXPECT_EQ(Walk(list), want);

  auto it = list.rbegin();
  // rbegin stands on /e, added with mtime 6; the next entry is /b/y/q, added with mtime and size
  // 4.
  EXPECT_EQ(it->mtime, 6u);
  ++it;
  EXPECT_EQ(it->mtime, 4u);
  EXPECT_EQ(it->size, 4u);

  StringBuffer empty_buf;
  FileList empty(empty_buf);
  // A list with no entries still yields its root, so the walk is never empty.
  EXPECT_EQ(Walk(empty), std::vector<std::wstring>{L" d"});
}

TEST(FileListTest, OneNameIsOneKindAndPathsAreSplitLeniently) {
  StringBuffer buf;
  FileList list(buf);
  const struct {
    const char* label;
    bool dir;
    std::wstring path;
    bool ok;
  } steps[] = {
      {"file", false, L"/a/f", true},
      {"doubled and trailing separators", true, L"//a//d//", true},
      {"the same file again: the first stays", false, L"a/f", false},
      {"a directory where a file is", true, L"a/f", false},
      {"a file where a directory is", false, L"a/d", false},
      {"a file below a file", false, L"a/f/x", false},
      {"a path ending in / adds no file", false, L"a/g/", true},
  };
  for (const auto& s : steps) {
    // Every step uses mtime 7, and only the sign of the result is checked, because AddDirectory
    // returns an index and AddFile returns 0.
    const int rc = s.dir ? list.AddDirectory(s.path, 7) : list.AddFile(s.path, 7, 1);
    EXPECT_EQ(rc >= 0, s.ok) << s.label;
  }
  // Only a, with its d and f, is left: the refused steps added nothing, and "a/g/" made no
  // directory a/g either.
  EXPECT_EQ(Walk(list), (std::vector<std::wstring>{L"/a/d d", L"/a/f f", L"/a d", L" d"}));
  ASSERT_NE(list.FindFile(L"/a/f"), nullptr);
  EXPECT_EQ(list.FindDirectory(L"/a/d")->mtime, 7u);

  // The index forms: a range error is a refusal, not a crash.
  EXPECT_EQ(list.AddDirectory(99, L"x", 0), -1);
  EXPECT_EQ(list.AddFile(-1, L"x", 0, 0), -1);
  const int a = list.FindDirectory(L"/a")->index;
  // Adding a directory that already exists, by index, returns its index and overwrites its mtime.
  EXPECT_EQ(list.AddDirectory(a, L"d", 9), list.FindDirectory(L"/a/d")->index);
  EXPECT_EQ(list.FindDirectory(L"/a/d")->mtime, 9u);

  // A component is cut at 1023 characters.
  ASSERT_EQ(list.AddFile(L"/" + std::wstring(1500, L'n'), 0, 0), 0);
  // The 1500-character name was stored as its first 1023 characters.
  EXPECT_NE(list.FindFile(L"/" + std::wstring(1023, L'n')), nullptr);
}

TEST(FileListTest, AFullBufferRefusesTheEntry) {
  StringBuffer buf(4, 16);
  FileList list(buf);
  EXPECT_EQ(list.AddFile(L"/ab", 0, 0), 0);
  EXPECT_EQ(list.AddDirectory(L"/a-long-directory-name", 0), -1);
  EXPECT_EQ(list.AddFile(L"/a-long-file-name", 0, 0), -1);
  // Only /ab is counted; the refused directory and file left no entry behind.
  EXPECT_EQ(list.EntryCount(), 1u);
}

}  // namespace
