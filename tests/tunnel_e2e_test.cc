// The relay tunnel channels against dodoruzave-relay, the reference server
// and tinyproxy; what a relay that does not accept does to them; and the
// relay's TLS side as a client that shares no code with us sees it.
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/proto_client.h"
#include "lib/tls_test_peer.h"
#include "server/reference_server.h"
#include "server/rsync_content_ops.h"
#include "tests/child_process.h"
#include "tests/proxy_process.h"
#include "tests/relay_process.h"
#include "velmtunnelclient/channel_factory.h"
#include "velmtunnelclient/tunnel_channel.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"

namespace {

// Reads the first certificate from the PEM file at `pem` and returns its TlsFingerprint; when the
// file cannot be opened or parsed, `x` holds null and TlsFingerprint receives that null.
std::string FingerprintOf(const std::string& pem) {
  BIO* in = BIO_new_file(pem.c_str(), "r");
  X509Ptr x(in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(in);
  return TlsFingerprint(x.get());
}

// Each test gets a ReferenceServer of its own, serving the temporary directory `root_`; relay,
// proxy and child-process files go under `work_`.
class TunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.root = root_.path();
    // Port 0 lets the system pick a free port, and `server_->port()` later reports the one it
    // chose.
    options_.listen_port = 0;
    server_ = std::make_unique<ReferenceServer>(options_, &ops_);
    std::string err;
    ASSERT_EQ(0, server_->Start(&err)) << err;
  }
  // Opens `ch` to the reference server and runs the protocol test exchange; a failed Open is
  // returned unchanged, without the exchange.
  int TestConn(Channel& ch) {
    int rc = ch.Open("127.0.0.1", server_->port(), false);
    if (rc < 0) {
      return rc;
    }
    int version = 0;
    std::wstring serial, id;
    rc = ProtoTestConnection(ch, version, serial, id);
    // The server id is checked only when the exchange succeeded, so a failing channel reports its
    // error code rather than a mismatched id.
    EXPECT_TRUE(rc < 0 || id == L"dodoruzave-server");
    return rc;
  }
  // Builds the TunnelInfo that sends a channel through a relay listening on localhost at `port`.
  TunnelInfo Tunnel(int port) {
    TunnelInfo t;
    t.use_tunnel = true;
    t.tunnel_ip = "127.0.0.1";
    t.tunnel_port = static_cast<uint16_t>(port);
    return t;
  }

  TestDir root_;
  TestDir work_;
  ServerOptions options_;
  RsyncContentOps ops_;
  std::unique_ptr<ReferenceServer> server_;
};

TEST_F(TunnelE2ETest, EveryTunnelClassReachesTheServerThroughTheRelay) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start(work_.path())) << ReadTextFile(work_.Sub("relay.out"));
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(work_.path(), "bob", "pw"));
  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = "127.0.0.1";
  p.proxy_port = static_cast<uint16_t>(proxy.port());
  p.user_name = "bob";
  p.password = "pw";
  const ProxyInfo no_proxy;
  TlsTrustInfo trust;
  // The first TLS case writes the relay's fingerprint to this file; later TLS opens find it there.
  trust.known_peers = work_.Sub("known");
  struct Case {
    const char* label;
    const ProxyInfo* proxy;
    bool tls;
    // Whether InTls() must report true after a successful TestConn; it is true only for the two
    // TLS classes.
    bool in_tls_after;
  } cases[] = {
      {"TunnelChannel", &no_proxy, false, false},
      {"TunnelSSLChannel", &no_proxy, true, true},
      {"ProxyTunnelChannel", &p, false, false},
      {"ProxyTunnelSSLChannel", &p, true, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Channel> ch =
        CreateChannelByConnectionType(*c.proxy, Tunnel(relay.port()), c.tls, trust);
    // Twice on one channel: a reopen starts a fresh session.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(TestConn(*ch), 0) << c.label;
      EXPECT_EQ(static_cast<SSLChannel*>(ch.get())->InTls(), c.in_tls_after) << c.label;
      // Closing between rounds makes the second TestConn reopen the same object from the closed
      // state.
      ch->Close();
    }
  }
  // One relay, one certificate: recorded by the first use, trusted after.
  EXPECT_EQ(ReadTextFile(trust.known_peers), "127.0.0.1:" + std::to_string(relay.port()) + " " +
                                                 FingerprintOf(work_.Sub("relay-tls/relay.crt")) +
                                                 "\n");
}

