// The proxy channels against Debian's tinyproxy and the reference server.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/http_proxy.h"
#include "lib/proto_client.h"
#include "lib/proxy_channel.h"
#include "lib/test_peer.h"
#include "server/reference_server.h"
#include "server/rsync_content_ops.h"
#include "tests/proxy_process.h"

namespace {

using Clock = std::chrono::steady_clock;

class ProxyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.root = root_.path();
    // Port 0 has the server choose a port, which is read back through port().
    options_.listen_port = 0;
    // The server is given the address of ops_. Members are destroyed in reverse order, so server_
    // goes before ops_.
    server_ = std::make_unique<ReferenceServer>(options_, &ops_);
    std::string err;
    ASSERT_EQ(0, server_->Start(&err)) << err;
  }
  void TearDown() override {
    Logger::Destroy();
    // Back to the quiet default for the tests after us.
    WriteTextFile(work_.Sub("quiet.debug"), "channel_debug = 4\n");
    Logger::Initialize(Logger::STDERR_LOGGER, L"", FromPath(work_.Sub("quiet.debug")), 0);
  }
  // Widens each byte to one wide character for the logger's wide-string paths.
  static std::wstring FromPath(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  // The process log into work_/log with these thresholds.
  void LogTo(const std::string& thresholds) {
    // The running logger is ended first, so a fresh one can start with these thresholds and this
    // file.
    Logger::Destroy();
    WriteTextFile(work_.Sub("t.debug"), thresholds);
    Logger::Initialize(Logger::FILE_LOGGER, FromPath(work_.Sub("log")),
                       FromPath(work_.Sub("t.debug")), 0);
  }
  ProxyInfo Proxy(int port, const std::string& user = "", const std::string& password = "") {
    ProxyInfo p;
    p.use_proxy = true;
    p.proxy_ip = "127.0.0.1";
    p.proxy_port = static_cast<uint16_t>(port);
    p.user_name = user;
    p.password = password;
    return p;
  }
  // The connection test through `ch`: 0 and the server's id, or the code.
  int TestConn(Channel& ch) {
    // A negative code from Open is returned without trying the protocol.
    int rc = ch.Open("127.0.0.1", server_->port(), false);
    if (rc < 0) {
      return rc;
    }
    int version = 0;
    std::wstring serial, id;
    rc = ProtoTestConnection(ch, version, serial, id);
    // Any successful test must have reached the reference server, which answers with its own id.
    EXPECT_TRUE(rc < 0 || id == L"dodoruzave-server");
    return rc;
  }

  TestDir root_;
  TestDir work_;
  ServerOptions options_;
  RsyncContentOps ops_;
  std::unique_ptr<ReferenceServer> server_;
};

TEST_F(ProxyE2ETest, PlainAndTlsThroughTinyproxyWithAndWithoutBasicAuth) {
  ProxyProcess open_proxy;
  ASSERT_TRUE(open_proxy.Start(work_.path())) << ReadTextFile(work_.Sub("tinyproxy.log"));
  // A folder of its own keeps this proxy's tinyproxy.conf and tinyproxy.log apart from the first
  // proxy's. Both proxies use the same file names.
  TestDir auth_dir;
  ProxyProcess auth_proxy;
  ASSERT_TRUE(auth_proxy.Start(auth_dir.path(), "alice", "s3cret"));
  struct Case {
    const char* label;
    ProxyInfo proxy;
  } cases[] = {
      {"no authentication", Proxy(open_proxy.port())},
      {"Basic authentication", Proxy(auth_proxy.port(), "alice", "s3cret")},
  };
  for (const Case& c : cases) {
    ProxyChannel plain(c.proxy);
    EXPECT_EQ(TestConn(plain), 0) << c.label;
    ProxySSLChannel tls(c.proxy, TlsTrustInfo());
    EXPECT_EQ(TestConn(tls), 0) << c.label;
    EXPECT_TRUE(tls.InTls()) << c.label;
  }
  // The proxy saw the tunnels: the connections did not go around it.
  const std::string log = ReadTextFile(auth_dir.Sub("tinyproxy.log"));
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << log;
}

