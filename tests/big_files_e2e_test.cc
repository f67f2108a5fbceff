// Large files between two daemons through the reference server: they
// arrive byte for byte, a reader never sees a half-written one, and an
// edit of a few KiB costs a few KiB on the wire both ways (as the server
// counts its bytes per request).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/two_daemons.h"

namespace {

const char kDaemonLevels[] = "client_debug = 6\nworker_debug = 6\n";
const char kServerLevels[] = "server_debug = 6\n";
constexpr size_t kBlock = 1 << 16;

// Block `index` of the noise of `seed`: each block can be made on its own,
// so a file's head and tail are known without making all of it.
std::string NoiseBlock(uint32_t seed, size_t index) {
  std::string out(kBlock, '\0');
  uint64_t x = (uint64_t{seed} << 32) ^ (index * 0x9E3779B97F4A7C15ull) ^ 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < kBlock; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&out[i], &x, 8);
  }
  return out;
}

// The first `size` bytes of the noise of `seed`, at `at`..`at + len`.
std::string Noise(uint32_t seed, size_t at, size_t len) {
  std::string out;
  for (size_t b = at / kBlock; out.size() < len + at % kBlock; ++b) {
    out += NoiseBlock(seed, b);
  }
  return out.substr(at % kBlock, len);
}

bool WriteNoise(const std::string& path, uint32_t seed, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0;
  for (size_t at = 0; ok && at < size; at += kBlock) {
    const std::string block = NoiseBlock(seed, at / kBlock);
    const size_t n = std::min(kBlock, size - at);
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
  }
  return fd >= 0 && close(fd) == 0 && ok;
}

// Whether the files at `a` and `b` hold the same bytes.
bool SameFile(const std::string& a, const std::string& b) {
  const int fa = open(a.c_str(), O_RDONLY);
  const int fb = open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const ssize_t na = read(fa, ba.data(), ba.size());
    const ssize_t nb = read(fb, bb.data(), bb.size());
    same = na == nb && na >= 0 && memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
    if (na <= 0) {
      break;
    }
  }
  if (fa >= 0) {
    close(fa);
  }
  if (fb >= 0) {
    close(fb);
  }
  return same;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The bytes the server counted for `path` in its log after `from`: what it
// received with uploads and what it sent with downloads.
struct WireBytes {
  unsigned long long uploaded = 0;
  unsigned long long downloaded = 0;
  int uploads = 0;
  int downloads = 0;
};
WireBytes Counted(const std::string& log, size_t from, const std::string& path) {
  static const std::regex kLine(
      R"(SCMD_EVT_(RECV|RECV_2|SEND) '([^']*)': received (\d+) bytes, sent (\d+) bytes)");
  WireBytes out;
  const std::string part = log.substr(std::min(from, log.size()));
  for (std::sregex_iterator it(part.begin(), part.end(), kLine), end; it != end; ++it) {
    if ((*it)[2] != path) {
      continue;
    }
    if ((*it)[1] == "SEND") {
      out.downloaded += std::stoull((*it)[4]);
      ++out.downloads;
    } else {
      out.uploaded += std::stoull((*it)[3]);
      ++out.uploads;
    }
  }
  return out;
}

class BigFilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    t0_ = NowMs();
    ASSERT_TRUE(sides_.StartServer({}, kServerLevels, kDaemonLevels)) << sides_.ServerLog();
    ASSERT_TRUE(sides_.StartBoth()) << sides_.alice.Log() << sides_.bob.Log();
  }
  void TearDown() override {
    EXPECT_TRUE(sides_.alice.Stop());
    EXPECT_TRUE(sides_.bob.Stop());
    printf("[ TIMING   ] whole test %ld ms\n", NowMs() - t0_);
  }
  std::string Server(const std::string& rel) { return sides_.dir().Sub("root/files") + rel; }
  // Until bob's and the server's copy of `rel` are alice's, byte for byte.
  bool Arrived(const std::string& rel, int ms) {
    const off_t size = SizeOf(sides_.alice.Full(rel));
    return WaitFor(
        [&] {
          return SizeOf(sides_.bob.Full(rel)) == size && SizeOf(Server(rel)) == size &&
                 SameFile(sides_.alice.Full(rel), sides_.bob.Full(rel)) &&
                 SameFile(sides_.alice.Full(rel), Server(rel));
        },
        ms);
  }

  TwoDaemons sides_;
  long t0_ = 0;
};

