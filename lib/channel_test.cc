/*
 * Tests Channel over loopback against a scripted peer (ScriptPeer) or a pair of sockets from
 * SockListen and SockAccept. RecordingChannel overrides WriteFd to capture what actually reaches
 * the transport. Timing tests either shorten the poll wait and measure wall-clock time, or give
 * the channel a FakeMonoClock so a 60-second time-out runs out in a few short polls. Pattern makes
 * payloads whose bytes depend on their position, so a lost or misplaced chunk shows up in the
 * comparison.
 */
#include "lib/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/mono_clock_test_util.h"
#include "lib/platform/socket.h"
#include "lib/test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Byte i is (7i + i/251) mod 256: byte 1 is 7 and byte 251 is 1758 mod 256 = 222.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return s;
}

// Records what reaches the transport, then hands it to the real socket.
class RecordingChannel : public Channel {
 public:
  std::string sent;
  int sends = 0;

 protected:
  // Records only after the real send and only what it accepted, so a partial send is captured at
  // its true length.
  long WriteFd(const void* buf, size_t len) override {
    const long n = Channel::WriteFd(buf, len);
    if (n > 0) {
      sent.append(static_cast<const char*>(buf), static_cast<size_t>(n));
      ++sends;
    }
    return n;
  }
};

TEST(ChannelTest, WritesQueueUntilTheRingWouldOverflowThenSendOnlyTheOverflow) {
  ScriptPeer peer({});
  ASSERT_TRUE(peer.listening());
  RecordingChannel ch;
  // A dotted address, since Open does no name resolution.
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);

  const std::string data = Pattern(8192 + 500);
  // One byte more than the default capacity of 8192 is refused outright.
  ASSERT_EQ(ch.Write(data.data(), 8193), ERR_INVAL);
  ASSERT_EQ(ch.Write(data.data(), 8000), 0);
  ASSERT_EQ(ch.Write(data.data() + 8000, 192), 0);
  EXPECT_EQ(ch.sends, 0) << "a full ring is not yet an overflow";

  // The queue holds 8192 bytes, so 500 more overflow by exactly 500, and only those go out.
  ASSERT_EQ(ch.Write(data.data() + 8192, 500), 0);
  EXPECT_EQ(ch.sent, data.substr(0, 500)) << "only the overflow, oldest bytes first";

  ASSERT_EQ(ch.FlushWrite(0), 0);
  EXPECT_EQ(ch.sent, data);
  ASSERT_EQ(ch.FlushWrite(0), 0);
  EXPECT_EQ(ch.sent, data) << "nothing pending, nothing sent";
  ch.Close();
  EXPECT_EQ(peer.Received(), data);
}

TEST(ChannelTest, ReadsLargerThanTheRingArriveWhole) {
  const std::string body = Pattern(20000);
  // 20000 bytes is more than two rings' worth. Whatever the first refill brought beyond the four
  // header bytes is served from the ring, and the rest arrives in refills of at most 8192.
  ScriptPeer peer({ScriptPeer::Send(HexBytes("25 52 18 14") + body)});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);

  uint32_t magic = 0;
  ASSERT_EQ(ch.ReadInt32(&magic), 0);
  EXPECT_EQ(magic, 0x25521814u);
  std::string got(body.size(), '\0');
  ASSERT_EQ(ch.Read(&got[0], got.size()), 0);
  EXPECT_EQ(got, body);
}

TEST(ChannelTest, IntegersTravelMostSignificantByteFirst) {
  // The peer waits for all 15 bytes (1 + 2 + 4 + 8) before answering, so nothing is received
  // before FlushWrite.
  ScriptPeer peer({ScriptPeer::Expect(15), ScriptPeer::Send(HexBytes("AB 01 02 01 02 03 04 "
                                                                     "01 02 03 04 05 06 07 08"))});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  ASSERT_EQ(ch.WriteByte(0xAB), 0);
  ASSERT_EQ(ch.WriteInt16(0x0102), 0);
  ASSERT_EQ(ch.WriteInt32(0x01020304u), 0);
  ASSERT_EQ(ch.WriteInt64(0x0102030405060708ull), 0);
  ASSERT_EQ(ch.FlushWrite(0), 0);

  uint8_t b = 0;
  uint16_t s = 0;
  uint32_t i = 0;
  uint64_t l = 0;
  ASSERT_EQ(ch.ReadByte(&b), 0);
  ASSERT_EQ(ch.ReadInt16(&s), 0);
  ASSERT_EQ(ch.ReadInt32(&i), 0);
  ASSERT_EQ(ch.ReadInt64(&l), 0);
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(s, 0x0102);
  EXPECT_EQ(i, 0x01020304u);
  EXPECT_EQ(l, 0x0102030405060708ull);
  ch.Close();
  EXPECT_EQ(ToHex(peer.Received()), "AB 01 02 01 02 03 04 01 02 03 04 05 06 07 08");
}

