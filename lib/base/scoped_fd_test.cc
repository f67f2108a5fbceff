/*
 * Tests ScopedFd ownership and the regular-file helpers, each against a fresh TestDir. The open
 * tests are tables: each row names an entry under the directory, the flags and the errno expected,
 * and SCOPED_TRACE tags a failure with its row. Fifos made with mkfifo check that an open refuses
 * them instead of waiting for a peer.
 */
#include "lib/base/scoped_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

namespace {

// F_GETFD fails with EBADF on a descriptor that is not open.
bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFdTest, ClosesOnceAndHandsOver) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    ScopedFd a(raw);
    // Moving leaves `a` empty, so only `b` closes the descriptor when the block ends.
    ScopedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(raw, b.get());
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ScopedFd c(raw);
  // release() hands the number back without closing it, so Close() finds nothing, returns 0, and
  // the test closes the descriptor itself.
  EXPECT_EQ(raw, c.release());
  EXPECT_EQ(0, c.Close());
  EXPECT_TRUE(IsOpen(raw));
  close(raw);
}

struct OpenCase {
  const char* label;
  const char* name;  // below the test directory; "" for the directory itself
  int flags;
  int want_errno;  // 0: opens
};

TEST(OpenRegularFileTest, RefusesWhatIsNotARegularFile) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("file"), "abc"));
  ASSERT_EQ(0, mkfifo(dir.Sub("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("file", dir.Sub("link").c_str()));
  // The fifo has no writer, so its EINVAL row also shows that the open did not block. An empty
  // name yields the directory path with a trailing slash.
  const OpenCase cases[] = {
      {"regular file", "file", 0, 0},
      {"link followed", "link", 0, 0},
      {"link refused", "link", kOpenNoFollow, ELOOP},
      {"fifo does not block", "fifo", 0, EINVAL},
      {"directory", "", 0, EISDIR},
      {"missing", "none", 0, ENOENT},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFd fd;
    int err = 0;
    const int rc = OpenRegularFile(dir.Sub(c.name), c.flags, &fd, &err);
    EXPECT_EQ(c.want_errno == 0 ? 0 : -1, rc);
    EXPECT_EQ(c.want_errno, rc == 0 ? 0 : err);
    EXPECT_EQ(rc == 0, fd.valid());
  }
  ScopedFd fd;
  int err = 0;
  // A zero byte would make the system call open "file" itself; it is refused with EILSEQ instead.
  EXPECT_EQ(-1, OpenRegularFile(dir.Sub("file") + std::string(1, '\0') + "x", 0, &fd, &err));
  EXPECT_EQ(EILSEQ, err);
}

// A writer must not block on a pipe or empty something it then refuses.
TEST(OpenRegularFileTest, WritesOnlyARegularFile) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("kept"), "abc"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("emptied"), "abc"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("appended"), "abc"));
  ASSERT_EQ(0, mkfifo(dir.Sub("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(dir.Sub("read fifo").c_str(), 0600));
  // With this reader, a non-blocking write open succeeds and fstat refuses the fifo; the fifo
  // without a reader fails at open with ENXIO, which is reported as EINVAL.
  ScopedFd reader(open(dir.Sub("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  struct Case {
    const char* label;
    const char* name;
    int flags;
    int want_errno;
    const char* want_content;  // after writing "xy"; nullptr: not a file
  } cases[] = {
      {"new file", "new", kOpenWrite, 0, "xy"},
      {"kept without truncation", "kept", kOpenWrite, 0, "xyc"},
      {"truncated", "emptied", kOpenWrite | kOpenTruncate, 0, "xy"},
      {"appended", "appended", kOpenWrite | kOpenAppend, 0, "abcxy"},
      {"fifo without reader", "fifo", kOpenWrite | kOpenTruncate, EINVAL, nullptr},
      {"fifo with reader", "read fifo", kOpenWrite | kOpenTruncate, EINVAL, nullptr},
      {"directory", "", kOpenWrite | kOpenTruncate, EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFd fd;
    int err = 0;
    const int rc = OpenRegularFile(dir.Sub(c.name), c.flags, &fd, &err);
    EXPECT_EQ(c.want_errno, rc == 0 ? 0 : err);
    if (rc == 0) {
      // "xy" written at offset 0 of "abc" leaves "xyc" without truncation; kOpenAppend puts it
      // after the old text instead.
      EXPECT_EQ(2, write(fd.get(), "xy", 2));
      EXPECT_EQ(0, fd.Close());
      EXPECT_EQ(c.want_content, ReadTextFile(dir.Sub(c.name)));
    }
  }
}

TEST(ReadRegularFileTest, ReadsWholeOrRefusesOversize) {
  TestDir dir;
  const std::string big(200000, 'x');
  ASSERT_TRUE(WriteTextFile(dir.Sub("big"), big));
  std::string out = "unchanged";
  int err = 0;
  // 200000 bytes take four reads of up to 65536; the last overflows a limit one byte short, so
  // EFBIG comes back and `out` keeps its sentinel.
  EXPECT_EQ(-1, ReadRegularFile(dir.Sub("big"), 0, big.size() - 1, &out, &err));
  EXPECT_EQ(EFBIG, err);
  EXPECT_EQ("unchanged", out);
  ASSERT_EQ(0, ReadRegularFile(dir.Sub("big"), 0, big.size(), &out, &err));
  EXPECT_EQ(big, out);
}

// Replaces the content whole; a link at the path is refused and its target
// left as it was.
TEST(WriteRegularFileSyncedTest, ReplacesTheContentButNotThroughALink) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("f"), "a longer old content"));
  ASSERT_EQ(0, WriteRegularFileSynced(dir.Sub("f"), kOpenNoFollow, "new"));
  EXPECT_EQ("new", ReadTextFile(dir.Sub("f")));
  ASSERT_EQ(0, symlink(dir.Sub("f").c_str(), dir.Sub("link").c_str()));
  int err = 0;
  // The link is refused at open, before truncation, so the target still holds "new" from the call
  // above.
  EXPECT_EQ(-1, WriteRegularFileSynced(dir.Sub("link"), kOpenNoFollow, "x", &err));
  EXPECT_EQ(ELOOP, err);
  EXPECT_EQ("new", ReadTextFile(dir.Sub("f")));
}

}  // namespace
