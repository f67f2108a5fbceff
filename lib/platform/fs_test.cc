/*
 * Exercises the public file-system layer against real temporary directories: lstat-style stat,
 * directory listing and traversal, directory creation, rename, copy, whole-file reads, removal,
 * time setting, initialisation and temporary names. Fixtures are built with plain libc calls and
 * TestDir, and results are checked the same way, so a fault in the layer cannot hide itself.
 * Several tests change process-wide state (umask, the two-second time rounding, FSInit's folder)
 * and set it back before they end. Tests that need permissions to matter skip when run as root.
 */
#include "lib/platform/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs_internal.h"
#include "lib/platform/fs_test_util.h"

namespace {

// Uses lstat, so a link reports its own time; -1 for a missing path, which no case sets on
// purpose.
time_t MTime(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

}  // namespace

TEST(FSStatTest, TypesByLstat) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "12345"));
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("d/inner"), "x"));
  ASSERT_EQ(symlink(dir.Sub("d").c_str(), dir.Sub("link_dir").c_str()), 0);
  ASSERT_EQ(symlink(dir.Sub("f").c_str(), dir.Sub("link_file").c_str()), 0);
  ASSERT_EQ(symlink(dir.Sub("none").c_str(), dir.Sub("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound socket's path must fit sun_path with its terminating zero.
  ASSERT_LT(dir.Sub("sock").size(), sizeof(addr.sun_path));
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", dir.Sub("sock").c_str());
  // Binding creates the socket's entry in the file system; closing the descriptor leaves that
  // entry in place.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(sock);

  const struct {
    const char* label;
    std::string path;
    bool exists;
    FILE_TYPE type;
    uint64_t size;
  } cases[] = {
      {"missing", dir.Sub("none"), false, FT_ERR, 0},
      {"inside missing dir", dir.Sub("none/x"), false, FT_ERR, 0},
      {"below a file", dir.Sub("f/x"), false, FT_ERR, 0},
      {"file", dir.Sub("f"), true, FT_FILE, 5},
      {"directory", dir.Sub("d"), true, FT_DIR, 0},
      {"link to directory", dir.Sub("link_dir"), true, FT_SLINK, 0},
      {"link to file", dir.Sub("link_file"), true, FT_SLINK, 0},
      {"dangling link", dir.Sub("dangling"), true, FT_SLINK, 0},
      {"fifo", dir.Sub("fifo"), true, FT_FIFO, 0},
      {"socket", dir.Sub("sock"), true, FT_SOCK, 0},
      {"device", "/dev/null", true, FT_DEV, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    _FILE_INFO_tag info;
    // Preset so the test can see that FSStat leaves `name` alone.
    info.name = L"kept";
    info.type = FT_ERR;
    ASSERT_EQ(FSStat(W(c.path), info), 0);
    EXPECT_EQ(info.isExist, c.exists);
    EXPECT_EQ(info.name, L"kept");
    EXPECT_EQ(IsFileExist(W(c.path)), c.exists);
    if (c.exists) {
      EXPECT_EQ(info.path, W(c.path));
      EXPECT_EQ(info.type, c.type);
      // Only the regular file is expected to carry a size; directories, links and special files
      // are expected to report 0.
      EXPECT_EQ(info.size, c.size);
      // Compared after truncation to 32 bits, the width of the mtime field.
      EXPECT_EQ(info.mtime, static_cast<uint32_t>(MTime(c.path)));
    }
  }
  // An empty path counts as absent rather than as an error.
  EXPECT_FALSE(IsFileExist(L""));
}

TEST(FSStatTest, UnreadablePathIsAnErrorNotAbsence) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads every directory";
  }
  TestDir dir;
  ASSERT_EQ(mkdir(dir.Sub("closed").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("closed/f"), "x"));
  // Mode 0 denies lookup below the directory, so FSStat is expected to report ERR_SYS rather than
  // absence.
  ASSERT_EQ(chmod(dir.Sub("closed").c_str(), 0), 0);
  _FILE_INFO_tag info;
  EXPECT_EQ(FSStat(W(dir.Sub("closed/f")), info), ERR_SYS);
  // Restored so that TestDir can remove the tree afterwards.
  chmod(dir.Sub("closed").c_str(), 0755);
}

TEST(FileInfoTest, EqualityComparesEveryField) {
  _FILE_INFO_tag base;
  base.path = L"/a";
  base.name = L"a";
  base.type = FT_FILE;
  base.mtime = 10;
  base.size = 3;
  base.isExist = true;
  const struct {
    const char* label;
    void (*change)(_FILE_INFO_tag&);
  } cases[] = {
      {"path", [](_FILE_INFO_tag& i) { i.path = L"/b"; }},
      {"name", [](_FILE_INFO_tag& i) { i.name = L"b"; }},
      {"type", [](_FILE_INFO_tag& i) { i.type = FT_DIR; }},
      {"mtime", [](_FILE_INFO_tag& i) { i.mtime = 11; }},
      {"size", [](_FILE_INFO_tag& i) { i.size = 4; }},
      {"isExist", [](_FILE_INFO_tag& i) { i.isExist = false; }},
  };
  _FILE_INFO_tag same = base;
  EXPECT_TRUE(same == base);
  EXPECT_FALSE(same != base);
  // Each case changes exactly one of the six fields, so any field left out of == or != fails its
  // own case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    _FILE_INFO_tag other = base;
    c.change(other);
    EXPECT_FALSE(other == base);
    EXPECT_TRUE(other != base);
  }
}