TEST_F(ProxyE2ETest, RefusedCredentialsAreAnErrorWithTheProxysAnswerAndNoPassword) {
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(work_.path(), "alice", "s3cret"));
  // The log goes to work_/log with channel_debug at 7. The accepted connection below gives the
  // trace request headers to write.
  LogTo("channel_debug = 7\n");
  // Accepted, with libcurl's trace on: the credentials do not show.
  ProxyChannel good(Proxy(proxy.port(), "alice", "s3cret"));
  EXPECT_EQ(TestConn(good), 0);
  good.Close();
  struct Refusal {
    const char* label;
    const char* user;
    const char* password;
    long answer;
  } refusals[] = {
      {"no credentials", "", "", 407},
      // tinyproxy answers a wrong password to CONNECT with 401.
      {"a wrong password", "alice", "wrong", 401},
  };
  for (const Refusal& r : refusals) {
    ProxyChannel bad(Proxy(proxy.port(), r.user, r.password));
    // A refused tunnel is an I/O error and leaves the channel closed.
    EXPECT_EQ(bad.Open("127.0.0.1", server_->port(), false), ERR_IO) << r.label;
    EXPECT_TRUE(bad.IsClosed());
    ProxySSLChannel bad_tls(Proxy(proxy.port(), r.user, r.password), TlsTrustInfo());
    EXPECT_EQ(bad_tls.Open("127.0.0.1", server_->port(), false), ERR_IO) << r.label;
    ProxyOutcome outcome;
    int fd = -1;
    // The lower-level call still reports the proxy's HTTP status in outcome when it fails, and fd
    // stays at -1.
    EXPECT_EQ(HttpProxyConnect(Proxy(proxy.port(), r.user, r.password), "127.0.0.1",
                               server_->port(), 10, nullptr, &fd, &outcome),
              ERR_IO);
    EXPECT_EQ(outcome.http_code, r.answer) << r.label;
    EXPECT_EQ(fd, -1);
  }
  // The logger is ended before its file is read.
  Logger::Destroy();
  const std::string log = ReadTextFile(work_.Sub("log"));
  EXPECT_NE(log.find("answer 407"), std::string::npos) << log;
  EXPECT_NE(log.find("answer 401"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy-Authorization: (hidden)"), std::string::npos) << "the trace ran";
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("YWxpY2U6czNjcmV0"), std::string::npos) << "alice:s3cret in Base64";
}

TEST_F(ProxyE2ETest, AnUnreachableOrSilentProxyFailsInTimeAndACancelIsPrompt) {
  // Nothing listens at the port of a closed listener.
  int fd = -1;
  int closed_port = 0;
  // Binding port 0 and then closing the listener leaves a port with nothing behind it.
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &closed_port), 0);
  SockClose(fd);
  ProxyChannel unreachable(Proxy(closed_port));
  EXPECT_EQ(unreachable.Open("127.0.0.1", server_->port(), false), ERR_IO);

  // A proxy that takes the CONNECT and never answers.
  {
    // The peer takes the first 8 bytes of the request, then sleeps 3500 ms without replying.
    ScriptPeer silent({ScriptPeer::Expect(8), ScriptPeer::Sleep(3500)});
    ProxyChannel ch(Proxy(silent.port()));
    ch.SetTimeout(2);
    const auto start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", server_->port(), false), ERR_IO);
    // Open must fail with ERR_IO in under 4 s, although the peer never answers.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  }
  {
    ScriptPeer silent({ScriptPeer::Expect(8), ScriptPeer::Sleep(2000)});
    ProxySSLChannel ch(Proxy(silent.port()), TlsTrustInfo());
    int cancel = 0;
    ch.SetFlag(&cancel);
    // Another thread raises the flag after 300 ms. The atomic store makes the write visible to the
    // channel, which watches the flag through the pointer given to SetFlag.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
    });
    const auto start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", server_->port(), false), ERR_INT);
    // Open must end with ERR_INT within 1800 ms, before the peer's 2000 ms sleep is over. So the
    // cancel, not the peer, must have ended it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
    // The thread is joined before cancel leaves scope, since it writes to cancel by reference.
    stopper.join();
  }
}

}  // namespace
