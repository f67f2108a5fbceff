// Each failure of the file-system layer reaches its caller as a result code
// with the errno beside it, and is logged once: a full disk is
// ERR_DISKFULL, and EACCES and EIO stay apart.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/fs_test_util.h"

namespace {

int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) {
    n += c == '\n';
  }
  return n;
}

// A tmpfs of 64 KiB and 16 inodes mounted on a directory, unmounted when it
// goes.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& dir) : m_dir(dir) {
    m_mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16") == 0;
    m_err = errno;
  }
  ~SmallVolume() {
    if (m_mounted && umount(m_dir.c_str()) != 0) {
      umount2(m_dir.c_str(), MNT_DETACH);
    }
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return m_mounted; }
  int error() const { return m_err; }

 private:
  std::string m_dir;
  bool m_mounted = false;
  int m_err = 0;
};

TEST(FSErrorTest, FullVolumeIsDiskFull) {
  TestDir dir;
  const std::string w = dir.Sub("w");
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  SmallVolume volume(w);
  if (!volume.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << strerror(volume.error());
  }
  ASSERT_TRUE(WriteTextFile(dir.Sub("big"), std::string(256 * 1024, 'b')));
  ASSERT_TRUE(WriteTextFile(dir.Sub("small"), "s"));
  ASSERT_EQ(FSInit(W(w)), 0);

  int err = 0;
  // Out of blocks: the copy fails at a write and the source stays.
  EXPECT_EQ(FSCopy(W(dir.Sub("big")), W(w + "/copy"), true, &err), ERR_DISKFULL);
  EXPECT_EQ(err, ENOSPC);
  EXPECT_TRUE(Exists(dir.Sub("big")));

  // Out of inodes: empty files fill the rest until creating one fails.
  std::wstring tmp;
  int rc = 0;
  for (int i = 0; i < 32 && rc == 0; ++i) {
    rc = FSMktemp(W(w), tmp, &err);
  }
  EXPECT_EQ(rc, ERR_DISKFULL);
  EXPECT_EQ(err, ENOSPC);

  const struct {
    const char* label;
    std::function<int(int*)> op;
  } full[] = {
      {"mkdir", [&](int* e) { return FSMKDir(W(w + "/d"), false, e); }},
      {"mkdir with parents", [&](int* e) { return FSMKDir(W(w + "/a/b"), true, e); }},
      {"temporary file", [&](int* e) { return FSMktemp(W(w), tmp, e); }},
      {"copy into a new file",
       [&](int* e) { return FSCopy(W(dir.Sub("small")), W(w + "/s"), false, e); }},
  };
  for (const auto& row : full) {
    SCOPED_TRACE(row.label);
    err = 0;
    EXPECT_EQ(row.op(&err), ERR_DISKFULL);
    EXPECT_EQ(err, ENOSPC);
  }
  FSInit(L"");
}

// Below the watched folder:
//   f "data", staged "staged", d/e/g "g"
struct Folder {
  TestDir dir;
  std::string w = dir.Sub("w");
  Folder() {
    for (const char* d : {"w", "w/d", "w/d/e"}) {
      EXPECT_EQ(mkdir(dir.Sub(d).c_str(), 0755), 0);
    }
    EXPECT_TRUE(WriteTextFile(w + "/f", "data"));
    EXPECT_TRUE(WriteTextFile(w + "/staged", "staged"));
    EXPECT_TRUE(WriteTextFile(w + "/d/e/g", "g"));
  }
  std::wstring P(const std::string& rel) const { return W(w + "/" + rel); }
};

struct FaultRow {
  const char* label;
  FSCall call;
  int nth;
  int err;
  std::function<int(const Folder&, int*)> op;
  int want;        // result
  int want_errno;  // in sys_errno
  int want_lines;  // lines in the log (debug lines are not written)
  std::function<void(const Folder&)> check;
};

