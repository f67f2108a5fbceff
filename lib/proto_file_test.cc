#include "lib/proto_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "lib/base/errors.h"
#include "lib/base/fault_gate.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/test_util.h"
#include "lib/channel.h"
#include "lib/platform/fs_space.h"
#include "lib/test_peer.h"

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  }
  return s;
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

// The transfer of `data` as the wire carries it, block by block.
std::string Transfer(uint8_t is_delta, const std::string& data) {
  std::string out = HexBytes(is_delta ? "19 01" : "19 00");
  out += HexBytes("15");
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((static_cast<uint64_t>(data.size()) >> shift) & 0xFF));
  }
  return out;
}

TEST(ProtoFileTest, FilesCrossTheWireInBlocksOf8192) {
  TestDir dir;
  struct Case {
    const char* label;
    uint8_t is_delta;
    size_t size;
    std::string blocks_hex;  // the block framing; data bytes are spliced in below
  };
  const Case cases[] = {
      {"empty file: type and length only", 0, 0, ""},
      {"exactly one full block", 1, 8192, "18 00 00 00 00 16 20 00 [0,8192)"},
      {"one byte into a second block", 0, 8193,
       "18 00 00 00 00 16 20 00 [0,8192) 18 00 00 00 01 16 00 01 [8192,8193)"},
  };
  for (const Case& c : cases) {
    const std::string data = Pattern(c.size);
    std::string want = Transfer(c.is_delta, data);
    // Splice: hex framing and data ranges in the written order.
    std::string hex = c.blocks_hex;
    while (!hex.empty()) {
      const size_t lb = hex.find('[');
      want += HexBytes(hex.substr(0, lb));
      if (lb == std::string::npos) {
        break;
      }
      const size_t comma = hex.find(',', lb);
      const size_t rb = hex.find(')', comma);
      const size_t from = std::stoul(hex.substr(lb + 1, comma - lb - 1));
      const size_t to = std::stoul(hex.substr(comma + 1, rb - comma - 1));
      want += data.substr(from, to - from);
      hex.erase(0, rb + 1);
    }

    const std::string src = dir.Sub("src");
    ASSERT_TRUE(WriteTextFile(src, data));
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(ProtoWriteFile(w.ch, c.is_delta, Wide(src)), 0) << c.label;
    const std::string sent = w.Sent();
    EXPECT_EQ(sent.size(), want.size()) << c.label;
    EXPECT_TRUE(sent == want) << c.label;
    // Content held in memory goes out in the same frames.
    LoopbackWire held;
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(ProtoWriteBytes(held.ch, c.is_delta, data), 0) << c.label;
    EXPECT_TRUE(held.Sent() == want) << c.label;

    LoopbackWire r(want);
    ASSERT_TRUE(r.ok());
    const std::string dst = dir.Sub("dst");
    uint8_t is_delta = 9;
    EXPECT_EQ(ProtoReadFile(r.ch, is_delta, Wide(dst)), 0) << c.label;
    EXPECT_EQ(is_delta, c.is_delta) << c.label;
    EXPECT_TRUE(ReadTextFile(dst) == data) << c.label;
  }
}

TEST(ProtoFileTest, MissingSourceIsALocalFailure) {
  TestDir dir;
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(ProtoWriteFile(w.ch, 0, Wide(dir.Sub("absent"))), ERR_SYS);
}