TEST(FSReadDirTest, ListsEntriesWithTimesAndSizes) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "abc"));
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", dir.Sub("l").c_str()), 0);
  // Gives "f" an odd, recognisable modification time for the filled listing to report.
  ASSERT_EQ(FSUTime(W(dir.Sub("f")), 0, 1000000001), 0);

  // Listed twice: without FS_DIR_FILL_STAT the type is still expected, but size and mtime stay 0.
  for (int flag : {0, FS_DIR_FILL_STAT}) {
    SCOPED_TRACE(flag);
    DIR_HANDLE dh;
    ASSERT_EQ(FSOpenDir(dir.wpath(), flag, dh), 0);
    std::set<std::wstring> names;
    DIR_ENTRY e;
    int rc;
    int guard = 0;
    // `guard` stops the loop after 100 entries if the reader never reports the end.
    while ((rc = FSReadDir(dh, e)) == 1 && ++guard < 100) {
      names.insert(e.name);
      if (e.name == L"f") {
        EXPECT_EQ(e.type, FT_FILE);
        EXPECT_EQ(e.size, flag ? 3u : 0u);
        EXPECT_EQ(e.mtime, flag ? 1000000001u : 0u);
      } else if (e.name == L"d") {
        EXPECT_EQ(e.type, FT_DIR);
        EXPECT_EQ(e.size, 0u);
      } else if (e.name == L"l") {
        EXPECT_EQ(e.type, FT_SLINK);
      }
    }
    EXPECT_EQ(rc, 0);
    // "." and ".." are expected among the entries; the link is listed as a link, not followed.
    EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"f", L"d", L"l"}));
    FSCloseDir(dh);
    // Closing is expected to clear both the handle and the remembered path.
    EXPECT_EQ(dh.handle, nullptr);
    EXPECT_TRUE(dh.path.empty());
  }

  // A name that is not UTF-8 cannot be synchronised: it is left out, and
  // the rest of the directory still comes.
  ASSERT_TRUE(WriteTextFile(dir.Sub("bad\xff"), "x"));
  DIR_HANDLE again;
  FSOpenDir(dir.wpath(), FS_DIR_FILL_STAT, again);
  DIR_ENTRY entry;
  int count = 0;
  while (FSReadDir(again, entry) == 1 && count < 100) {
    ++count;
  }
  // Five: ".", "..", "f", "d" and "l"; "bad\xff" is skipped because it is not UTF-8.
  EXPECT_EQ(count, 5);

  DIR_HANDLE missing;
  // Opening fails and its result is ignored; reading the failed handle is then expected to give
  // ERR_NOENT.
  FSOpenDir(W(dir.Sub("none")), 0, missing);
  DIR_ENTRY e;
  EXPECT_EQ(FSReadDir(missing, e), ERR_NOENT);
}

namespace {

struct Walk {
  std::vector<std::wstring> seen;
  std::wstring refuse;  // fn returns 1 for this path
};

// Records each path in visiting order and returns 1 only for the path named in `refuse`.
int Record(const std::wstring& path, void* priv) {
  Walk* w = static_cast<Walk*>(priv);
  w->seen.push_back(path);
  return path == w->refuse ? 1 : 0;
}

}  // namespace