// A large file goes from alice to bob exact; then a new version, all of it
// different, replaces it while a reader polls bob's copy: the reader sees
// the old content or the new, never a missing, short or mixed file.
TEST_F(BigFilesE2ETest, ALargeFileArrivesExactAndIsReplacedInOneStep) {
  const size_t v1_size = size_t{200} << 20;
  const size_t v2_size = v1_size + (size_t{1} << 20);
  const std::string rel = "/large.bin";
  long t = NowMs();
  ASSERT_TRUE(WriteNoise(sides_.alice.Full(rel), 1, v1_size));
  ASSERT_TRUE(Arrived(rel, 300000)) << sides_.alice.RunLog() << sides_.bob.RunLog();
  printf("[ MEASURED ] %zu MiB from alice to bob in %ld ms\n", v1_size >> 20, NowMs() - t);

  // What a reader can tell the versions by: size, first and last 4 KiB.
  struct Version {
    size_t size;
    std::string head, tail;
  };
  const Version versions[] = {
      {v1_size, Noise(1, 0, 4096), Noise(1, v1_size - 4096, 4096)},
      {v2_size, Noise(2, 0, 4096), Noise(2, v2_size - 4096, 4096)},
  };
  const std::string target = sides_.bob.Full(rel);
  std::atomic<bool> stop{false};
  std::atomic<int> seen[3] = {{0}, {0}, {0}};  // old, new, anything else
  std::string other;
  std::thread reader([&] {
    // Bounded by the test's wait below, and by ten minutes in any case.
    const long until = NowMs() + 600000;
    while (!stop && NowMs() < until) {
      const int fd = open(target.c_str(), O_RDONLY);
      struct stat st;
      std::string head(4096, '\0'), tail(4096, '\0');
      const bool read_ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= 4096 &&
                           pread(fd, &head[0], 4096, 0) == 4096 &&
                           pread(fd, &tail[0], 4096, st.st_size - 4096) == 4096;
      if (fd >= 0) {
        close(fd);
      }
      int kind = 2;
      for (int v = 0; v < 2 && read_ok; ++v) {
        if (static_cast<size_t>(st.st_size) == versions[v].size && head == versions[v].head &&
            tail == versions[v].tail) {
          kind = v;
        }
      }
      if (kind == 2 && other.empty()) {
        other = fd < 0 ? "no file" : "size " + std::to_string(read_ok ? st.st_size : -1);
      }
      ++seen[kind];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  t = NowMs();
  ASSERT_TRUE(WriteNoise(sides_.alice.Full(rel), 2, v2_size));
  const bool arrived = Arrived(rel, 300000);
  stop = true;
  reader.join();
  printf("[ MEASURED ] the new version in %ld ms; the reader saw old %d, new %d, other %d times\n",
         NowMs() - t, seen[0].load(), seen[1].load(), seen[2].load());
  ASSERT_TRUE(arrived) << sides_.alice.RunLog() << sides_.bob.RunLog();
  EXPECT_EQ(seen[2], 0) << other;
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

// 4 KiB changed in the middle of 64 MiB: alice sends the server less than
// 1 MiB, and the server sends bob less than 1 MiB, by the server's own
// count of the bytes of each request. The first, whole transfer shows that
// the count sees all that passes.
TEST_F(BigFilesE2ETest, AnEditInTheMiddleTravelsAsASmallDeltaBothWays) {
  const size_t size = size_t{64} << 20;
  const std::string rel = "/middle.bin";
  ASSERT_TRUE(WriteNoise(sides_.alice.Full(rel), 3, size));
  ASSERT_TRUE(Arrived(rel, 300000)) << sides_.alice.RunLog() << sides_.bob.RunLog();
  const WireBytes whole = Counted(sides_.ServerLog(), 0, rel);
  EXPECT_GE(whole.uploaded, size);
  EXPECT_GE(whole.downloaded, size);

  const size_t from = sides_.ServerLog().size();
  const int fd = open(sides_.alice.Full(rel).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string patch = Noise(4, 0, 4096);
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), size / 2), 4096);
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(Arrived(rel, 300000)) << sides_.alice.RunLog() << sides_.bob.RunLog();
  // bob's download is logged once it has ended; the data have arrived
  // before.
  WireBytes edit;
  EXPECT_TRUE(WaitFor(
      [&] {
        edit = Counted(sides_.ServerLog(), from, rel);
        return edit.uploads >= 1 && edit.downloads >= 1;
      },
      10000))
      << sides_.ServerLog().substr(from);
  printf(
      "[ MEASURED ] whole: %llu bytes up, %llu down; the 4 KiB edit: %llu bytes up in %d "
      "request(s), %llu down in %d\n",
      whole.uploaded, whole.downloaded, edit.uploaded, edit.uploads, edit.downloaded,
      edit.downloads);
  EXPECT_LT(edit.uploaded, 1u << 20);
  EXPECT_LT(edit.downloaded, 1u << 20);
}

}  // namespace