TEST(ChannelTest, PeerClosingMidReadIsAnIoErrorWithThePartDelivered) {
  ScriptPeer peer({ScriptPeer::Send(Pattern(100)), ScriptPeer::Close()});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  std::string buf(200, '\0');
  size_t got = 0;
  // The peer's close makes ReadFd see a zero-byte receive, which becomes ERR_IO. The 100 bytes
  // that came first are still delivered and counted in got.
  EXPECT_EQ(ch.Read(&buf[0], buf.size(), got), ERR_IO);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(buf.substr(0, 100), Pattern(100));
}

TEST(ChannelTest, SilentPeerTimesOutAfterChannelTimeout) {
  ScriptPeer peer({});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  // With 100 ms polls and a 1 s time-out the read gives up after about ten empty polls. The lower
  // bound of 900 ms leaves room for clock rounding.
  ch.SetPollWait(100);
  ch.SetTimeout(1);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  const auto start = Clock::now();
  uint8_t b = 0;
  EXPECT_EQ(ch.ReadByte(&b), ERR_TIMEOUT);
  const long ms = MsSince(start);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 30000);
}

// A reply header raises the time-out for its exchange (workers raise it
// further for long transfers); a reconnect must not inherit that. A time-out
// set while the channel is closed is the configuration itself.
TEST(ChannelTest, EachOpenStartsFromTheConfiguredTimeout) {
  ScriptPeer first({});
  ScriptPeer second({});
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  Channel ch;
  ch.SetPollWait(100);
  // Set while closed, 1 s becomes the configuration. The 60 s set while open changes only the
  // current connection, and the second Open restores 1 s.
  ch.SetTimeout(1);
  ASSERT_EQ(ch.Open("127.0.0.1", first.port(), false), 0);
  ch.SetTimeout(60);
  ASSERT_EQ(ch.Open("127.0.0.1", second.port(), false), 0);
  EXPECT_EQ(ch.GetTimeout(), 1u);
  const auto start = Clock::now();
  uint8_t b = 0;
  EXPECT_EQ(ch.ReadByte(&b), ERR_TIMEOUT);
  EXPECT_LT(MsSince(start), 10000);
  ch.Close();
  ch.SetTimeout(3);
  ASSERT_EQ(ch.Open("127.0.0.1", first.port(), false), 0);
  EXPECT_EQ(ch.GetTimeout(), 3u);

  // The same for sockets handed over already connected.
  int lfd = kSockInvalid;
  int port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 2, &lfd, &port), 0);
  Channel client1, client2;
  ASSERT_EQ(client1.Open("127.0.0.1", port, false), 0);
  ASSERT_EQ(client2.Open("127.0.0.1", port, false), 0);
  int afd1 = kSockInvalid;
  int afd2 = kSockInvalid;
  ASSERT_EQ(SockAccept(lfd, 5000, &afd1), 0);
  ASSERT_EQ(SockAccept(lfd, 5000, &afd2), 0);
  SockClose(lfd);
  Channel server;
  // The same rule for adopted sockets: 2 s is configured, the 600 s set while open is dropped by
  // Close and the reopen.
  server.SetTimeout(2);
  ASSERT_EQ(server.Open(afd1, false, true), 0);
  server.SetTimeout(600);
  server.Close();
  ASSERT_EQ(server.Open(afd2, false, true), 0);
  EXPECT_EQ(server.GetTimeout(), 2u);
}

TEST(ChannelTest, CancelEndsABlockedReadPromptly) {
  // The production poll wait (3 s) and channel time-out (60 s): a stop
  // waits out neither.
  ScriptPeer peer({});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  int cancel = 0;
  ch.SetFlag(&cancel);
  ch.SetTimeout(60);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  // The cancel comes at 300 ms. WaitReady checks it between 100 ms slices, so the read ends well
  // inside one 3000 ms poll wait, which the 2500 ms bound excludes.
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
  });
  const auto start = Clock::now();
  uint8_t b = 0;
  const int rc = ch.ReadByte(&b);
  const long ms = MsSince(start);
  stopper.join();
  EXPECT_EQ(rc, ERR_INT);
  EXPECT_LT(ms, 2500);

  // A flush is refused the same way, before anything is sent.
  ASSERT_EQ(ch.WriteByte(1), 0);
  EXPECT_EQ(ch.FlushWrite(0), ERR_INT);
}

TEST(ChannelTest, ConnectingToAClosedPortFailsPromptly) {
  int fd = kSockInvalid;
  int port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &port), 0);
  SockClose(fd);  // nothing listens there any more

  Channel ch;
  ch.SetTimeout(30);
  const auto start = Clock::now();
  // Either the connect fails at once, or it polls writable with a pending error. Open turns both
  // into ERR_IO, long before the 30 s time-out.
  EXPECT_EQ(ch.Open("127.0.0.1", port, false), ERR_IO);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_TRUE(ch.IsClosed());
}