TEST(FSErrorTest, EveryFailingCallGivesItsCodeAndErrno) {
  TestDir logdir;
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, W(logdir.Sub("fs.log")),
                               W(logdir.Sub("none.debug")), 2),
            0);
  _FILE_INFO_tag info;
  // The operations that more than one fault is tried on.
  using Op = std::function<int(const Folder&, int*)>;
  const Op stat_f = [&](const Folder& x, int* e) { return FSStat(x.P("f"), info, e); };
  const Op stat_below = [&](const Folder& x, int* e) { return FSStat(x.P("d/e/g"), info, e); };
  const Op mkdir_new = [](const Folder& x, int* e) { return FSMKDir(x.P("new"), false, e); };
  const Op rename_staged = [](const Folder& x, int* e) {
    return FSRename(x.P("staged"), x.P("d/moved"), e);
  };
  const Op copy_and_delete_f = [](const Folder& x, int* e) {
    return FSCopy(x.P("f"), x.P("c"), true, e);
  };
  const FaultRow rows[] = {
      {"stat, permission", FS_CALL_STAT, 1, EACCES, stat_f, ERR_SYS, EACCES, 1, nullptr},
      {"stat, device", FS_CALL_STAT, 1, EIO, stat_f, ERR_SYS, EIO, 1, nullptr},
      // A folder that cannot be opened is a failure, not an absent path.
      {"stat, the folder cannot be opened", FS_CALL_OPEN, 1, EACCES, stat_below, ERR_SYS, EACCES, 1,
       nullptr},
      {"stat, a parent cannot be resolved", FS_CALL_OPENAT2, 1, EIO, stat_below, ERR_SYS, EIO, 1,
       nullptr},
      {"list, device", FS_CALL_READDIR, 1, EIO,
       [](const Folder& x, int* e) { return ReadFirstEntry(x.P("d"), e); }, ERR_SYS, EIO, 1,
       nullptr},
      {"mkdir, permission", FS_CALL_MKDIR, 1, EACCES, mkdir_new, ERR_SYS, EACCES, 1, nullptr},
      {"mkdir, full", FS_CALL_MKDIR, 1, ENOSPC, mkdir_new, ERR_DISKFULL, ENOSPC, 1, nullptr},
      {"mkdir with parents, the second fails", FS_CALL_MKDIR, 2, EIO,
       [](const Folder& x, int* e) { return FSMKDirP(x.P("n1/n2"), nullptr, false, -1, -1, 0, e); },
       ERR_SYS, EIO, 0,
       [](const Folder& x) {
         EXPECT_TRUE(Exists(x.w + "/n1"));
         EXPECT_FALSE(Exists(x.w + "/n1/n2"));
       }},
      {"rename, permission", FS_CALL_RENAME, 1, EACCES, rename_staged, ERR_SYS, EACCES, 1,
       [](const Folder& x) { EXPECT_EQ(ReadTextFile(x.w + "/staged"), "staged"); }},
      // The content is synced before the rename: its failure moves nothing.
      {"synced rename, the content sync fails", FS_CALL_FSYNC, 1, EIO,
       [](const Folder& x, int* e) { return FSRenameSynced(x.P("staged"), x.P("d/moved"), e); },
       ERR_SYS, EIO, 1,
       [](const Folder& x) {
         EXPECT_EQ(ReadTextFile(x.w + "/staged"), "staged");
         EXPECT_FALSE(Exists(x.w + "/d/moved"));
       }},
      // The plain rename syncs only the directory, after the rename: done.
      {"rename, the directory sync fails", FS_CALL_FSYNC, 1, EIO, rename_staged, 0, 0, 1,
       [](const Folder& x) { EXPECT_EQ(ReadTextFile(x.w + "/d/moved"), "staged"); }},
      {"copy, read", FS_CALL_READ, 1, EIO, copy_and_delete_f, ERR_SYS, EIO, 1,
       [](const Folder& x) { EXPECT_EQ(ReadTextFile(x.w + "/f"), "data"); }},
      {"copy, quota", FS_CALL_WRITE, 1, EDQUOT, copy_and_delete_f, ERR_DISKFULL, EDQUOT, 1,
       [](const Folder& x) { EXPECT_EQ(ReadTextFile(x.w + "/f"), "data"); }},
      {"copy, the source cannot be deleted", FS_CALL_UNLINK, 1, EACCES, copy_and_delete_f, ERR_SYS,
       EACCES, 1,
       [](const Folder& x) {
         EXPECT_EQ(ReadTextFile(x.w + "/f"), "data");
         EXPECT_EQ(ReadTextFile(x.w + "/c"), "data");
       }},
      {"remove, permission", FS_CALL_UNLINK, 1, EACCES,
       [](const Folder& x, int* e) { return FSRemove(x.P("f"), false, e); }, ERR_SYS, EACCES, 1,
       [](const Folder& x) { EXPECT_TRUE(Exists(x.w + "/f")); }},
      // The first cause is reported, not the directories left non-empty by
      // it (each of the three is logged).
      {"remove a tree, one file fails", FS_CALL_UNLINK, 1, EIO,
       [](const Folder& x, int* e) { return FSRemove(x.P("d"), false, e); }, ERR_SYS, EIO, 3,
       [](const Folder& x) { EXPECT_TRUE(Exists(x.w + "/d/e/g")); }},
      {"set a time, not permitted", FS_CALL_UTIMES, 1, EPERM,
       [](const Folder& x, int* e) { return FSUTime(x.P("f"), 0, 1000000000, e); }, ERR_SYS, EPERM,
       1, nullptr},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.label);
    Folder x;
    ASSERT_EQ(FSInit(W(x.w)), 0);
    const int lines_before = CountLines(ReadTextFile(logdir.Sub("fs.log")));
    FSSetFault(row.call, row.nth, row.err);
    int err = -1;
    EXPECT_EQ(row.op(x, &err), row.want);
    EXPECT_EQ(err, row.want_errno);
    EXPECT_EQ(FSFaultHits(), 1);
    FSSetFault(FS_CALL_ANY, 0, 0);
    const std::string log = ReadTextFile(logdir.Sub("fs.log"));
    EXPECT_EQ(CountLines(log) - lines_before, row.want_lines) << log;
    if (row.want_lines > 0) {
      // The errno, not only the code, is in the log.
      EXPECT_NE(log.find("code " + std::to_string(row.err) + "\n"), std::string::npos) << log;
    }
    if (row.check) {
      row.check(x);
    }
  }
  Logger::Destroy();
  FSInit(L"");
}

}  // namespace
