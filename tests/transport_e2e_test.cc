// The daemon synchronises a file up and a file down through every way of
// reaching the server: TLS, tinyproxy (with and without Basic
// authentication, plain and TLS), the relay (plain and TLS), and the relay
// through tinyproxy (plain and TLS); and refuses a server whose
// certificate changed.
#include <openssl/pem.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/proto_client.h"
#include "lib/sync_pass.h"
#include "lib/tls_context.h"
#include "server/wire_test_client.h"
#include "tests/child_process.h"
#include "tests/proxy_process.h"
#include "tests/relay_process.h"
#include "tests/server_process.h"

namespace {

// Returns TlsFingerprint of the certificate read from the PEM file at `pem`; when the file cannot
// be opened, a null certificate is passed on instead.
std::string CertFingerprint(const std::string& pem) {
  BIO* in = BIO_new_file(pem.c_str(), "r");
  X509Ptr x(in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(in);
  return TlsFingerprint(x.get());
}

class TransportE2ETest : public ::testing::Test {
 protected:
  // Lays out what the daemon reads beside its configuration, in dir_: the log and conf folders,
  // the default filter, and the debug thresholds that decide how much goes to
  // log/dodoruzave_c.log. mkdir fails on a folder that already exists, so the fixture relies on a
  // fresh dir_ for each test.
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("conf").c_str(), 0700), 0);
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    WriteTextFile(dir_.Sub("log/dodoruzave_c.debug"), "client_debug = 6\nchannel_debug = 5\n");
  }
  void StopDaemon() {
    // Resetting daemon_ makes a second call do nothing, so TearDown after a test's own StopDaemon
    // is harmless.
    if (daemon_) {
      daemon_->WriteStdin(std::string("\x01", 1));
      daemon_->Wait(20000);
      daemon_.reset();
    }
  }
  void TearDown() override { StopDaemon(); }

  // Starts the daemon on folder `name` with the connection lines `extra`.
  void StartDaemon(const std::string& name, const std::string& extra, int server_port) {
    // The watched folder and the database are named after `name`, so each case starts from an
    // empty folder and a database of its own, while the log stays shared.
    const std::string conf = dir_.Sub(name + ".conf");
    WriteTextFile(conf, "watch = \"" + dir_.Sub(name) + "\"\ndb_loc = \"" + dir_.Sub("db-" + name) +
                            "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_port) +
                            "\nsession = sess\nclient = tester\n" + extra);
    chmod(conf.c_str(), 0600);
    // The shared log is emptied before each start. Otherwise the line a previous case's daemon
    // left would end the wait below at once, and Log() would show that daemon's lines too.
    WriteTextFile(dir_.Sub("log/dodoruzave_c.log"), "");
    daemon_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(daemon_->Start({DZ_DAEMON_PATH, conf}, dir_.path(), dir_.Sub(name + ".out")));
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find("main thread starts receiving events") != std::string::npos; },
        20000))
        << Log();
  }
  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }

  // Seeds a file as another client would, over a plain connection straight to the server. The file
  // therefore reaches the server without passing through the transport under test.
  void Put(int port, const std::string& path, const std::string& content) {
    const std::string body = dir_.Sub("body");
    WriteTextFile(body, content);
    Channel ch;
    ASSERT_EQ(ch.Open("127.0.0.1", port, false), 0);
    WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, L"sess", 0, FromUTF8(path), SFT_FILE, body, false,
                             content.size(), WireMd4(body), 1700000000);
    ASSERT_EQ(r.res, SPROTO_RES_OK) << path;
  }

  TestDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

