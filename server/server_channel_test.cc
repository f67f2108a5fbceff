/*
 * Checks ServerChannel against a raw client over a Unix socket pair. WaitForRequest must leave the
 * first byte for the reader and must report timeout, stop and hang-up with distinct codes, and the
 * byte counters must match what crossed the socket.
 */
#include "server/server_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// A connected pair: the server channel on one end, the client's raw
// descriptor on the other.
class WaitForRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    // The server end is handed to the channel, and TearDown closes only the client end.
    ASSERT_EQ(ch_.Open(fds[0], false, false), 0);
  }
  void TearDown() override {
    if (client_ >= 0) {
      close(client_);
    }
  }
  ServerChannel ch_;
  int client_ = -1;
};

TEST_F(WaitForRequestTest, ABytePendingIsLeftForTheReader) {
  ASSERT_EQ(write(client_, "\x25", 1), 1);
  EXPECT_EQ(ch_.WaitForRequest(5000), 0);
  uint8_t b = 0;
  ASSERT_EQ(ch_.ReadByte(&b), 0);
  EXPECT_EQ(b, 0x25);
}

TEST_F(WaitForRequestTest, HangUpAndIdleAndStopAreToldApart) {
  // Nothing is written, so with 200 ms the loop polls at 0 and 100 and times out at 200.
  EXPECT_EQ(ch_.WaitForRequest(200), ERR_TIMEOUT);
  int stop = 1;
  ch_.SetFlag(&stop);
  EXPECT_EQ(ch_.WaitForRequest(5000), ERR_INT);
  ch_.SetFlag(nullptr);
  // The peer's close makes the socket readable with a zero-byte peek, which WaitForRequest reports
  // as ERR_IO.
  close(client_);
  client_ = -1;
  EXPECT_EQ(ch_.WaitForRequest(5000), ERR_IO);
}

using ServerChannelCountTest = WaitForRequestTest;

// Every byte is counted once, however the ring buffers split the reads
// and writes.
TEST_F(ServerChannelCountTest, BytesAreCountedEachWay) {
  // Three capacities plus 17 bytes, so the reads wrap the ring buffer several times.
  const std::string in(3 * Channel::kDefaultCapacity + 17, 'i');
  ASSERT_EQ(write(client_, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string got(in.size(), '\0');
  ASSERT_EQ(ch_.Read(&got[0], got.size()), 0);
  EXPECT_EQ(ch_.BytesReceived(), in.size());

  const std::string out(2 * Channel::kDefaultCapacity + 5, 'o');
  for (size_t at = 0; at < out.size(); at += 1000) {
    ASSERT_EQ(ch_.Write(out.data() + at, std::min<size_t>(1000, out.size() - at)), 0);
  }
  ASSERT_EQ(ch_.FlushWrite(0), 0);
  EXPECT_EQ(ch_.BytesSent(), out.size());
  std::string echoed(out.size(), '\0');
  size_t have = 0;
  while (have < echoed.size()) {
    const ssize_t n = read(client_, &echoed[have], echoed.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(echoed, out);
  EXPECT_EQ(ch_.BytesReceived(), in.size());
}

}  // namespace