// A zero character would cut the path short and name another file; a named
// pipe would hold the transfer until some other process opened its other
// end. Both are refused before anything is sent or written.
TEST(ProtoFileTest, PathsThatNameNoRegularFileAreRefused) {
  TestDir dir;
  const std::string data = "0123456789";
  ASSERT_TRUE(WriteTextFile(dir.Sub("src"), data));
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  const std::wstring cut_src = Wide(dir.Sub("src")) + L'\0' + L"x";
  const std::wstring cut_dst = Wide(dir.Sub("dst")) + L'\0' + L"x";
  struct Case {
    const char* label;
    bool send;
    std::wstring path;
  } cases[] = {
      {"send, zero character", true, cut_src},
      {"receive, zero character", false, cut_dst},
      {"send, named pipe", true, Wide(dir.Sub("fifo"))},
      {"receive, named pipe", false, Wide(dir.Sub("fifo"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackWire w(Transfer(0, data) + HexBytes("18 00 00 00 00 16 00 0A") + data);
    ASSERT_TRUE(w.ok());
    auto transfer = std::async(std::launch::async, [&] {
      uint8_t is_delta = 0;
      return c.send ? ProtoWriteFile(w.ch, 0, c.path) : ProtoReadFile(w.ch, is_delta, c.path);
    });
    const bool prompt = transfer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ScopedFd other_end;
    if (!prompt) {
      // Lets a transfer blocked in the open of the pipe go, and keeps the
      // pipe open until it is done so that it cannot die of a broken pipe.
      other_end.reset(open(dir.Sub("fifo").c_str(), (c.send ? O_WRONLY : O_RDONLY) | O_NONBLOCK));
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(transfer.get(), ERR_SYS);
    EXPECT_EQ(w.Sent(), "");
    struct stat st;
    EXPECT_NE(lstat(dir.Sub("dst").c_str(), &st), 0);
  }
}

// A stream whose size, content and failures the test chooses.
struct FakeStream {
  off_t reported = 0;                        // what a seek to the end says
  size_t available = 0;                      // bytes a read delivers before the end
  size_t fail_at = static_cast<size_t>(-1);  // reads fail from this offset on
  off_t pos = 0;
};

ssize_t FakeRead(void* cookie, char* buf, size_t size) {
  FakeStream* s = static_cast<FakeStream*>(cookie);
  const size_t at = static_cast<size_t>(s->pos);
  if (at >= s->fail_at) {
    errno = EIO;
    return -1;
  }
  size_t n = at < s->available ? s->available - at : 0;
  n = n < size ? n : size;
  n = at + n > s->fail_at ? s->fail_at - at : n;
  for (size_t i = 0; i < n; ++i) {
    buf[i] = static_cast<char>((at + i) & 0xFF);
  }
  s->pos += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

int FakeSeek(void* cookie, off64_t* offset, int whence) {
  FakeStream* s = static_cast<FakeStream*>(cookie);
  if (whence == SEEK_SET) {
    s->pos = *offset;
  } else if (whence == SEEK_END) {
    s->pos = s->reported + *offset;
  } else {
    s->pos += *offset;
  }
  *offset = s->pos;
  return 0;
}

TEST(ProtoFileTest, SenderReportsStreamsThatDoNotDeliverWhatWasAnnounced) {
  struct Case {
    const char* label;
    FakeStream stream;
    int want;
    size_t data_bytes_on_wire;
  };
  const Case cases[] = {
      {"read error in the second block", {20000, 20000, 9000, 0}, ERR_SYS, 8192},
      {"stream shorter than its size", {20000, 10000, static_cast<size_t>(-1), 0}, ERR_SYS, 8192},
      {"stream longer than its size: only the size goes",
       {100, 300, static_cast<size_t>(-1), 0},
       0,
       100},
  };
  for (const Case& c : cases) {
    FakeStream s = c.stream;
    cookie_io_functions_t io = {FakeRead, nullptr, FakeSeek, nullptr};
    FILE* fp = fopencookie(&s, "rb", io);
    ASSERT_NE(fp, nullptr);
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(ProtoWriteFile(w.ch, 0, fp), c.want) << c.label;
    fclose(fp);
    // Type (2) and length (9) sections, then 8 bytes of framing per block.
    const size_t blocks = (c.data_bytes_on_wire + 8191) / 8192;
    EXPECT_EQ(w.Sent().size(), 11 + blocks * 8 + c.data_bytes_on_wire) << c.label;
  }
}

TEST(ProtoFileTest, ReceiverDoesNotTrustThePeer) {
  TestDir dir;
  const std::string header10 = HexBytes("19 00 15 00 00 00 00 00 00 00 0A");
  struct Case {
    const char* label;
    std::string wire;
  };
  const Case cases[] = {
      {"block past the announced total",
       header10 + HexBytes("18 00 00 00 00 16 00 0B") + std::string(11, 'x')},
      {"empty block", header10 + HexBytes("18 00 00 00 00 16 00 00")},
      {"first block numbered 1",
       header10 + HexBytes("18 00 00 00 01 16 00 0A") + std::string(10, 'x')},
      {"block number repeated", header10 + HexBytes("18 00 00 00 00 16 00 05") +
                                    std::string(5, 'x') + HexBytes("18 00 00 00 00 16 00 05") +
                                    std::string(5, 'x')},
  };
  for (const Case& c : cases) {
    LoopbackWire r(c.wire);
    ASSERT_TRUE(r.ok());
    r.ch.SetTimeout(1);
    uint8_t is_delta = 0;
    const std::string dst = dir.Sub("dst");
    EXPECT_EQ(ProtoReadFile(r.ch, is_delta, Wide(dst)), ERR_PROTO) << c.label;
    EXPECT_LE(ReadTextFile(dst).size(), 10u) << c.label;
  }
}

// Before a byte is written, the announced total is judged: against what
// the content can need (a whole file is its size, a delta at most its
// framing more), and against the room where it goes (a delta together with
// the content made from it). A refusal leaves the file empty.
TEST(ProtoFileTest, ReceiverJudgesTheAnnouncedTotalBeforeWriting) {
  TestDir dir;
  const uint64_t kTiB = uint64_t{1} << 40;
  const uint64_t kDeltaRoom = 10 + 10 / 4 + (1 << 20);
  struct Case {
    const char* label;
    uint64_t free_cap;  // what the file system is said to have left
    uint8_t is_delta;
    uint64_t total;         // announced on the wire
    uint64_t content_size;  // announced for the content; UINT64_MAX: none
    int want;
  };
  const Case cases[] = {
      {"whole content longer than announced", UINT64_MAX, 0, 11, 10, ERR_PROTO},
      {"delta beyond its framing", UINT64_MAX, 1, kDeltaRoom + 1, 10, ERR_PROTO},
      {"delta at its framing's edge, no room", 100, 1, kDeltaRoom, 10, ERR_DISKFULL},
      {"a tebibyte on this disk", UINT64_MAX, 0, kTiB, kTiB, ERR_DISKFULL},
      {"one byte more than is free", 100, 0, 101, 101, ERR_DISKFULL},
      {"no size announced, one byte more than is free", 100, 0, 101, UINT64_MAX, ERR_DISKFULL},
      {"a delta that fits, with content that does not", 100, 1, 60, 50, ERR_DISKFULL},
      {"exactly what is free", 100, 0, 100, 100, 0},
      {"a delta and its content, exactly what is free", 100, 1, 50, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FSSetFreeSpaceCap(c.free_cap);
    // The framing of `total` bytes; the data follows only for a transfer
    // that fits, since a refused one is never read further.
    std::string wire = HexBytes(c.is_delta ? "19 01 15" : "19 00 15");
    for (int shift = 56; shift >= 0; shift -= 8) {
      wire.push_back(static_cast<char>((c.total >> shift) & 0xFF));
    }
    const std::string data = c.want == 0 ? Pattern(static_cast<size_t>(c.total)) : "";
    if (!data.empty()) {
      wire += HexBytes("18 00 00 00 00 16") + std::string(1, static_cast<char>(data.size() >> 8)) +
              std::string(1, static_cast<char>(data.size() & 0xFF)) + data;
    }
    LoopbackWire r(wire);
    ASSERT_TRUE(r.ok());
    const std::string dst = dir.Sub("dst");
    uint8_t is_delta = 9;
    const int rc = c.content_size == UINT64_MAX
                       ? ProtoReadFile(r.ch, is_delta, Wide(dst))
                       : ProtoReadFile(r.ch, is_delta, Wide(dst), c.content_size);
    FSSetFreeSpaceCap(UINT64_MAX);
    EXPECT_EQ(rc, c.want);
    EXPECT_TRUE(ReadTextFile(dst) == data) << ReadTextFile(dst).size() << " bytes written";
  }
}

// What the disk says when a received transfer cannot be written: a full
// one is ERR_DISKFULL, for the worker to wait for space, anything else a
// local failure.
TEST(ProtoFileTest, AFullDiskIsToldApart) {
  TestDir dir;
  const std::string data = Pattern(20000);
  const std::string wire = Transfer(0, data) + HexBytes("18 00 00 00 00 16 20 00") +
                           data.substr(0, 8192) + HexBytes("18 00 00 00 01 16 20 00") +
                           data.substr(8192, 8192) + HexBytes("18 00 00 00 02 16 0E 20") +
                           data.substr(16384);
  const struct {
    int err;
    int want;
  } rows[] = {{ENOSPC, ERR_DISKFULL}, {EDQUOT, ERR_DISKFULL}, {EIO, ERR_SYS}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    FaultRule r;
    r.call = kFaultWrite;
    r.last = kFaultForever;
    r.err = row.err;
    FaultGateSet({r});
    LoopbackWire w(wire);
    ASSERT_TRUE(w.ok());
    w.ch.SetTimeout(1);
    uint8_t is_delta = 0;
    EXPECT_EQ(ProtoReadFile(w.ch, is_delta, Wide(dir.Sub("dst"))), row.want);
    FaultGateSet({});
  }
  EXPECT_EQ(ReadTextFile(dir.Sub("dst")), data);
}

}  // namespace