// Each case puts its own file on the server and starts a daemon with that case's connection lines.
// It then waits for that file to come down, writes a local file, and waits for it to appear under
// root/files. The daemon is stopped before the next case.
TEST_F(TransportE2ETest, AFileGoesUpAndAFileComesDownThroughEveryClass) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}))
      << ReadTextFile(dir_.Sub("server.out"));
  TestDir relay_dir, open_dir, auth_dir;
  RelayProcess relay;
  ASSERT_TRUE(relay.Start(relay_dir.path())) << ReadTextFile(relay_dir.Sub("relay.out"));
  ProxyProcess open_proxy;
  ASSERT_TRUE(open_proxy.Start(open_dir.path()));
  ProxyProcess auth_proxy;
  ASSERT_TRUE(auth_proxy.Start(auth_dir.path(), "carol", "pa55-w0rd"));
  std::string scrambled;
  ASSERT_EQ(SyncPassEnc("pa55-w0rd", scrambled), 0);

  const std::string tls = "UseSSL = true\n";
  const std::string open_px = "UseProxy = true\nProxySrvIP = 127.0.0.1\nProxySrvPort = " +
                              std::to_string(open_proxy.port()) + "\n";
  const std::string auth_px = "UseProxy = true\nProxySrvIP = 127.0.0.1\nProxySrvPort = " +
                              std::to_string(auth_proxy.port()) +
                              "\nProxyUsrName = carol\nProxyPassword = \"" + scrambled + "\"\n";
  const std::string tun =
      "UseTunnel = true\nTunnelSrvIP = 127.0.0.1\nTunnelSrvPort = " + std::to_string(relay.port()) +
      "\n";
  struct Case {
    const char* name;
    std::string lines;
  } cases[] = {
      {"tls", tls},
      {"proxy", open_px},
      {"proxy-tls", open_px + tls},
      {"proxy-auth", auth_px},
      {"proxy-auth-tls", auth_px + tls},
      {"relay", tun},
      {"relay-tls", tun + tls},
      {"proxy-relay", auth_px + tun},
      {"proxy-relay-tls", auth_px + tun + tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names carry the case, so a file left by an earlier case can never satisfy this case's waits.
    const std::string down = std::string("down from the server for ") + c.name;
    Put(server.port(), "/down-" + std::string(c.name), down);
    StartDaemon(c.name, c.lines, server.port());
    const std::string local = dir_.Sub(c.name) + "/down-" + c.name;
    EXPECT_TRUE(WaitFor([&] { return ReadTextFile(local) == down; }, 60000)) << Log();
    const std::string up = std::string("up from ") + c.name;
    WriteTextFile(dir_.Sub(c.name) + "/up-" + c.name, up);
    const std::string on_server = dir_.Sub("root/files/up-") + c.name;
    EXPECT_TRUE(WaitFor([&] { return ReadTextFile(on_server) == up; }, 60000)) << Log();
    StopDaemon();
  }
  // The proxies carried what went through them.
  EXPECT_NE(ReadTextFile(auth_dir.Sub("tinyproxy.log")).find("CONNECT 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(ReadTextFile(open_dir.Sub("tinyproxy.log")).find("CONNECT 127.0.0.1:"),
            std::string::npos);
}

// The daemon first meets the server over TLS and keeps its fingerprint. A second server with its
// own root then takes the same address, and the daemon must refuse it.
TEST_F(TransportE2ETest, AServerWhoseCertificateChangedIsRefused) {
  int port = 0;
  std::string first;
  {
    // Scoped so that the first server is stopped, and its port freed, before the second one
    // listens there.
    ServerProcess server;
    ASSERT_TRUE(server.Start(dir_.Sub("root"), dir_.Sub("server.out"), {"--session", "sess"}));
    port = server.port();
    first = CertFingerprint(dir_.Sub("root/tls/server.crt"));
    Put(port, "/before", "before");
    StartDaemon("w", "UseSSL = true\n", port);
    ASSERT_TRUE(WaitFor([&] { return ReadTextFile(dir_.Sub("w/before")) == "before"; }, 60000))
        << Log();
    StopDaemon();
  }
  // The daemon has stored the first server's fingerprint in db-w/tls-known-peers.
  EXPECT_NE(ReadTextFile(dir_.Sub("db-w/tls-known-peers")).find(first), std::string::npos);
  // Another server (its own root, its own certificate) at the same address.
  ServerProcess other;
  // The port is given explicitly, so the daemon's configuration stays identical and only the
  // presented certificate differs.
  ASSERT_TRUE(other.Start(dir_.Sub("root2"), dir_.Sub("server2.out"),
                          {"--session", "sess", "--listen", "127.0.0.1:" + std::to_string(port)}))
      << ReadTextFile(dir_.Sub("server2.out"));
  const std::string second = CertFingerprint(dir_.Sub("root2/tls/server.crt"));
  // Two roots produce two certificates; if they matched, the refusal below could not be tested.
  ASSERT_NE(first, second);
  // Only the second server holds /after, so its arrival in w/ would mean the daemon accepted that
  // server.
  Put(port, "/after", "after");
  StartDaemon("w", "UseSSL = true\n", port);
  // The wait succeeds only when the log names both the stored fingerprint and the presented one.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return log.find("expected SHA-256 fingerprint " + first + ", presented " + second) !=
               std::string::npos;
      },
      30000))
      << Log();
  // Checked after the refusal has been logged.
  EXPECT_EQ(ReadTextFile(dir_.Sub("w/after")), "") << "nothing came from the impostor";
}

}  // namespace
