// Symbolic links below the watched folder are never followed, by any
// operation of the layer: a path that passes through a link must leave the
// directory the link points to exactly as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/fs_noreplace.h"
#include "lib/platform/fs_test_util.h"

namespace {

// lstat, not stat: a link to a directory is not a directory here, so a check that a forced mkdir
// -p made a real directory cannot be satisfied by a link.
bool IsDir(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only for the link itself. Used to see that refusing "link/" as a path left w/link in place.
bool IsLink(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Everything below `dir` that a change could touch: each entry's type,
// size, modification time (nanoseconds) and, for files, content.
void Snapshot(const std::string& dir, const std::string& rel,
              std::map<std::string, std::string>* out) {
  // A path that has gone is recorded as "missing" rather than failing the walk, so a removal in
  // the canary shows up as a difference between the two snapshots.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    (*out)[rel] = "missing";
    return;
  }
  // The mode gives type and permission bits. For a directory, the nanosecond mtime also changes
  // when an entry is added or removed in it, so a created entry is caught at its parent too.
  std::string desc = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    desc += " " + ReadTextFile(dir);
  }
  (*out)[rel] = desc;
  // lstat above means a link inside the canary is recorded as a link and never descended.
  if (!S_ISDIR(st.st_mode)) {
    return;
  }
  // ASSERT_NE in a void function returns from this call only; the snapshot is then incomplete and
  // the comparison fails.
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  // Names are gathered and the stream closed before recursing, so open streams do not pile up with
  // depth. Keys run "", "/sub", "/sub/keep", ...
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  closedir(d);
  for (const auto& n : names) {
    Snapshot(dir + "/" + n, rel + "/" + n, out);
  }
}

// One row's world: the watched folder `w` and, beside it, the canary that
// links inside `w` point to.
//   canary/sub/keep        "canary"
//   canary/e1/secret, canary/e2/secret
//   w/link     -> canary
//   w/filelink -> canary/sub/keep
//   w/staged               "staged"
//   w/d/e1/own, w/d/e2/own
struct World {
  // Declared first: members are built in declaration order, so `dir` exists before w and canary
  // call dir.Sub.
  TestDir dir;
  std::string w = dir.Sub("w");
  std::string canary = dir.Sub("canary");

  // Every row builds its own World, so what one row changes cannot leak into the next. An EXPECT
  // here fails the row without stopping the rest of the setup.
  World() {
    for (const char* d :
         {"canary", "canary/sub", "canary/e1", "canary/e2", "w", "w/d", "w/d/e1", "w/d/e2"}) {
      EXPECT_EQ(mkdir(dir.Sub(d).c_str(), 0755), 0) << d;
    }
    EXPECT_TRUE(WriteTextFile(canary + "/sub/keep", "canary"));
    EXPECT_TRUE(WriteTextFile(canary + "/e1/secret", "s"));
    EXPECT_TRUE(WriteTextFile(canary + "/e2/secret", "s"));
    EXPECT_TRUE(WriteTextFile(w + "/staged", "staged"));
    EXPECT_TRUE(WriteTextFile(w + "/d/e1/own", "o"));
    EXPECT_TRUE(WriteTextFile(w + "/d/e2/own", "o"));
    // Absolute links: they point at the canary whatever the current directory is.
    EXPECT_EQ(symlink(canary.c_str(), (w + "/link").c_str()), 0);
    EXPECT_EQ(symlink((canary + "/sub/keep").c_str(), (w + "/filelink").c_str()), 0);
  }
  std::wstring P(const std::string& rel) const { return W(w + "/" + rel); }
};

// What TraverseDir handed over; on the first path below w/d it swaps w/d
// for a link to the canary, as a program racing the walk could.
struct WalkLog {
  const World* world = nullptr;
  bool swapped = false;
  std::vector<std::string> seen;
};

// Fires once, at the first path starting with "w/d/" (w/d itself does not match). w/d is moved to
// w/moved and replaced by a link to the canary, whose e1 and e2 hold "secret". A walk that
// reopened w/d/e2 by its path would follow the link and hand over a secret. Returns 0, so the walk
// never stops on fn's account.
int LogAndSwap(const std::wstring& path, void* priv) {
  WalkLog* log = static_cast<WalkLog*>(priv);
  const std::string p = ToUTF8(path);
  log->seen.push_back(p);
  const std::string d = log->world->w + "/d";
  if (!log->swapped && p.rfind(d + "/", 0) == 0) {
    log->swapped = true;
    EXPECT_EQ(rename(d.c_str(), (log->world->w + "/moved").c_str()), 0);
    EXPECT_EQ(symlink(log->world->canary.c_str(), d.c_str()), 0);
  }
  return 0;
}

struct Row {
  const char* label;
  // Runs the operation, giving it `e` for the errno where it takes one; its
  // result (for IsFileExist: 1 or 0).
  std::function<int(const World&, int* e)> op;
  int want;
  int want_errno;  // -1: the operation reports none
  int want_lines;  // in the log: a refusal is logged once
  // What else must hold in the folder afterwards; may be empty.
  std::function<void(const World&)> check;
};

// Parameter: true runs every row with openat2 made unavailable, so the
// parent-by-parent walk of older kernels is what resolves the paths.
class FSBeneathTest : public testing::TestWithParam<bool> {
 protected:
  // Logging goes to a file so that LogLines can count refusals.
  void SetUp() override {
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, W(m_logdir.Sub("fs.log")),
                                 W(m_logdir.Sub("none.debug")), 2),
              0);
    if (GetParam()) {
      // With the parameter set, every openat2 fails with ENOSYS from now on. That is one of the
      // errnos for which OpenComponents gives up on openat2 and walks component by component.
      FSSetFault(FS_CALL_OPENAT2, 1, ENOSYS, true);
    }
  }
  void TearDown() override {
    // nth 0 turns the fault off, so the next test starts with openat2 available.
    FSSetFault(FS_CALL_ANY, 0, 0);
    Logger::Destroy();
    FSInit(L"");  // no watched folder for the tests that follow
  }
  // Counts newlines; every refusal line ends in "\n", so the difference before and after an
  // operation is the number of lines it logged.
  int LogLines() const {
    const std::string log = ReadTextFile(m_logdir.Sub("fs.log"));
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  TestDir m_logdir;
};