TEST_F(TunnelE2ETest, ARelayThatDoesNotAcceptFailsTheOpen) {
  // A relay that reads the request and hangs up without a word.
  TlsTestPeer mute(
      [](SSL* ssl, int fd) {
        // Reads the upgrade request and checks that it carries an auth token header; returning
        // from the lambda ends the connection with no answer.
        const std::string req = TlsPeerRead(ssl, fd, 4096, 1500);
        EXPECT_NE(req.find("X-AuthToken: "), std::string::npos);
      },
      false);
  TunnelChannel to_mute(Tunnel(mute.port()), TlsTrustInfo());
  // With no answer from the relay, the open fails as an I/O error and leaves the channel closed.
  EXPECT_EQ(TestConn(to_mute), ERR_IO);
  EXPECT_TRUE(to_mute.IsClosed());

  // The real relay, asked for a server that is not there: it answers 402.
  RelayProcess relay;
  ASSERT_TRUE(relay.Start(work_.path()));
  int fd = -1;
  int closed_port = 0;
  // Binding port 0 and closing the socket at once yields a local port on which nothing listens, so
  // the relay's connect to the target fails.
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &fd, &closed_port), 0);
  SockClose(fd);
  TunnelSSLChannel ch(Tunnel(relay.port()), TlsTrustInfo());
  // The refusal surfaces from Open itself, before any protocol exchange.
  EXPECT_EQ(ch.Open("127.0.0.1", closed_port, false), ERR_IO);
  EXPECT_TRUE(ch.IsClosed());
}

// Python's ssl module: a TLS client of the relay that sends the upgrade
// request given in hex and prints the status line of the answer.
constexpr const char kPythonRelayClient[] = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as sock:
    with ctx.wrap_socket(sock) as tls:
        tls.sendall(bytes.fromhex(sys.argv[2]))
        answer = b""
        while b"\r\n\r\n" not in answer:
            got = tls.recv(4096)
            if not got:
                break
            answer += got
        print(tls.version(), answer.split(b"\r\n")[0].decode())
        print("status", [l for l in answer.split(b"\r\n") if l.startswith(b"X-Target-Status")])
)";

TEST_F(TunnelE2ETest, TheCommandLineTestsAConfigurationThroughProxyRelayAndTls) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start(work_.path()));
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(work_.path(), "bob", "pw"));
  ChildProcess cli;
  ASSERT_TRUE(
      cli.Start({DZ_CLI_PATH, "test-conn", "127.0.0.1", std::to_string(server_->port()), "--tls",
                 "--proxy", "127.0.0.1:" + std::to_string(proxy.port()), "--proxy-user", "bob",
                 "--tunnel", "127.0.0.1:" + std::to_string(relay.port())},
                "", work_.Sub("cli.out")));
  // The proxy password is given on stdin, because the command line carries only the proxy user.
  cli.WriteStdin("pw\n");
  ASSERT_EQ(cli.Wait(30000), 0) << ReadTextFile(work_.Sub("cli.out"));
  const std::string out = ReadTextFile(work_.Sub("cli.out"));
  // The CLI must print the SHA-256 fingerprint of the relay's own certificate, so the check
  // compares it with the certificate file itself.
  EXPECT_NE(out.find("certificate: SHA-256 " + FingerprintOf(work_.Sub("relay-tls/relay.crt"))),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("server id: dodoruzave-server"), std::string::npos) << out;
}

TEST_F(TunnelE2ETest, AnIndependentTlsClientIsServedByTheRelay) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start(work_.path()));
  char req[kVelmLineBufferSize];
  // Writes the upgrade request for the reference server into `req` and returns its length in
  // bytes; a result of zero or less means it was not built.
  const int len = VELMTunnelBuildRequest(req, sizeof(req), "127.0.0.1", server_->port());
  ASSERT_GT(len, 0);
  std::string hex;
  // Hex-encodes each byte for the script's argument, e.g. 'G' (0x47) becomes "47"; `two` holds two
  // digits plus the terminating NUL.
  for (int i = 0; i < len; ++i) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(req[i]));
    hex += two;
  }
  WriteTextFile(work_.Sub("relay_client.py"), kPythonRelayClient);
  ChildProcess py;
  ASSERT_TRUE(py.Start(
      {"/usr/bin/env", "python3", work_.Sub("relay_client.py"), std::to_string(relay.port()), hex},
      "", work_.Sub("py.out")));
  ASSERT_EQ(py.Wait(30000), 0) << ReadTextFile(work_.Sub("py.out"));
  const std::string out = ReadTextFile(work_.Sub("py.out"));
  // The script prints the TLS version, then the status line, so both must appear together on one
  // line.
  EXPECT_NE(out.find("TLSv1.3 HTTP/1.1 101 Switching Protocols"), std::string::npos) << out;
  // The script prints matching header lines as a Python list of bytes, e.g. [b'X-Target-Status:
  // 0'], and this substring is found inside that form.
  EXPECT_NE(out.find("X-Target-Status: 0"), std::string::npos) << out;
}

}  // namespace
