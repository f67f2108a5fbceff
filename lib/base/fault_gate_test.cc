// The fault gate fails exactly the calls its rules name, each rule counting
// its own kind, a conditional rule only while its file exists; and the
// file helpers and write streams really pass it, so a full disk under a
// stream shows at its write or its close, as a real one would.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/fault_gate.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/test_util.h"

namespace {

FaultRule Rule(int call, int first, int last, int err, const std::string& path = "") {
  FaultRule r;
  r.call = call;
  r.first = first;
  r.last = last;
  r.err = err;
  r.while_path = path;
  return r;
}

class FaultGateTest : public ::testing::Test {
 protected:
  void TearDown() override { FaultGateSet({}); }
};

// Which of a sequence of calls fail: "." passed, otherwise the errno's
// first letter of the table below.
std::string Outcomes(const std::vector<int>& calls) {
  std::string out;
  for (int call : calls) {
    errno = 0;
    if (!FaultGateFires(call)) {
      EXPECT_EQ(errno, 0) << "a call let through must not touch errno";
      out += '.';
    } else {
      out += errno == ENOSPC ? 'S' : errno == EIO ? 'I' : '?';
    }
  }
  return out;
}

TEST_F(FaultGateTest, RulesFailTheirWindowOfTheirKind) {
  const int W = kFaultWrite;
  const int R = kFaultRename;
  struct Row {
    const char* label;
    std::vector<FaultRule> rules;
    std::vector<int> calls;
    const char* want;
  };
  const Row rows[] = {
      {"nothing armed", {}, {W, W, R}, "..."},
      {"the third write once", {Rule(W, 3, 3, EIO)}, {W, R, W, R, W, W, W}, "....I.."},
      {"from the second on", {Rule(W, 2, kFaultForever, ENOSPC)}, {W, W, R, W, W}, ".S.SS"},
      {"second to third", {Rule(R, 2, 3, EIO)}, {R, R, W, R, R}, ".I.I."},
      {"any kind counts every call", {Rule(kFaultAny, 2, 2, EIO)}, {R, W, W}, ".I."},
      {"two rules count apart",
       {Rule(R, 2, 2, ENOSPC), Rule(W, 1, 2, EIO)},
       {W, R, R, W, W},
       "I.SI."},
      // Where two rules take one call, the first wins and both count it.
      {"overlap", {Rule(W, 1, 1, ENOSPC), Rule(W, 1, 2, EIO)}, {W, W, W}, "SI."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FaultGateSet(row.rules);
    EXPECT_EQ(Outcomes(row.calls), row.want);
    int failed = 0;
    for (char c : std::string(row.want)) {
      failed += c != '.';
    }
    EXPECT_EQ(FaultGateHits(), failed);
  }
}

TEST_F(FaultGateTest, ConditionalRuleActsOnlyWhileItsFileExists) {
  TestDir dir;
  const std::string flag = dir.Sub("full");
  // The first two counted writes pass, every later counted one fails.
  FaultGateSet({Rule(kFaultWrite, 3, kFaultForever, ENOSPC, flag)});
  EXPECT_EQ(Outcomes({kFaultWrite, kFaultWrite, kFaultWrite}), "...");
  ASSERT_TRUE(WriteTextFile(flag, ""));
  EXPECT_EQ(Outcomes({kFaultWrite, kFaultWrite, kFaultWrite, kFaultWrite}), "..SS");
  ASSERT_EQ(unlink(flag.c_str()), 0);
  EXPECT_EQ(Outcomes({kFaultWrite, kFaultWrite}), "..");
  ASSERT_TRUE(WriteTextFile(flag, ""));
  EXPECT_EQ(Outcomes({kFaultWrite}), "S");
}

TEST_F(FaultGateTest, FileHelpersAndStreamsPassTheGate) {
  TestDir dir;
  const std::string path = dir.Sub("f");
  ASSERT_TRUE(WriteTextFile(path, "old"));
  int err = 0;

  FaultGateSet({Rule(kFaultOpen, 1, 1, EACCES)});
  ScopedFd fd;
  EXPECT_EQ(OpenRegularFile(path, 0, &fd, &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(OpenRegularFile(path, 0, &fd, &err), 0);
  fd.reset();

  FaultGateSet({Rule(kFaultWrite, 1, 1, EIO)});
  EXPECT_EQ(WriteRegularFileSynced(path, 0, "new", &err), -1);
  EXPECT_EQ(err, EIO);
  FaultGateSet({Rule(kFaultFsync, 1, 1, ENOSPC)});
  EXPECT_EQ(WriteRegularFileSynced(path, 0, "new", &err), -1);
  EXPECT_EQ(err, ENOSPC);
  FaultGateSet({});
  EXPECT_EQ(WriteRegularFileSynced(path, 0, "new", &err), 0);
  EXPECT_EQ(ReadTextFile(path), "new");

  // A writing stream: the full disk shows when the buffer meets it.
  FaultGateSet({Rule(kFaultWrite, 1, kFaultForever, ENOSPC)});
  ASSERT_EQ(OpenRegularFile(path, kOpenWrite | kOpenTruncate, &fd, &err), 0);
  ScopedFile out = FdStream(&fd, "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fileno(out.get()), -1);
  const std::string block(200000, 'x');
  EXPECT_LT(fwrite(block.data(), 1, block.size(), out.get()), block.size());
  EXPECT_EQ(errno, ENOSPC);
  out.reset();
  // A small write is buffered: the close is where it fails.
  ASSERT_EQ(OpenRegularFile(path, kOpenWrite | kOpenTruncate, &fd, &err), 0);
  out = FdStream(&fd, "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fwrite("abc", 1, 3, out.get()), 3u);
  errno = 0;
  EXPECT_NE(fclose(out.release()), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ReadTextFile(path), "");

  // Unarmed, the same stream writes, seeks and reads back.
  FaultGateSet({});
  ASSERT_EQ(OpenRegularFile(path, kOpenWrite | kOpenTruncate, &fd, &err), 0);
  out = FdStream(&fd, "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fwrite(block.data(), 1, block.size(), out.get()), block.size());
  EXPECT_EQ(fseeko(out.get(), 1, SEEK_SET), 0);
  EXPECT_EQ(fputc('y', out.get()), 'y');
  EXPECT_EQ(fclose(out.release()), 0);
  EXPECT_EQ(ReadTextFile(path), "x" + std::string("y") + block.substr(2));

  // A reading stream is an ordinary one.
  ASSERT_EQ(OpenRegularFile(path, 0, &fd, &err), 0);
  const int number = fd.get();
  ScopedFile in = FdStream(&fd, "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(fileno(in.get()), number);
}

// A stream's failed write touches nothing past the caller's data: the data
// ends where an unreadable page begins, and every size is a multiple of
// the stream's buffer, which stdio hands straight to the descriptor.
TEST_F(FaultGateTest, AFailedStreamWriteReadsNoFurtherThanItsData) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = 4 * BUFSIZ;
  const size_t mapped = (size + page - 1) / page * page;
  void* map =
      mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  ASSERT_EQ(mprotect(base + mapped, page, PROT_NONE), 0);
  TestDir dir;
  const std::string path = dir.Sub("f");
  for (const size_t n : {static_cast<size_t>(BUFSIZ), 2 * static_cast<size_t>(BUFSIZ), size}) {
    for (const int err : {ENOSPC, EIO}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, errno " + std::to_string(err));
      char* data = base + mapped - n;
      memset(data, 'd', n);
      ScopedFd fd;
      ASSERT_EQ(OpenRegularFile(path, kOpenWrite | kOpenTruncate, &fd, nullptr), 0);
      ScopedFile out = FdStream(&fd, "wb");
      ASSERT_NE(out, nullptr);
      FaultGateSet({Rule(kFaultWrite, 1, kFaultForever, err)});
      EXPECT_LT(fwrite(data, 1, n, out.get()), n);
      EXPECT_EQ(StreamWriteErrno(), err);
      out.reset();
      FaultGateSet({});
      EXPECT_EQ(ReadTextFile(path), "");
    }
  }
  munmap(map, mapped + page);
}

}  // namespace
