/*
 * Exercises the relay handshake at three levels: VelmTunnelReply on fixed answer texts, a request
 * built by VELMTunnelBuildRequest and read back by VelmTunnelRequest, and
 * VELMTunnelClientHandshake over a real TLS session against a scripted peer. The scripted relay
 * reads the request with the same line reader and token check the relay side uses, so each
 * handshake case also shows that the built request passes those checks before the scripted answer
 * is sent.
 */
#include "velmtunnelclient/velm_tunnel_handshake.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/tls_test_peer.h"
#include "velmtunnelclient/velm_tunnel_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// Feeds the answer line by line, each with its LF, and a tail without LF as a last piece; -1 means
// the empty line never came, which no case expects, so an answer that fails to end shows up as a
// mismatch.
int Judge(const std::string& answer) {
  VelmTunnelReply reply;
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find('\n', at);
    end = end == std::string::npos ? answer.size() : end + 1;
    if (reply.Line(answer.data() + at, end - at)) {
      return reply.Result();
    }
    at = end;
  }
  return -1;  // never ended
}

// VELMTUNNEL_ERR_UNKNOWN (400) covers every answer that is neither a 101 acceptance nor a refusal
// with a nonzero status: a 200, a 1010 that only begins with 101, a refusal claiming status 0, a
// status that is no number, and text that is not HTTP. A 101 carrying a nonzero status still
// refuses.
TEST(VelmTunnelReplyTest, OnlyTheRelaysAcceptanceIsSuccess) {
  struct Case {
    const char* label;
    const char* answer;
    int want;
  } cases[] = {
      {"accepted", "HTTP/1.1 101 Switching Protocols\r\nX-Target-Status: 0\r\n\r\n", 0},
      {"accepted without a status header", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0},
      {"accepted, bare status line", "HTTP/1.1 101\r\n\r\n", 0},
      {"bad target, lower case", "HTTP/1.1 101 OK\r\nx-target-status: 401\r\n\r\n", 401},
      {"refused with a status", "HTTP/1.1 403 Forbidden\r\nX-Target-Status: 402\r\n\r\n", 402},
      {"another status line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 400},
      {"a status that only begins with 101", "HTTP/1.1 1010 Odd\r\n\r\n", 400},
      {"status 0 on a refusal", "HTTP/1.1 403 Forbidden\r\nX-Target-Status: 0\r\n\r\n", 400},
      {"status that is no number", "HTTP/1.1 101 OK\r\nX-Target-Status: zero\r\n\r\n", 400},
      {"no status line", "\r\n", 400},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(c.answer), c.want) << c.label;
  }
}

