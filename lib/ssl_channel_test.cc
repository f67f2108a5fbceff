#include "lib/ssl_channel.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/test_peer.h"
#include "lib/tls_test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// An echo of `n` bytes inside the session.
TlsTestPeer::Script Echo(size_t n) {
  return [n](SSL* ssl, int fd) { TlsPeerWrite(ssl, fd, TlsPeerRead(ssl, fd, n)); };
}

TEST(SSLChannelTest, BytesTravelBothWaysInsideTheSessionAfterTheUpgradeRequest) {
  // Larger than the rings and a TLS record, so that partial writes and
  // reads that span records both occur.
  const std::string data = RandomBytes(200000, 7);
  TlsTestPeer peer(Echo(data.size()));
  SSLChannel ch;
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  EXPECT_TRUE(ch.InTls());
  EXPECT_EQ(ch.PeerFingerprint(), TlsTestPair::Get().fingerprint);
  for (size_t at = 0; at < data.size(); at += 8192) {
    ASSERT_EQ(ch.Write(data.data() + at, std::min<size_t>(8192, data.size() - at)), 0);
  }
  ASSERT_EQ(ch.FlushWrite(0), 0);
  std::string back(data.size(), '\0');
  ASSERT_EQ(ch.Read(&back[0], back.size()), 0);
  EXPECT_TRUE(back == data);
  ch.Close();
  peer.Join();
  EXPECT_TRUE(peer.shook_hands());
}

class SSLTrustTest : public ::testing::Test {
 protected:
  // Opens to a peer presenting pair `which`, with `known` (an address
  // left as "@" stands for the peer's) in the store first; the result.
  int Connect(const TlsTrustInfo& trust, int which, const std::string& known = "") {
    TlsTestPeer peer(nullptr, true, which);
    endpoint_ = "127.0.0.1:" + std::to_string(peer.port());
    if (!known.empty()) {
      WriteTextFile(trust.known_peers, endpoint_ + " " + known + "\n");
    }
    SSLChannel ch(Channel::kDefaultCapacity, trust);
    const int rc = ch.Open("127.0.0.1", peer.port(), false);
    EXPECT_EQ(ch.IsClosed(), rc != 0);
    return rc;
  }
  TestDir dir_;
  std::string endpoint_;
};

TEST_F(SSLTrustTest, FirstCertificateIsRecordedAndAnotherOneIsRefused) {
  const std::string fp0 = TlsTestPair::Get(0).fingerprint;
  TlsTrustInfo trust;
  trust.known_peers = dir_.Sub("known");
  ASSERT_EQ(Connect(trust, 0), 0);
  EXPECT_EQ(ReadTextFile(trust.known_peers), endpoint_ + " " + fp0 + "\n");
  // The peer as recorded: trusted, the store unchanged.
  ASSERT_EQ(Connect(trust, 0, fp0), 0);
  EXPECT_EQ(ReadTextFile(trust.known_peers), endpoint_ + " " + fp0 + "\n");
  // Another certificate where this one is known: refused, and the store
  // keeps the known one.
  EXPECT_EQ(Connect(trust, 1, fp0), ERR_AUTH);
  EXPECT_EQ(ReadTextFile(trust.known_peers), endpoint_ + " " + fp0 + "\n");
}

TEST_F(SSLTrustTest, PinAndCaFileDecideWithoutTheStore) {
  const std::string fp0 = TlsTestPair::Get(0).fingerprint;
  std::string lower_bare;
  for (char c : fp0) {
    if (c != ':') {
      lower_bare.push_back(static_cast<char>(tolower(c)));
    }
  }
  struct Case {
    const char* label;
    std::string ca_file;
    std::string pin;
    int peer;
    int want;
  } cases[] = {
      {"pinned, as openssl prints it", "", fp0, 0, 0},
      {"pinned, lower case without colons", "", lower_bare, 0, 0},
      {"pinned to another certificate", "", TlsTestPair::Get(1).fingerprint, 0, ERR_AUTH},
      {"a pin that is no fingerprint", "", "abc", 0, ERR_AUTH},
      {"the CA file holds the certificate", TlsTestPair::Get(0).cert, "", 0, 0},
      {"the CA file holds another one", TlsTestPair::Get(1).cert, "", 0, ERR_AUTH},
  };
  for (const Case& c : cases) {
    TlsTrustInfo trust;
    trust.ca_file = c.ca_file;
    trust.fingerprint = c.pin;
    trust.known_peers = dir_.Sub("known");
    EXPECT_EQ(Connect(trust, c.peer), c.want) << c.label;
  }
  EXPECT_EQ(ReadTextFile(dir_.Sub("known")), "") << "nothing recorded with a pin or a CA";
}

TEST(SSLChannelTest, AHandshakeThatNeverEndsFailsWithinTheTimeOutOrAtOnceOnCancel) {
  // A server that takes the connection and the client's hello, and says
  // nothing.
  {
    ScriptPeer silent({ScriptPeer::Expect(9), ScriptPeer::Sleep(2500)});
    SSLChannel ch;
    ch.SetTimeout(2);
    ch.SetPollWait(200);
    const auto start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", silent.port(), false), ERR_IO);
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_TRUE(ch.IsClosed());
  }
  {
    ScriptPeer silent({ScriptPeer::Expect(9), ScriptPeer::Sleep(1000)});
    SSLChannel ch;
    int cancel = 0;
    ch.SetFlag(&cancel);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
    });
    const auto start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", silent.port(), false), ERR_INT);
    EXPECT_LT(MsSince(start), 1500) << "the 60 s time-out was waited out";
    stopper.join();
  }
}

TEST(SSLChannelTest, BytesThatCompleteNoRecordDoNotKeepAReadAlive) {
  // After the handshake the peer starts a 16 KiB record and sends its body
  // one byte every 100 ms: bytes keep coming, data never does.
  TlsTestPeer peer([](SSL*, int fd) {
    const char head[] = {0x17, 0x03, 0x03, 0x40, 0x00};
    SockSend(fd, head, sizeof(head));
    for (int i = 0; i < 80; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (SockSend(fd, "x", 1) < 0) {
        return;
      }
    }
  });
  SSLChannel ch;
  ch.SetTimeout(2);
  ch.SetPollWait(200);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  char c;
  const auto start = Clock::now();
  EXPECT_EQ(ch.Read(&c, 1), ERR_TIMEOUT);
  EXPECT_LT(MsSince(start), 4000) << "each trickled byte restarted the clock";
  ch.Close();
}

TEST(SSLChannelTest, CloseSendsOurNotificationAndDoesNotWaitForThePeers) {
  std::atomic<int> peer_saw{0};
  TlsTestPeer peer([&](SSL* ssl, int fd) {
    // Reads to the end: the close notification ends the stream cleanly.
    TlsPeerRead(ssl, fd, 1, 10000);
    peer_saw = SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN ? 1 : 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // never answers
  });
  SSLChannel ch;
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  const auto start = Clock::now();
  ch.Close();
  EXPECT_LT(MsSince(start), 500);
  EXPECT_TRUE(ch.IsClosed());
  peer.Join();
  EXPECT_EQ(peer_saw.load(), 1);
}

}  // namespace