TEST(ChannelTest, OpenRefusesWhatItCannotConnectTo) {
  struct Case {
    const char* label;
    const char* host;
    int port;
    int want;
    bool open_after;
  };
  const Case cases[] = {
      {"null host stays closed", nullptr, 80, 0, false},
      {"negative port stays closed", "127.0.0.1", -1, 0, false},
      {"names are not resolved", "localhost", 80, ERR_IO, false},
      {"port out of range", "127.0.0.1", 70000, ERR_IO, false},
  };
  for (const Case& c : cases) {
    Channel ch;
    EXPECT_EQ(ch.Open(c.host, c.port, false), c.want) << c.label;
    EXPECT_EQ(!ch.IsClosed(), c.open_after) << c.label;
    uint8_t b = 0;
    // A channel that was never opened refuses both directions with ERR_IO.
    EXPECT_EQ(ch.ReadByte(&b), ERR_IO) << c.label;
    EXPECT_EQ(ch.WriteByte(1), ERR_IO) << c.label;
  }
}

TEST(ChannelTest, AdoptedSocketServesTheOtherSide) {
  int lfd = kSockInvalid;
  int port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &lfd, &port), 0);
  Channel client;
  ASSERT_EQ(client.Open("127.0.0.1", port, false), 0);
  int afd = kSockInvalid;
  ASSERT_EQ(SockAccept(lfd, 5000, &afd), 0);
  SockClose(lfd);

  Channel server;
  ASSERT_EQ(server.Open(afd, false, true), 0);
  // Refused because the channel already holds a socket, even though it is the same descriptor.
  EXPECT_EQ(server.Open(afd, false, true), ERR_INVAL) << "already open";
  EXPECT_EQ(Channel().Open(-1, false, true), ERR_INVAL);

  ASSERT_EQ(client.WriteInt32(0x25521814u), 0);
  ASSERT_EQ(client.FlushWrite(0), 0);
  uint32_t v = 0;
  ASSERT_EQ(server.ReadInt32(&v), 0);
  EXPECT_EQ(v, 0x25521814u);
  // Only queued; the server's Close must flush it for the client to read it.
  ASSERT_EQ(server.WriteInt16(0xBEEF), 0);
  server.Close();
  uint16_t s = 0;
  ASSERT_EQ(client.ReadInt16(&s), 0) << "Close flushes what is queued";
  EXPECT_EQ(s, 0xBEEF);
}

TEST(ChannelTest, WritingToAClosedPeerFailsWithoutSignal) {
  ScriptPeer peer({ScriptPeer::Close()});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ch.SetPollWait(100);
  ch.SetTimeout(5);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  uint8_t b = 0;
  // ReadFd reports the close as ERR_IO but does not close the channel, so the writes below still
  // reach the socket.
  ASSERT_EQ(ch.ReadByte(&b), ERR_IO) << "the peer's close is seen first";

  // The first send after the close may still be accepted by the kernel; the
  // reset that answers it makes a later one fail. With SIGPIPE raised the
  // test process would die here.
  int rc = 0;
  // Up to 50 attempts 20 ms apart, about a second, for the peer's reset to arrive and make a send
  // fail.
  for (int i = 0; i < 50 && rc == 0; ++i) {
    rc = ch.WriteByte(1);
    if (rc == 0) {
      rc = ch.FlushWrite(0);
    }
    if (rc == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(rc, ERR_IO);
}

// Time-outs are judged by the channel's clock: one that moves a second at
// every reading runs the production time-out (60 s) through in a few short
// polls, and the read gives up just as that clock passes it.
TEST(ChannelTest, SilentPeerTimesOutByTheChannelsClock) {
  ScriptPeer peer({});
  ASSERT_TRUE(peer.listening());
  // Starts at 0 and advances 1000 ms at every reading, as the comment above describes.
  FakeMonoClock clock(0, 1000);
  Channel ch;
  ch.SetClock(&clock);
  ch.SetPollWait(5);
  ASSERT_EQ(ch.GetTimeout(), 60u);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  const int64_t before = clock.Peek();
  const auto start = Clock::now();
  uint8_t b = 0;
  EXPECT_EQ(ch.ReadByte(&b), ERR_TIMEOUT);
  EXPECT_LT(MsSince(start), 20000);
  // At least 60000 ms must have passed by the fake clock. The 62000 ms ceiling allows only a
  // couple of readings beyond that, so the read stops as soon as the limit is reached.
  EXPECT_GE(clock.Peek() - before, 60000);
  EXPECT_LE(clock.Peek() - before, 62000);
}

}  // namespace