TEST(TraverseDirTest, WalksRefusesAndNeverEntersLinks) {
  TestDir dir;
  const std::wstring root = W(dir.Sub("r"));
  ASSERT_EQ(FSMKDirP(W(dir.Sub("r/a/b"))), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("r/a/b/f"), "x"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("r/g"), "x"));
  ASSERT_EQ(mkdir(dir.Sub("outside").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("outside/secret"), "x"));
  // The link leads out of the walked tree; "outside/secret" must never be visited.
  ASSERT_EQ(symlink(dir.Sub("outside").c_str(), dir.Sub("r/link").c_str()), 0);

  Walk all;
  EXPECT_EQ(TraverseDir(root, Record, &all), 0);
  const std::set<std::wstring> got(all.seen.begin(), all.seen.end());
  EXPECT_EQ(got, (std::set<std::wstring>{root, root + L"/a", root + L"/a/b", root + L"/a/b/f",
                                         root + L"/g", root + L"/link"}));
  EXPECT_EQ(all.seen.size(), got.size());  // nothing handed over twice

  Walk refuse_root;
  refuse_root.refuse = root;
  // Refusing the root ends the walk at once with -2, after that one call.
  EXPECT_EQ(TraverseDir(root, Record, &refuse_root), -2);
  EXPECT_EQ(refuse_root.seen, std::vector<std::wstring>{root});

  // A refused subdirectory: nothing below it is visited.
  Walk refuse_sub;
  refuse_sub.refuse = root + L"/a";
  // A refused subdirectory is not an error for the walk as a whole.
  EXPECT_EQ(TraverseDir(root, Record, &refuse_sub), 0);
  for (const auto& p : refuse_sub.seen) {
    EXPECT_EQ(p.find(root + L"/a/"), std::wstring::npos) << ToUTF8(p);
  }

  Walk file;
  // Walking a regular file visits that file alone.
  EXPECT_EQ(TraverseDir(W(dir.Sub("r/g")), Record, &file), 0);
  EXPECT_EQ(file.seen, std::vector<std::wstring>{W(dir.Sub("r/g"))});
}

TEST(FSMKDirTest, CreatesPathsAndNeverReplacesFilesUnasked) {
  TestDir dir;
  EXPECT_EQ(FSMKDirP(W(dir.Sub("a/b/c"))), 0);
  EXPECT_TRUE(Exists(dir.Sub("a/b/c")));
  // A trailing separator and a doubled one are both accepted.
  EXPECT_EQ(FSMKDirP(W(dir.Sub("a/b/c/"))), 0);  // trailing separator, existing
  EXPECT_EQ(FSMKDirP(W(dir.Sub("x//y"))), 0);
  EXPECT_TRUE(Exists(dir.Sub("x/y")));

  ASSERT_TRUE(WriteTextFile(dir.Sub("p"), "keep"));
  // A regular file in the way is refused, and the file keeps its content.
  EXPECT_EQ(FSMKDirP(W(dir.Sub("p/q"))), ERR_INVAL);
  EXPECT_EQ(ReadTextFile(dir.Sub("p")), "keep");
  EXPECT_FALSE(Exists(dir.Sub("p/q")));
  // With the third argument true, the file in the way is replaced by a directory.
  EXPECT_EQ(FSMKDirP(W(dir.Sub("p/q")), nullptr, true), 0);
  _FILE_INFO_tag info;
  ASSERT_EQ(FSStat(W(dir.Sub("p/q")), info), 0);
  EXPECT_EQ(info.type, FT_DIR);

  EXPECT_EQ(FSMKDir(W(dir.Sub("one")), false), 0);
  EXPECT_EQ(FSMKDir(W(dir.Sub("one")), false), 0);  // existing directory
  // Without parents, a missing parent gives ERR_NOENT; with `true`, parents are created.
  EXPECT_EQ(FSMKDir(W(dir.Sub("two/three")), false), ERR_NOENT);
  EXPECT_EQ(FSMKDir(W(dir.Sub("two/three")), true), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("file"), "keep"));
  // An existing file at the name conflicts rather than being replaced.
  EXPECT_EQ(FSMKDir(W(dir.Sub("file")), false), ERR_CONFLICT);  // a file is not a directory
  EXPECT_EQ(ReadTextFile(dir.Sub("file")), "keep");
  EXPECT_EQ(FSMKDirP(L""), ERR_INVAL);
}