TEST(VelmTunnelRequestTest, TheRelayReadsWhatTheClientBuiltAndTheTokenNamesTheTarget) {
  char buf[kVelmLineBufferSize];
  const int len = VELMTunnelBuildRequest(buf, sizeof(buf), "127.0.0.1", 6690);
  ASSERT_GT(len, 0);
  const std::string text(buf, static_cast<size_t>(len));
  EXPECT_EQ(text.rfind("GET /velm-tunnel HTTP/1.1\r\nHost: dodoruzave-relay\r\n", 0), 0u);
  VelmTunnelRequest req;
  size_t at = 0;
  bool done = false;
  while (!done && at < text.size()) {
    const size_t end = text.find('\n', at) + 1;
    done = req.Line(text.data() + at, end - at);
    at = end;
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(req.Complete());
  EXPECT_EQ(req.host(), "127.0.0.1");
  EXPECT_EQ(req.port(), 6690);
  // The token opens only to the exact "host:port" it was sealed over: another port or host, an
  // unrelated Base64 string, or the token less its first four characters all fail.
  EXPECT_TRUE(VELMTunnelTokenMatches(req.token(), "127.0.0.1", 6690));
  EXPECT_FALSE(VELMTunnelTokenMatches(req.token(), "127.0.0.1", 6691));
  EXPECT_FALSE(VELMTunnelTokenMatches(req.token(), "127.0.0.2", 6690));
  EXPECT_FALSE(VELMTunnelTokenMatches("AAAA", "127.0.0.1", 6690));
  EXPECT_FALSE(VELMTunnelTokenMatches(req.token().substr(4), "127.0.0.1", 6690));
  EXPECT_EQ(VELMTunnelBuildRequest(buf, 64, "127.0.0.1", 6690), -1) << "does not fit";

  // Complete judges form, not the token: "abc" passes in the next test, and here only the path
  // makes the request incomplete.
  VelmTunnelRequest bad;
  for (const char* line :
       {"GET /other HTTP/1.1\r\n", "Upgrade: VelmoraTunnel\r\n", "X-Target-Host: 1.2.3.4\r\n",
        "X-Target-Port: 80\r\n", "X-AuthToken: abc\r\n", "\r\n"}) {
    bad.Line(line, strlen(line));
  }
  EXPECT_FALSE(bad.Complete()) << "another path";
}

// The host is what the relay connects to and logs: one with a control
// character is refused even under a token sealed over it.
TEST(VelmTunnelRequestTest, AHostWithAControlCharacterIsRefused) {
  const struct {
    const char* label;
    std::string host;
    bool complete;
  } cases[] = {
      {"an address", "127.0.0.1", true},
      {"a name", "sync.example", true},
      {"a carriage return inside", "127.0.0.1\r0", false},
      {"a zero byte inside", std::string("127.0.0.1\0evil", 14), false},
      {"an escape", "a\x1b[2J", false},
      {"a delete", "a\x7f", false},
  };
  for (const auto& c : cases) {
    VelmTunnelRequest req;
    const std::string lines[] = {"GET /velm-tunnel HTTP/1.1\r\n",
                                 "Upgrade: VelmoraTunnel\r\n",
                                 "X-Target-Host: " + c.host + "\r\n",
                                 "X-Target-Port: 80\r\n",
                                 "X-AuthToken: abc\r\n",
                                 "\r\n"};
    bool ended = false;
    for (const std::string& line : lines) {
      ended = req.Line(line.data(), line.size());
    }
    ASSERT_TRUE(ended) << c.label;
    // host() keeps even a refused host byte for byte, embedded zero included, so whether the
    // request is usable shows only in Complete, not in whether a host was read.
    EXPECT_EQ(req.host(), c.host) << c.label;
    EXPECT_EQ(req.Complete(), c.complete) << c.label;
  }
}

// A client of the test peer that shows its session.
class TlsClient : public SSLChannel {
 public:
  using SSLChannel::ssl;
};

// The relay's side: reads the request, then answers `answer` (nullptr:
// closes without a word; "" : stays silent for `silent_ms`).
TlsTestPeer::Script Relay(const char* answer, int silent_ms = 0) {
  // Reads up to 20 lines with 1 s polls and a 10 s idle limit, stopping at the empty line or a
  // failed read; an incomplete request, or a token that does not open to its own host and port,
  // gets status 401 instead of the scripted answer.
  return [answer, silent_ms](SSL* ssl, int fd) {
    VelmTunnelRequest req;
    char line[kVelmLineBufferSize];
    for (int i = 0; i < 20; ++i) {
      const int n = RecvlineWithTimeout(ssl, line, sizeof(line), 1, 0, 10);
      if (n <= 0 || req.Line(line, static_cast<size_t>(n))) {
        break;
      }
    }
    if (!req.Complete() || !VELMTunnelTokenMatches(req.token(), req.host(), req.port())) {
      TlsPeerWrite(ssl, fd, "HTTP/1.1 403 Forbidden\r\nX-Target-Status: 401\r\n\r\n");
      return;
    }
    if (answer == nullptr) {
      return;
    }
    if (*answer == '\0') {
      std::this_thread::sleep_for(std::chrono::milliseconds(silent_ms));
      return;
    }
    TlsPeerWrite(ssl, fd, answer);
  };
}

TEST(VelmTunnelHandshakeTest, SucceedsOnlyWhenTheRelayAccepts) {
  struct Case {
    const char* label;
    const char* answer;
    int silent_ms;
    int want;
  } cases[] = {
      {"accepted", "HTTP/1.1 101 Switching Protocols\r\nX-Target-Status: 0\r\n\r\n", 0, 0},
      {"refused", "HTTP/1.1 502 Bad Gateway\r\nX-Target-Status: 402\r\n\r\n", 0, 402},
      {"closes without answering", nullptr, 0, -402},
      {"answer cut off before its end", "HTTP/1.1 101 Switching Protocols\r\n", 0, -402},
      {"silent until the time-out", "", 3000, -403},
  };
  for (const Case& c : cases) {
    TlsTestPeer relay(Relay(c.answer, c.silent_ms));
    TlsClient client;
    ASSERT_EQ(client.Open("127.0.0.1", relay.port(), false), 0) << c.label;
    const auto start = Clock::now();
    // 200 ms polls and a 2 s limit: the 3 s silence ends in -403 near 2 s, well inside the 4 s
    // bound, and a status line followed by nothing more reads as -402, not as an acceptance.
    EXPECT_EQ(VELMTunnelClientHandshake(client.ssl(), "127.0.0.1", 6690, 0, 200000, 2), c.want)
        << c.label;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << c.label;
  }
}

TEST(VelmTunnelHandshakeTest, ACancelEndsTheWaitForTheRelay) {
  TlsTestPeer relay(Relay("", 2000));
  TlsClient client;
  ASSERT_EQ(client.Open("127.0.0.1", relay.port(), false), 0);
  int cancel = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
  });
  const auto start = Clock::now();
  // 3 s polls and a 60 s limit outlast the relay's 2 s silence, so only the flag, seen within one
  // 100 ms slice after 300 ms, can end the call under 1500 ms.
  EXPECT_EQ(VELMTunnelClientHandshake(client.ssl(), "127.0.0.1", 6690, 3, 0, 60, &cancel),
            VELMTUNNEL_CANCELLED);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  stopper.join();
}

}  // namespace
