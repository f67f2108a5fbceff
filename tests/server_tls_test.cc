// The server's side of TLS: a client that asks for it continues inside a
// session of the server's certificate, with our client and with one that
// shares no code with us.
#include <openssl/pem.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/proto_client.h"
#include "lib/ssl_channel.h"
#include "lib/tls_context.h"
#include "lib/tls_test_peer.h"
#include "server/reference_server.h"
#include "server/rsync_content_ops.h"
#include "tests/child_process.h"

namespace {

std::string TlsFingerprintOf(const std::string& pem) {
  BIO* in = BIO_new_file(pem.c_str(), "r");
  X509Ptr x(in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(in);
  return TlsFingerprint(x.get());
}

// Python's ssl module, from the first byte: the upgrade request and the
// client's hello leave in one segment (so the server has read part of the
// handshake with the request), then the connection test in the session.
// Prints the protocol and the reply's magic and command.
constexpr const char kPythonClient[] = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out)
first = True
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        data = out.read()
        if first:
            data = bytes.fromhex("2552181428140000") + data
            first = False
        sock.sendall(data)
        got = sock.recv(65536)
        if not got:
            sys.exit("closed during the handshake")
        inc.write(got)
sock.sendall(out.read())
tls.write(bytes.fromhex("25521814280b0000"))
sock.sendall(out.read())
reply = b""
while len(reply) < 8:
    try:
        reply += tls.read(8 - len(reply))
    except ssl.SSLWantReadError:
        got = sock.recv(65536)
        if not got:
            sys.exit("closed before the reply")
        inc.write(got)
print(tls.version(), reply[:4].hex(), reply[5])
)";

class ServerTlsTest : public ::testing::Test {
 protected:
  void Start() {
    options_.root = root_.path();
    options_.listen_port = 0;
    server_ = std::make_unique<ReferenceServer>(options_, &ops_);
    std::string err;
    ASSERT_EQ(0, server_->Start(&err)) << err;
  }
  // The connection test inside TLS; 0 and the server's id, or the code.
  int TestConn(std::string* server_id, std::string* fingerprint) {
    SSLChannel ch;
    ch.SetPollWait(200);
    int rc = ch.Open("127.0.0.1", server_->port(), false);
    if (rc < 0) {
      return rc;
    }
    *fingerprint = ch.PeerFingerprint();
    int version = 0;
    std::wstring serial, id;
    rc = ProtoTestConnection(ch, version, serial, id);
    server_id->assign(id.begin(), id.end());
    return rc;
  }

  TestDir root_;
  TestDir work_;
  ServerOptions options_;
  RsyncContentOps ops_;
  std::unique_ptr<ReferenceServer> server_;
};

TEST_F(ServerTlsTest, FirstStartMakesAPairUnderTheRootThatLaterStartsKeep) {
  Start();
  const std::string cert = root_.Sub("tls/server.crt");
  const std::string made = TlsFingerprintOf(cert);
  ASSERT_FALSE(made.empty());
  std::string id, seen;
  ASSERT_EQ(TestConn(&id, &seen), 0);
  EXPECT_EQ(id, options_.server_id);
  EXPECT_EQ(seen, made);
  server_.reset();
  Start();
  EXPECT_EQ(TlsFingerprintOf(cert), made);
  ASSERT_EQ(TestConn(&id, &seen), 0);
  EXPECT_EQ(seen, made) << "a restart must not change the certificate";
}

TEST_F(ServerTlsTest, AGivenPairIsPresented) {
  options_.tls_cert = TlsTestPair::Get(1).cert;
  options_.tls_key = TlsTestPair::Get(1).key;
  Start();
  std::string id, seen;
  ASSERT_EQ(TestConn(&id, &seen), 0);
  EXPECT_EQ(seen, TlsTestPair::Get(1).fingerprint);
}

TEST_F(ServerTlsTest, AnIndependentClientCompletesTheHandshakeAndIsAnswered) {
  Start();
  const std::string script = work_.Sub("client.py");
  WriteTextFile(script, kPythonClient);
  ChildProcess py;
  ASSERT_TRUE(py.Start({"/usr/bin/env", "python3", script, std::to_string(server_->port())}, "",
                       work_.Sub("py.out")));
  ASSERT_EQ(py.Wait(30000), 0) << ReadTextFile(work_.Sub("py.out"));
  const std::string out = ReadTextFile(work_.Sub("py.out"));
  EXPECT_NE(out.find("TLSv1.3 25521814 11"), std::string::npos) << out;  // SCMD_TEST_CONN
}

}  // namespace