TEST(FSRenameTest, ReplacesDestination) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("a"), "new"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("b"), "old"));
  EXPECT_EQ(FSRename(W(dir.Sub("a")), W(dir.Sub("b"))), 0);
  EXPECT_FALSE(Exists(dir.Sub("a")));
  EXPECT_EQ(ReadTextFile(dir.Sub("b")), "new");
  // "a" was consumed by the first rename, so a second rename from it finds nothing.
  EXPECT_EQ(FSRename(W(dir.Sub("a")), W(dir.Sub("c"))), ERR_NOENT);
}

TEST(FSRenameTest, SyncedRenameMovesOnlyRegularFiles) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("staged"), "new"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("target"), "old"));
  int err = -1;
  EXPECT_EQ(FSRenameSynced(W(dir.Sub("staged")), W(dir.Sub("target")), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(Exists(dir.Sub("staged")));
  EXPECT_EQ(ReadTextFile(dir.Sub("target")), "new");

  // Its content could not be synced: a directory, a link (whose target
  // would be synced while only the link moved), a pipe.
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("l").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Sub("p").c_str(), 0644), 0);
  const struct {
    const char* from;
    int want_errno;
  } cases[] = {{"d", EISDIR}, {"l", ELOOP}, {"p", EINVAL}, {"none", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(FSRenameSynced(W(dir.Sub(c.from)), W(dir.Sub("moved")), &err),
              c.want_errno == ENOENT ? ERR_NOENT : ERR_INVAL);
    EXPECT_EQ(err, c.want_errno);
    // No refused case leaves anything at the destination.
    EXPECT_FALSE(Exists(dir.Sub("moved")));
  }
  EXPECT_EQ(ReadTextFile(dir.Sub("target")), "new");
}