TEST_P(FSBeneathTest, LinksBelowTheFolderAreNeverFollowed) {
  _FILE_INFO_tag info;
  std::wstring out;
  const Row rows[] = {
      {"stat through a link",
       [&](const World& x, int* e) { return FSStat(x.P("link/sub"), info, e); }, ERR_INVAL, ELOOP,
       1, nullptr},
      {"stat of a link with a trailing slash",
       [&](const World& x, int* e) { return FSStat(x.P("link/"), info, e); }, ERR_INVAL, EINVAL, 1,
       nullptr},
      {"exists through a link",
       [](const World& x, int*) { return IsFileExist(x.P("link/sub/keep")) ? 1 : 0; }, 0, -1, 1,
       nullptr},
      {"mkdir with parents through a link",
       [](const World& x, int* e) { return FSMKDir(x.P("link/new/deeper"), true, e); }, ERR_INVAL,
       ELOOP, 1, nullptr},
      {"mkdir through a link",
       [](const World& x, int* e) { return FSMKDir(x.P("link/new"), false, e); }, ERR_INVAL, ELOOP,
       1, nullptr},
      {"mkdir over '..'",
       [](const World& x, int* e) { return FSMKDir(x.P("d/../../canary/new"), false, e); },
       ERR_INVAL, EINVAL, 1, nullptr},
      {"mkdir -p through a link",
       [](const World& x, int* e) {
         // "link" is not the last component, so this is refused as a link (ELOOP), not as a
         // conflict.
         return FSMKDirP(x.P("link/sub/new"), nullptr, false, -1, -1, 0, e);
       },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"forced mkdir -p replaces the link, not its target",
       [](const World& x, int* e) {
         // blForceCreate removes w/link itself, never following it, and creates real directories
         // in its place. Nothing is logged, errno is 0, and the snapshot shows the canary
         // untouched.
         return FSMKDirP(x.P("link/sub/new"), nullptr, true, -1, -1, 0, e);
       },
       0, 0, 0, [](const World& x) { EXPECT_TRUE(IsDir(x.w + "/link/sub/new")); }},
      {"rename onto a path through a link",
       [](const World& x, int* e) { return FSRename(x.P("staged"), x.P("link/sub/keep"), e); },
       ERR_INVAL, ELOOP, 1,
       [](const World& x) { EXPECT_EQ(ReadTextFile(x.w + "/staged"), "staged"); }},
      {"synced rename onto a path through a link",
       [](const World& x, int* e) {
         return FSRenameSynced(x.P("staged"), x.P("link/sub/keep"), e);
       },
       ERR_INVAL, ELOOP, 1,
       [](const World& x) { EXPECT_EQ(ReadTextFile(x.w + "/staged"), "staged"); }},
      {"rename from a path through a link",
       [](const World& x, int* e) { return FSRename(x.P("link/sub/keep"), x.P("stolen"), e); },
       ERR_INVAL, ELOOP, 1, [](const World& x) { EXPECT_FALSE(Exists(x.w + "/stolen")); }},
      {"rename without replacing, onto a path through a link",
       [](const World& x, int* e) {
         // The no-replace rename of fs_noreplace.h must refuse the same way as the other renames.
         return FSRenameNoReplace(x.P("staged"), x.P("link/sub/new"), e);
       },
       ERR_INVAL, ELOOP, 1,
       [](const World& x) { EXPECT_EQ(ReadTextFile(x.w + "/staged"), "staged"); }},
      {"remove through a link",
       [](const World& x, int* e) { return FSRemove(x.P("link/sub"), false, e); }, ERR_INVAL, ELOOP,
       1, nullptr},
      {"remove a file through a link",
       [](const World& x, int* e) { return FSRemove(x.P("link/sub/keep"), false, e); }, ERR_INVAL,
       ELOOP, 1, nullptr},
      {"remove a link with a trailing slash",
       [](const World& x, int* e) { return FSRemove(x.P("link/"), false, e); }, ERR_INVAL, EINVAL,
       1, [](const World& x) { EXPECT_TRUE(IsLink(x.w + "/link")); }},
      {"copy and delete a source through a link",
       [](const World& x, int* e) { return FSCopy(x.P("link/sub/keep"), x.P("copy"), true, e); },
       ERR_INVAL, ELOOP, 1, [](const World& x) { EXPECT_FALSE(Exists(x.w + "/copy")); }},
      {"copy from a link",
       [](const World& x, int* e) { return FSCopy(x.P("filelink"), x.P("copy"), true, e); },
       ERR_INVAL, ELOOP, 1, [](const World& x) { EXPECT_FALSE(Exists(x.w + "/copy")); }},
      {"copy onto a path through a link",
       [](const World& x, int* e) { return FSCopy(x.P("staged"), x.P("link/sub/keep"), false, e); },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"copy onto a link",
       [](const World& x, int* e) { return FSCopy(x.P("staged"), x.P("filelink"), false, e); },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"read through a link",
       [](const World& x, int* e) {
         // Preset so the row also shows that a refused read leaves the caller's buffer alone.
         std::string content = "untouched";
         const int rc = FSReadWhole(x.P("link/sub/keep"), 1 << 20, content, e);
         EXPECT_EQ(content, "untouched");
         return rc;
       },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"read a link",
       [](const World& x, int* e) {
         std::string content;
         return FSReadWhole(x.P("filelink"), 1 << 20, content, e);
       },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"set a time through a link",
       [](const World& x, int* e) { return FSUTime(x.P("link/sub/keep"), 0, 1000000000, e); },
       ERR_INVAL, ELOOP, 1, nullptr},
      {"temporary file through a link",
       [&](const World& x, int* e) { return FSMktemp(x.P("link/sub"), out, e); }, ERR_INVAL, ELOOP,
       1, nullptr},
      {"temporary file in a link",
       [&](const World& x, int* e) { return FSMktemp(x.P("link"), out, e); }, ERR_INVAL, ELOOP, 1,
       nullptr},
      {"walk from a path through a link",
       [](const World& x, int*) {
         WalkLog log;
         log.world = &x;
         // fn sees only the starting path; nothing below it is handed over. The refusal is logged
         // once, and the row expects 0 from the walk.
         const int rc = TraverseDir(x.P("link/sub"), LogAndSwap, &log);
         EXPECT_EQ(log.seen, std::vector<std::string>{x.w + "/link/sub"});
         return rc;
       },
       0, -1, 1, nullptr},
      {"walk while a directory is swapped for a link",
       [](const World& x, int*) {
         WalkLog log;
         log.world = &x;
         // The canary's e1 and e2 mirror w/d's own e1 and e2. A walk that reopened a subdirectory
         // by its path after the swap would list "secret" instead of "own". No log line is
         // expected.
         const int rc = TraverseDir(x.P("d"), LogAndSwap, &log);
         EXPECT_TRUE(log.swapped);
         for (const auto& p : log.seen) {
           EXPECT_EQ(p.find("secret"), std::string::npos) << p;
         }
         return rc;
       },
       0, -1, 0, nullptr},
      {"list a directory through a link",
       [](const World& x, int* e) { return ReadFirstEntry(x.P("link/sub"), e); }, ERR_INVAL, ELOOP,
       1, nullptr},
      {"list a link", [](const World& x, int* e) { return ReadFirstEntry(x.P("link"), e); },
       ERR_INVAL, ELOOP, 1, nullptr},
  };
  // Each row: a fresh world, the canary snapshot, FSInit, then the log count. The count is taken
  // after FSInit so that its own lines are not counted.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    World x;
    std::map<std::string, std::string> before;
    Snapshot(x.canary, "", &before);
    // Every row's World lies in a new TestDir, so the watched folder is set again for each.
    ASSERT_EQ(FSInit(W(x.w)), 0);
    const int lines = LogLines();
    int err = -1;
    EXPECT_EQ(row.op(x, &err), row.want);
    EXPECT_EQ(err, row.want_errno);
    EXPECT_EQ(LogLines() - lines, row.want_lines);
    if (row.check) {
      row.check(x);
    }
    std::map<std::string, std::string> after;
    Snapshot(x.canary, "", &after);
    // The whole canary tree is compared, entry by entry: any row that wrote, removed or retimed
    // anything there fails here.
    EXPECT_EQ(after, before);
  }
  // Only with openat2 faulted: a hit count above 0 shows openat2 was tried and failed, so the
  // per-component walk is what resolved the paths.
  if (GetParam()) {
    EXPECT_GT(FSFaultHits(), 0) << "openat2 was never tried";
  }
}