TEST(FSCopyTest, CopiesContentAndKeepsSourceOnFailure) {
  TestDir dir;
  // 3 * 8192 + 17 = 24593 bytes: several 8 KiB blocks plus a partial tail.
  std::string big(3 * 8192 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    // A byte pattern that changes at each position, so a shifted or repeated block would compare
    // unequal.
    big[i] = static_cast<char>(i * 31 + 7);
  }
  const struct {
    const char* label;
    std::string content;
    bool del;
  } cases[] = {
      {"empty", "", false},
      {"several blocks", big, false},
      {"move", "moved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(WriteTextFile(dir.Sub("src"), c.content));
    // Longer than every source, so a copy that failed to truncate would leave a tail behind.
    ASSERT_TRUE(WriteTextFile(dir.Sub("dst"), "previous longer content"));
    EXPECT_EQ(FSCopy(W(dir.Sub("src")), W(dir.Sub("dst")), c.del), 0);
    EXPECT_EQ(ReadTextFile(dir.Sub("dst")), c.content);
    // With `del` the source is removed after the copy, making it a move.
    EXPECT_EQ(Exists(dir.Sub("src")), !c.del);
  }

  EXPECT_EQ(FSCopy(W(dir.Sub("none")), W(dir.Sub("out")), false), ERR_NOENT);
  EXPECT_FALSE(Exists(dir.Sub("out")));

  // Onto itself, directly or through a link: the source must survive.
  ASSERT_TRUE(WriteTextFile(dir.Sub("self"), "precious"));
  ASSERT_EQ(symlink(dir.Sub("self").c_str(), dir.Sub("alias").c_str()), 0);
  EXPECT_EQ(FSCopy(W(dir.Sub("self")), W(dir.Sub("self")), true), ERR_INVAL);
  // Copying onto itself, directly or through a link, is refused even with `del`, so the source
  // survives.
  EXPECT_EQ(FSCopy(W(dir.Sub("self")), W(dir.Sub("alias")), true), ERR_INVAL);
  EXPECT_EQ(ReadTextFile(dir.Sub("self")), "precious");

  // A destination in a missing directory fails before the source is deleted.
  EXPECT_EQ(FSCopy(W(dir.Sub("self")), W(dir.Sub("none/out")), true), ERR_NOENT);
  EXPECT_EQ(ReadTextFile(dir.Sub("self")), "precious");
}

// The whole content, or nothing: a file beyond the limit is refused, never
// cut, and a failure leaves `out` as it was.
TEST(FSReadWholeTest, ReadsAllOfARegularFileUpToTheLimit) {
  TestDir dir;
  // 3 * 65536 + 5 = 196613 bytes, more than a single 64 KiB read.
  std::string big(3 * 64 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 + 3);
  }
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  const struct {
    const char* label;
    const char* name;  // created with `content` unless null
    std::string content;
    size_t limit;
    int rc;
    int sys_errno;
  } cases[] = {
      {"empty", "empty", "", 10, 0, 0},
      {"several reads", "big", big, big.size(), 0, 0},
      {"one byte over the limit", "over", "12345", 4, ERR_SYS, EFBIG},
      {"missing", nullptr, "", 10, ERR_NOENT, ENOENT},
      {"a directory", "d", "", 10, ERR_INVAL, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Sub(c.name != nullptr ? c.name : "none");
    // "d" already exists as a directory, so nothing is written for it.
    if (c.name != nullptr && std::string(c.name) != "d") {
      ASSERT_TRUE(WriteTextFile(path, c.content));
    }
    std::string out = "before";
    int err = -1;
    EXPECT_EQ(FSReadWhole(W(path), c.limit, out, &err), c.rc);
    EXPECT_EQ(err, c.sys_errno);
    // On failure, `out` still holds "before".
    EXPECT_TRUE(out == (c.rc == 0 ? c.content : std::string("before")));
  }
}

TEST(FSRemoveTest, RemovesTreesAndLinksWithoutFollowing) {
  TestDir dir;
  // Targets outside the removed trees, reached only through links.
  ASSERT_EQ(mkdir(dir.Sub("target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("target/keep"), "x"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("target_file"), "x"));

  ASSERT_EQ(FSMKDirP(W(dir.Sub("tree/a/b"))), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("tree/a/b/f"), "x"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("tree/g"), "x"));
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.Sub("target_file").c_str(), dir.Sub("tree/filelink").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Sub("tree/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("tree/a/not-utf8-\xff"), "x"));
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("toplink").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("file"), "x"));

  const struct {
    const char* label;
    std::string path;
  } cases[] = {
      {"missing", dir.Sub("none")},
      {"inside missing", dir.Sub("none/x")},
      {"file", dir.Sub("file")},
      {"link to a directory", dir.Sub("toplink")},
      {"tree with links and a fifo", dir.Sub("tree")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FSRemove(W(c.path), false), 0);
    EXPECT_FALSE(Exists(c.path));
    EXPECT_EQ(ReadTextFile(dir.Sub("target/keep")), "x");
    EXPECT_EQ(ReadTextFile(dir.Sub("target_file")), "x");
  }
  EXPECT_EQ(FSRemove(L"", false), ERR_INVAL);
}

// One entry at a time: what a caller checked goes, and nothing that arrived
// beside it, nor an entry of the other kind.
TEST(FSRemoveEntryTest, RemovesOneEntryOfTheKindAskedAndNeverATree) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("file"), "x"));
  ASSERT_EQ(mkdir(dir.Sub("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Sub("full").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("full/arrived"), "keep"));
  ASSERT_EQ(mkdir(dir.Sub("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Sub("target").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("notadir"), "x"));

  const struct {
    const char* label;
    std::string path;
    bool is_dir;
    int rc;
    bool gone;
  } cases[] = {
      {"file", dir.Sub("file"), false, 0, true},
      {"empty directory", dir.Sub("empty"), true, 0, true},
      {"directory that is not empty", dir.Sub("full"), true, ERR_CONFLICT, false},
      {"directory taken for a file", dir.Sub("dir"), false, ERR_INVAL, false},
      {"file taken for a directory", dir.Sub("notadir"), true, ERR_INVAL, false},
      {"link to a directory, as a file", dir.Sub("link"), false, 0, true},
      {"missing", dir.Sub("none"), false, 0, true},
      {"below a missing directory", dir.Sub("none/x"), true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FSRemoveEntry(W(c.path), c.is_dir), c.rc);
    EXPECT_EQ(Exists(c.path), !c.gone);
  }
  // The refused non-empty directory keeps what arrived in it.
  EXPECT_EQ(ReadTextFile(dir.Sub("full/arrived")), "keep");
  EXPECT_TRUE(Exists(dir.Sub("target")));
  EXPECT_EQ(FSRemoveEntry(L"", false), ERR_INVAL);
}

// A wide path may hold a zero character, which a system call would take as
// the end of the path: every operation must refuse it rather than act on
// the shorter path before it.
TEST(FSPathTest, ZeroCharacterNeverNamesTheShorterPath) {
  TestDir dir;
  ASSERT_EQ(mkdir(dir.Sub("a").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("a/keep"), "tree"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "file"));
  const std::wstring tree = W(dir.Sub("a")) + wchar_t(0) + L"x";
  const std::wstring file = W(dir.Sub("f")) + wchar_t(0) + L"x";
  const std::wstring other = W(dir.Sub("g"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("g"), "other"));
  _FILE_INFO_tag info;
  std::wstring out;
  const struct {
    const char* label;
    int rc;
  } cases[] = {
      {"remove a tree", FSRemove(tree, false)},
      {"remove a file", FSRemove(file, false)},
      {"stat", FSStat(file, info)},
      {"rename from", FSRename(file, W(dir.Sub("moved")))},
      {"rename onto", FSRename(other, file)},
      {"copy onto", FSCopy(other, file, false)},
      {"copy from and delete", FSCopy(file, W(dir.Sub("copy")), true)},
      {"set time", FSUTime(file, 0, 12345)},
      {"mkdir", FSMKDir(tree, false)},
      {"mkdir with parents", FSMKDirP(tree + L"/y")},
      {"mktemp", FSMktemp(tree, out)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rc, ERR_INVAL);
  }
  EXPECT_FALSE(IsFileExist(file));
  EXPECT_EQ(ReadTextFile(dir.Sub("a/keep")), "tree");
  EXPECT_EQ(ReadTextFile(dir.Sub("f")), "file");
  EXPECT_EQ(ReadTextFile(dir.Sub("g")), "other");
  // FSUTime's refusal left the file's time unchanged.
  EXPECT_NE(MTime(dir.Sub("f")), 12345);
  EXPECT_FALSE(Exists(dir.Sub("moved")));
  EXPECT_FALSE(Exists(dir.Sub("copy")));
}

TEST(FSRemoveTest, TreeRemovalStopsAtAnotherDevice) {
  // No test may mount; the device check is shown by giving the walk a
  // device number that the tree is not on.
  TestDir dir;
  ASSERT_EQ(FSMKDirP(W(dir.Sub("t/sub"))), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("t/sub/f"), "x"));
  struct stat st;
  ASSERT_EQ(lstat(dir.Sub("t").c_str(), &st), 0);
  // st_dev + 1 is a device the tree is not on: nothing is descended into, and -1 is returned.
  EXPECT_EQ(FSRemoveTreeAt(AT_FDCWD, dir.Sub("t"), st.st_dev + 1), -1);
  EXPECT_EQ(ReadTextFile(dir.Sub("t/sub/f")), "x");
  // The tree's own device removes everything, including "t" itself.
  EXPECT_EQ(FSRemoveTreeAt(AT_FDCWD, dir.Sub("t"), st.st_dev), 0);
  EXPECT_FALSE(Exists(dir.Sub("t")));
}

TEST(FSRemoveTest, PartialFailureIsReported) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root may remove from any directory";
  }
  TestDir dir;
  ASSERT_EQ(FSMKDirP(W(dir.Sub("t/locked"))), 0);
  ASSERT_TRUE(WriteTextFile(dir.Sub("t/locked/f"), "x"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("t/other"), "x"));
  // 0555 forbids removing entries from "locked", so "f" cannot go.
  ASSERT_EQ(chmod(dir.Sub("t/locked").c_str(), 0555), 0);
  EXPECT_EQ(FSRemove(W(dir.Sub("t")), false), ERR_SYS);
  EXPECT_TRUE(Exists(dir.Sub("t/locked/f")));
  // Every entry is attempted, so "other" is removed even though "f" failed.
  EXPECT_FALSE(Exists(dir.Sub("t/other")));  // the rest still went
  chmod(dir.Sub("t/locked").c_str(), 0755);
}

TEST(FSUTimeTest, SetsModificationTimeOfThePathItself) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "x"));
  ASSERT_EQ(symlink(dir.Sub("f").c_str(), dir.Sub("l").c_str()), 0);
  // The rounding switch is process-wide; it is set per case and switched off again after the
  // cases.
  FSSetTimesRoundToTwoSeconds(false);
  const struct {
    const char* label;
    bool round;
    int32_t mtime;
    time_t want;
  } cases[] = {
      {"exact odd", false, 1234567891, 1234567891},
      {"exact even", false, 1234567890, 1234567890},
      {"two-second volume, odd", true, 1234567891, 1234567890},
      {"two-second volume, even", true, 1234567890, 1234567890},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FSSetTimesRoundToTwoSeconds(c.round);
    EXPECT_EQ(FSUTime(W(dir.Sub("f")), 5, c.mtime), 0);
    EXPECT_EQ(MTime(dir.Sub("f")), c.want);
  }
  FSSetTimesRoundToTwoSeconds(false);

  const time_t file_time = MTime(dir.Sub("f"));
  EXPECT_EQ(FSUTime(W(dir.Sub("l")), 0, 1000000000), 0);
  // The link's own time is set (MTime uses lstat), and the file it points to keeps its own.
  EXPECT_EQ(MTime(dir.Sub("l")), 1000000000);
  EXPECT_EQ(MTime(dir.Sub("f")), file_time);
  EXPECT_EQ(FSUTime(W(dir.Sub("none")), 0, 1), ERR_NOENT);
}

TEST(FSInitTest, RequiresAnAbsolutePath) {
  TestDir dir;
  EXPECT_EQ(FSInit(L"relative/dir"), ERR_INVAL);
  EXPECT_EQ(FSInit(L""), ERR_INVAL);
  // An absolute path that does not exist gives ERR_NOENT.
  EXPECT_EQ(FSInit(W(dir.Sub("none"))), ERR_NOENT);
  EXPECT_EQ(FSInit(dir.wpath()), 0);
}

TEST(FSTempTest, MktempCreatesUniqueEmptyFiles) {
  TestDir dir;
  std::set<std::wstring> seen;
  for (int i = 0; i < 20; ++i) {
    std::wstring path;
    ASSERT_EQ(FSMktemp(dir.wpath(), path), 0);
    // Each name must start with the directory followed by "/".
    EXPECT_EQ(path.rfind(dir.wpath() + L"/", 0), 0u) << ToUTF8(path);
    EXPECT_TRUE(seen.insert(path).second);
    _FILE_INFO_tag info;
    ASSERT_EQ(FSStat(path, info), 0);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.type, FT_FILE);
    EXPECT_EQ(info.size, 0u);
  }
  std::wstring untouched = L"before";
  EXPECT_EQ(FSMktemp(W(dir.Sub("none")), untouched), ERR_NOENT);
  // On failure the output string is left as it was.
  EXPECT_EQ(untouched, L"before");
}