// The folder's own paths still work on both resolvers, with the results of
// outside the folder.
TEST_P(FSBeneathTest, OrdinaryPathsBelowTheFolder) {
  World x;
  ASSERT_EQ(FSInit(W(x.w)), 0);
  // With parents, a, a/b and a/b/c are all created in one call.
  EXPECT_EQ(FSMKDir(x.P("a/b/c"), true), 0);
  EXPECT_TRUE(IsDir(x.w + "/a/b/c"));
  // An existing directory is success, not a conflict.
  EXPECT_EQ(FSMKDir(x.P("a/b/c"), false), 0);
  EXPECT_EQ(FSRename(x.P("staged"), x.P("a/b/c/f")), 0);
  EXPECT_EQ(FSCopy(x.P("a/b/c/f"), x.P("a/g"), false), 0);
  EXPECT_EQ(ReadTextFile(x.w + "/a/g"), "staged");
  std::string read;
  EXPECT_EQ(FSReadWhole(x.P("a/g"), 100, read), 0);
  EXPECT_EQ(read, "staged");
  // An odd second: a volume rounded to 2 s would store 1000000000, so the exact value checked
  // below also shows no rounding took place.
  EXPECT_EQ(FSUTime(x.P("a/g"), 0, 1000000001), 0);
  _FILE_INFO_tag info;
  ASSERT_EQ(FSStat(x.P("a/g"), info), 0);
  EXPECT_TRUE(info.isExist);
  EXPECT_EQ(info.mtime, 1000000001u);
  // A missing directory on the way is 0 with isExist false, not an error.
  ASSERT_EQ(FSStat(x.P("a/none/x"), info), 0);
  EXPECT_FALSE(info.isExist);
  ASSERT_EQ(FSStat(x.P("a/g/x"), info), 0);  // below a file
  EXPECT_FALSE(info.isExist);
  std::wstring tmp;
  ASSERT_EQ(FSMktemp(x.P("a/b"), tmp), 0);
  EXPECT_TRUE(IsFileExist(tmp));
  // The whole tree under a, including the temporary file, goes in one call.
  EXPECT_EQ(FSRemove(x.P("a")), 0);
  EXPECT_FALSE(Exists(x.w + "/a"));
  // The folder itself may be reached with a trailing "/" (an event path of
  // "/" joined onto it); its children may not.
  ASSERT_EQ(FSStat(W(x.w + "/"), info), 0);
  // After the folder's own separators nothing is left, so the path is not below the folder and is
  // examined as a plain path.
  EXPECT_EQ(info.type, FT_DIR);
  // Each of these three is refused with EINVAL by FSSplitBeneath: an empty trailing component, an
  // empty middle one, and ".".
  EXPECT_EQ(FSStat(x.P("d/"), info), ERR_INVAL);
  EXPECT_EQ(FSStat(x.P("d//e1"), info), ERR_INVAL);
  EXPECT_EQ(FSStat(x.P("d/./e1"), info), ERR_INVAL);
  // A folder kept behind a link is followed: only what lies below it is not.
  ASSERT_EQ(symlink(x.w.c_str(), x.dir.Sub("alias").c_str()), 0);
  // Paths count as below the folder only when they begin with the folder as given to FSInit, so
  // from here paths are written through alias.
  ASSERT_EQ(FSInit(W(x.dir.Sub("alias"))), 0);
  EXPECT_EQ(FSMKDir(W(x.dir.Sub("alias/new")), false), 0);
  EXPECT_TRUE(IsDir(x.w + "/new"));
  // The folder's own link is followed, but the link below it still is not.
  EXPECT_EQ(FSStat(W(x.dir.Sub("alias/link/sub")), info), ERR_INVAL);
  // Removing a link inside the folder removes the link.
  EXPECT_EQ(FSRemove(W(x.dir.Sub("alias/link"))), 0);
  EXPECT_FALSE(Exists(x.w + "/link"));
  // Removing the link must not have reached its target.
  EXPECT_EQ(ReadTextFile(x.canary + "/sub/keep"), "canary");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, FSBeneathTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           // Names the instances after the resolver each one exercises: false
                           // keeps openat2, true forces the parent-by-parent walk.
                           return p.param ? std::string("ParentWalk") : std::string("Openat2");
                         });

}  // namespace