TEST(FSTempTest, MktempFilesGetOrdinaryPermissions) {
  // They are moved into the folder as downloaded files: not 0600.
  TestDir dir;
  // FSInit runs after each umask change, and the expected modes are 0666 without the umask's bits:
  // 027 gives 0640, 022 gives 0644.
  const mode_t old = umask(027);
  ASSERT_EQ(FSInit(dir.wpath()), 0);
  std::wstring path;
  ASSERT_EQ(FSMktemp(dir.wpath(), path), 0);
  umask(022);
  ASSERT_EQ(FSInit(dir.wpath()), 0);
  std::wstring path2;
  ASSERT_EQ(FSMktemp(dir.wpath(), path2), 0);
  // The old umask and FSInit's folder are restored before the checks, so a failing check cannot
  // leave them changed.
  umask(old);
  FSInit(dir.wpath());
  struct stat st;
  ASSERT_EQ(stat(ToUTF8(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(ToUTF8(path2).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FSTempTest, TempPathsAreSuccessiveAndUniqueAcrossThreads) {
  std::wstring a;
  std::wstring b;
  FSCreateTempPath(L"/p", a);
  FSCreateTempPath(L"/p", b);
  ASSERT_EQ(a.rfind(L"/p/", 0), 0u);
  // substr(3) skips "/p/"; stoul stops at ".", leaving the counter.
  const unsigned n = std::stoul(a.substr(3));
  EXPECT_EQ(a, L"/p/" + std::to_wstring(n) + L".temp");
  // Two successive calls give consecutive numbers.
  EXPECT_EQ(b, L"/p/" + std::to_wstring(n + 1) + L".temp");

  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::wstring>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kEach; ++i) {
        std::wstring p;
        FSCreateTempPath(L"/q", p);
        names[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<std::wstring> all;
  for (const auto& v : names) {
    all.insert(v.begin(), v.end());
  }
  // 4 threads of 2000 names each give 8000 distinct names: no number was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
