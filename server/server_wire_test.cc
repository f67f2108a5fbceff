/*
 * Runs a ReferenceServer with RsyncContentOps on a loopback port and drives it through the client
 * protocol calls and the Wire* helpers. The tests check results, the exact layout of each reply
 * and that the stream stays in step afterwards. Each test gets a fresh root and work directory
 * from the fixture; tests that need other options stop the server, change `options` and call Start
 * again. InStep, a connection test on the same channel, catches missing or surplus sections.
 * Stored and server->store() look at what actually reached the store.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/sfapi.h"
#include "lib/sync_pass.h"
#include "lib/test_peer.h"
#include "lib/wire_path.h"
#include "rsapi/rsapi.h"
#include "server/reference_server.h"
#include "server/rsync_content_ops.h"
#include "server/wire_test_client.h"

namespace {

// Listed as "s1" in options.sessions, so requests can use it without a login.
const std::wstring kSession = L"s1";

class ServerWireTest : public ::testing::Test {
 protected:
  // Port 0 lets the server pick a free port, read back through server->port(). Two fixed sessions
  // and one user are configured.
  void SetUp() override {
    options.root = root.path();
    options.listen_port = 0;
    options.sessions = {"s1", "s2"};
    options.users = {{"alice", "pw"}};
    Start();
  }

  void Start() {
    // The old server is destroyed before the new one is built, so two servers never run on one
    // root at once.
    server.reset();
    server = std::make_unique<ReferenceServer>(options, &ops);
    std::string err;
    ASSERT_EQ(0, server->Start(&err)) << err;
  }

  std::unique_ptr<Channel> Connect() {
    auto ch = std::make_unique<Channel>();
    // The 30 given to SetTimeout is seconds, as ClosedWithin also uses it.
    EXPECT_EQ(0, ch->Open("127.0.0.1", server->port(), false));
    ch->SetPollWait(200);
    ch->SetTimeout(30);
    return ch;
  }

  // A local file with `bytes`, for sending.
  std::string Local(const std::string& name, const std::string& bytes) {
    // The same name overwrites: each PutFile writes "put" again, replacing the previous local
    // file.
    std::string p = work.Sub(name);
    EXPECT_TRUE(WriteTextFile(p, bytes));
    return p;
  }

  // Whole-file upload with the fixed mtime 1234567 that the round-trip tests check on the way
  // back.
  WireReply PutFile(Channel& ch, const std::wstring& path, uint64_t base, const std::string& bytes,
                    uint8_t cmd = SCMD_EVT_RECV_2) {
    std::string p = Local("put", bytes);
    return WireUpload(ch, cmd, kSession, base, path, SFT_FILE, p, false, bytes.size(), WireMd4(p),
                      1234567);
  }

  // The stream is still in step: a further request on the same connection
  // is answered as such.
  bool InStep(Channel& ch) {
    // Reads the complete connection-test reply: result, protocol version, serial number and server
    // id. Leftover bytes from an earlier reply would be read in their place and fail the check.
    if (ProtoWriteHeader(ch, 0, SCMD_TEST_CONN) < 0 || ch.FlushWrite(0) < 0) {
      return false;
    }
    int res = 0;
    uint8_t version = 0;
    std::wstring serial, id;
    return ProtoReadResponse(ch, SCMD_TEST_CONN, res) == 0 && res == SPROTO_RES_OK &&
           ProtoReadSection(ch, SPROTO_ID_PROTO_VERSION, version) > 0 &&
           ProtoReadSection(ch, SPROTO_ID_SERIAL_NUMBER, serial) > 0 &&
           ProtoReadSection(ch, SPROTO_ID_SERVER_ID, id) > 0;
  }

  // True when the peer closed the connection within `seconds`.
  static bool ClosedWithin(Channel& ch, int seconds) {
    // Reads and discards bytes. A timeout means the connection is still open; any other negative
    // code means it was closed.
    ch.SetTimeout(static_cast<uint32_t>(seconds));
    uint8_t b = 0;
    // The cap keeps a peer that never stops sending from looping forever; reaching it counts as
    // not closed.
    for (int i = 0; i < 100000; ++i) {
      int rc = ch.ReadByte(&b);
      if (rc == ERR_TIMEOUT) {
        return false;
      }
      if (rc < 0) {
        return true;
      }
    }
    return false;
  }

  std::string Stored(const std::string& path) {
    return ReadTextFile(root.path() + "/files" + path);
  }

  // `server` is declared last, so it is destroyed before `ops`, which it holds by pointer, and
  // before `root`, which it serves.
  TestDir root;
  TestDir work;
  ServerOptions options;
  RsyncContentOps ops;
  std::unique_ptr<ReferenceServer> server;
};

// The connection test reports fixed values. Then three logins on one channel each send an auth
// request and a check-user request, expecting the same code from both.
TEST_F(ServerWireTest, ConnectionTestLoginAndViews) {
  int version = 0;
  std::wstring serial, server_id;
  ASSERT_EQ(0, SFAPITestConnection("127.0.0.1", server->port(), version, serial, server_id));
  EXPECT_EQ(4, version);
  EXPECT_EQ(L"DZ0000000001", serial);
  EXPECT_EQ(L"dodoruzave-server", server_id);

  auto ch = Connect();
  struct Case {
    const char* label;
    std::wstring user, password;
    int want;
  } cases[] = {
      {"good", L"alice", L"pw", 0},
      {"wrong password", L"alice", L"px", ERR_PASSWORD},
      {"unknown user", L"bob", L"pw", ERR_USER},
  };
  std::wstring session;
  // A good login yields a 32-character session, kept for WireConnect. A wrong password and an
  // unknown user give different errors.
  for (const Case& c : cases) {
    std::wstring s;
    ASSERT_EQ(0, ProtoWriteAuthRequest(*ch, c.user, c.password, L"client")) << c.label;
    EXPECT_EQ(c.want, ProtoReadAuthResult(*ch, s)) << c.label;
    if (c.want == 0) {
      EXPECT_EQ(32u, s.size());
      session = s;
    }
    std::wstring sn;
    ASSERT_EQ(0, ProtoWriteCheckUser(*ch, c.user, c.password)) << c.label;
    EXPECT_EQ(c.want, ProtoReadCheckUserResult(*ch, sn)) << c.label;
  }
  // The login session is as good as a fixed one.
  WireReply conn = WireConnect(*ch, session);
  EXPECT_EQ(SPROTO_RES_OK, conn.res);
  EXPECT_EQ(30u, conn.alive);

  // One view, id 1, named after the last path component of the root, e.g. a root "/tmp/abc" gives
  // "abc".
  std::vector<View> views;
  ASSERT_EQ(0, ProtoListView(*ch, L"alice", L"pw", views));
  ASSERT_EQ(1u, views.size());
  EXPECT_EQ(1u, views[0].view_id);
  std::string root_name = root.path().substr(root.path().rfind('/') + 1);
  EXPECT_EQ(FromUTF8(root_name), views[0].name);
  EXPECT_EQ(ERR_AUTH, ProtoListViewBySession(*ch, L"nope", views));
  ASSERT_EQ(0, ProtoListViewBySession(*ch, kSession, views));

  std::wstring s2;
  // Auth2BySession hands back the same session; Auth2 with credentials creates a new 32-character
  // one, and view 7 does not exist.
  EXPECT_EQ(0, ProtoAuth2BySession(*ch, kSession, L"c", 1, s2));
  EXPECT_EQ(kSession, s2);
  EXPECT_EQ(0, ProtoAuth2(*ch, L"alice", L"pw", L"c", 1, s2));
  EXPECT_EQ(32u, s2.size());
  EXPECT_EQ(ERR_AUTH, ProtoAuth2(*ch, L"alice", L"pw", L"c", 7, s2));  // no such view
  EXPECT_EQ(ERR_PASSWORD, ProtoAuth2(*ch, L"alice", L"x", L"c", 1, s2));
  EXPECT_TRUE(InStep(*ch));
}

// Every request with its refusals: the result, the acknowledgement of an
// upload, and the trailer exactly where the client reads one (a missing or
// surplus section would put the next request out of step).
TEST_F(ServerWireTest, RefusalsKeepTheirLayout) {
  auto ch = Connect();
  // /f gets sync id 1 and /d gets 2, which is why the store must still be at 2 when the cases are
  // done.
  WireReply f = PutFile(*ch, L"/f", 0, "abc");
  ASSERT_EQ(SPROTO_RES_OK, f.res);
  ASSERT_EQ(SPROTO_RES_OK, WireNodeOp(*ch, kSession, 0, SFT_DIR, FOP_CREATE, L"/d").res);
  // File uploads in the cases send these three bytes with their hash; directory cases send no
  // body.
  std::string body = Local("body", "xyz");
  const std::wstring hash = WireMd4(body);

  enum Kind { CONNECT, PULL, DOWNLOAD, UPLOAD4, UPLOAD3, REMOVE, NODE };
  struct Case {
    const char* label;
    Kind kind;
    std::wstring session;
    uint64_t sync_id;
    std::wstring path;
    uint8_t type;  // upload and node operation
    uint8_t op;    // node operation
    int want;
  } cases[] = {
      {"connect, unknown session", CONNECT, L"bad", 0, L"", 0, 0, SPROTO_RES_SESSIONERR},
      {"pull, unknown session", PULL, L"bad", 0, L"", 0, 0, SPROTO_RES_SESSIONERR},
      {"download, unknown session", DOWNLOAD, L"bad", 0, L"/f", 0, 0, SPROTO_RES_SESSIONERR},
      {"download, bad path", DOWNLOAD, kSession, 0, L"/a/../f", 0, 0, SPROTO_RES_INVALID},
      {"download, nothing", DOWNLOAD, kSession, 0, L"/none", 0, 0, SPROTO_RES_NOENT},
      {"download, current", DOWNLOAD, kSession, f.obj.sync_id, L"/f", 0, 0, SPROTO_RES_UPTODATE},
      {"upload4, unknown session", UPLOAD4, L"", 0, L"/n", SFT_FILE, 0, SPROTO_RES_SESSIONERR},
      {"upload4, bad path", UPLOAD4, kSession, 0, L"f", SFT_FILE, 0, SPROTO_RES_INVALID},
      {"upload4, dir over file", UPLOAD4, kSession, f.obj.sync_id, L"/f", SFT_DIR, 0,
       SPROTO_RES_CONFLICT},
      {"upload4, file over dir", UPLOAD4, kSession, 0, L"/d", SFT_FILE, 0, SPROTO_RES_CONFLICT},
      {"upload4, stale base", UPLOAD4, kSession, 0, L"/f", SFT_FILE, 0, SPROTO_RES_WAIT},
      {"upload4, below a file", UPLOAD4, kSession, 0, L"/f/x", SFT_FILE, 0, SPROTO_RES_WAIT},
      {"upload3, unknown session", UPLOAD3, L"bad", 0, L"/n", SFT_FILE, 0, SPROTO_RES_SESSIONERR},
      {"upload3, bad path", UPLOAD3, kSession, 0, L"/a//b", SFT_FILE, 0, SPROTO_RES_INVALID},
      {"upload3, stale base", UPLOAD3, kSession, 0, L"/f", SFT_FILE, 0, SPROTO_RES_WAIT},
      {"upload3, dir over file", UPLOAD3, kSession, f.obj.sync_id, L"/f", SFT_DIR, 0,
       SPROTO_RES_CONFLICT},
      {"remove, unknown session", REMOVE, L"bad", 9, L"/f", 0, 0, SPROTO_RES_SESSIONERR},
      {"remove, bad path", REMOVE, kSession, 9, L"/..", 0, 0, SPROTO_RES_INVALID},
      {"remove, nothing", REMOVE, kSession, 9, L"/none", 0, 0, SPROTO_RES_NOENT},
      {"remove, newer on server", REMOVE, kSession, 0, L"/f", 0, 0, SPROTO_RES_WAIT},
      {"node, unknown session", NODE, L"bad", 0, L"/n", SFT_DIR, FOP_CREATE, SPROTO_RES_SESSIONERR},
      {"node, patch", NODE, kSession, 0, L"/n", SFT_FILE, FOP_PATCH, SPROTO_RES_INVALID},
      {"node, bad path", NODE, kSession, 0, L"/n/.", SFT_DIR, FOP_CREATE, SPROTO_RES_INVALID},
      {"node, dir over file", NODE, kSession, 0, L"/f", SFT_DIR, FOP_CREATE, SPROTO_RES_CONFLICT},
      {"node, delete nothing", NODE, kSession, 0, L"/none", SFT_FILE, FOP_DEL, SPROTO_RES_NOENT},
      {"node, delete newer", NODE, kSession, 0, L"/f", SFT_FILE, FOP_DEL, SPROTO_RES_WAIT},
      {"node, rm-dir on a file", NODE, kSession, f.obj.sync_id, L"/f", SFT_DIR, FOP_DEL,
       SPROTO_RES_CONFLICT},
      {"node, rm-file on a directory", NODE, kSession, 9, L"/d", SFT_FILE, FOP_DEL,
       SPROTO_RES_CONFLICT},
  };
  // A stale base is base 0 on an existing path, and 9 is a sync id past anything stored. Each
  // case's helper must read exactly the reply layout of its request.
  for (const Case& c : cases) {
    WireReply r;
    // Connect and node-operation replies have no alive trailer; all others carry one, valued 30.
    bool wants_alive = true;
    switch (c.kind) {
      case CONNECT:
        r = WireConnect(*ch, c.session);
        wants_alive = false;
        break;
      case PULL:
        r = WirePull(*ch, c.session, c.sync_id);
        break;
      case DOWNLOAD:
        r = WireDownload(*ch, c.session, c.sync_id, c.path, work.Sub("down"));
        break;
      case UPLOAD4:
      case UPLOAD3:
        r = WireUpload(*ch, c.kind == UPLOAD4 ? SCMD_EVT_RECV_2 : SCMD_EVT_RECV, c.session,
                       c.sync_id, c.path, c.type, c.type == SFT_FILE ? body : "", false, 3, hash,
                       1);
        // An upload refused before its content acknowledges no blocks.
        EXPECT_EQ(0u, r.ack) << c.label;
        break;
      case REMOVE:
        r = WireRemove(*ch, c.session, c.sync_id, c.path);
        break;
      case NODE:
        r = WireNodeOp(*ch, c.session, c.sync_id, c.type, c.op, c.path);
        wants_alive = false;
        break;
    }
    ASSERT_EQ(0, r.rc) << c.label;
    EXPECT_EQ(c.want, r.res) << c.label;
    EXPECT_EQ(wants_alive, r.alive_read) << c.label;
    if (wants_alive) {
      EXPECT_EQ(30u, r.alive) << c.label;
    }
    // ASSERT stops at the first desync, since every later case would read a misaligned reply.
    ASSERT_TRUE(InStep(*ch)) << c.label;
  }
  // Nothing of the refused requests reached the store.
  EXPECT_EQ(2u, server->store().CurrentSyncId());
  EXPECT_EQ("abc", Stored("/f"));
}

TEST_F(ServerWireTest, RoundTripsAreByteIdentical) {
  auto ch = Connect();
  struct Case {
    const char* label;
    size_t size;
    uint8_t cmd;
  } cases[] = {
      {"empty", 0, SCMD_EVT_RECV_2},        {"one byte", 1, SCMD_EVT_RECV},
      {"one block", 8192, SCMD_EVT_RECV_2}, {"block and a byte", 8193, SCMD_EVT_RECV},
      {"3 MiB", 3 << 20, SCMD_EVT_RECV_2},
  };
  // The seed rises per case, so each file's random bytes differ. The sizes straddle 8192 and
  // alternate the two upload commands.
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::string bytes = RandomBytes(c.size, seed++);
    const std::wstring path = L"/dir/" + FromUTF8(c.label);
    WireReply up = PutFile(*ch, path, 0, bytes, c.cmd);
    ASSERT_EQ(0, up.rc) << c.label;
    ASSERT_EQ(SPROTO_RES_OK, up.res) << c.label;
    // Both offered blocks are acknowledged for a file upload.
    EXPECT_EQ(BLK_FILE | BLK_COMMON_ATTR, up.ack) << c.label;
    EXPECT_EQ(1234567u, up.mtime) << c.label;
    EXPECT_EQ(path, up.obj.path) << c.label;
    // Base 0 gives the client no version to diff against, so the content comes whole.
    WireReply down = WireDownload(*ch, kSession, 0, path, work.Sub("down"));
    ASSERT_EQ(0, down.rc) << c.label;
    ASSERT_EQ(SPROTO_RES_OK, down.res) << c.label;
    EXPECT_EQ(up.obj.sync_id, down.obj.sync_id) << c.label;
    EXPECT_EQ(0, down.is_delta) << c.label;
    EXPECT_EQ(c.size, down.size) << c.label;
    EXPECT_EQ(WireMd4(Local("x", bytes)), down.hash) << c.label;
    EXPECT_EQ(1234567u, down.mtime) << c.label;
    EXPECT_TRUE(ReadTextFile(work.Sub("down")) == bytes) << c.label;
  }
  // A directory comes back as type 1 with its attributes only.
  ASSERT_EQ(SPROTO_RES_OK, WireUpload(*ch, SCMD_EVT_RECV_2, kSession, 0, L"/emptydir", SFT_DIR, "",
                                      false, 0, L"", 77)
                               .res);
  WireReply dir = WireDownload(*ch, kSession, 0, L"/emptydir", work.Sub("down"));
  EXPECT_EQ(SPROTO_RES_OK, dir.res);
  EXPECT_EQ(SFT_DIR, dir.type);
  EXPECT_EQ(BLK_COMMON_ATTR, dir.blocks);
  EXPECT_EQ(77u, dir.mtime);
  // A directory uploaded again is answered with its existing version.
  WireReply again =
      WireUpload(*ch, SCMD_EVT_RECV_2, kSession, 0, L"/emptydir", SFT_DIR, "", false, 0, L"", 99);
  EXPECT_EQ(SPROTO_RES_OK, again.res);
  EXPECT_EQ(dir.obj.sync_id, again.obj.sync_id);
  EXPECT_EQ(77u, again.mtime);
}

// The blocks a download asks for are optional on the wire: without them
// the client gets everything, with them only what it named.
TEST_F(ServerWireTest, DownloadsSendTheBlocksAskedFor) {
  auto ch = Connect();
  WireReply up = PutFile(*ch, L"/f", 0, "content");
  ASSERT_EQ(SPROTO_RES_OK, up.res);
  struct Case {
    const char* label;
    bool send_blocks;
    uint32_t blocks;
    uint32_t want;
  } cases[] = {
      {"no block request", false, 0, BLK_FILE | BLK_COMMON_ATTR},
      {"attributes only", true, BLK_COMMON_ATTR, BLK_COMMON_ATTR},
      {"everything", true, BLK_FILE | BLK_COMMON_ATTR, BLK_FILE | BLK_COMMON_ATTR},
  };
  for (const Case& c : cases) {
    // The request is built by hand so the block section can be left out entirely.
    int rc = ProtoWriteBasicRequest(*ch, SCMD_EVT_SEND, 0, kSession);
    ObjectID obj;
    obj.path = L"/f";
    if (rc >= 0)
      rc = ProtoWriteObjectId(*ch, obj);
    if (rc >= 0 && c.send_blocks)
      rc = ProtoWriteSection(*ch, SPROTO_ID_SYNC_BLOCK, c.blocks);
    if (rc >= 0)
      rc = ch->FlushWrite(0);
    int res = 0;
    if (rc >= 0)
      rc = ProtoReadResponse(*ch, SCMD_EVT_SEND, res);
    ASSERT_EQ(0, rc) << c.label;
    ASSERT_EQ(SPROTO_RES_OK, res) << c.label;
    ObjectID got;
    uint8_t type = 9;
    uint32_t blocks = 0;
    CommonAttributeBlock attr;
    ASSERT_GT(ProtoReadObjectId(*ch, got), 0) << c.label;
    ASSERT_GT(ProtoReadSection(*ch, SPROTO_ID_FILETYPE, type), 0) << c.label;
    ASSERT_GT(ProtoReadSection(*ch, SPROTO_ID_DATA_BLOCK, blocks), 0) << c.label;
    EXPECT_EQ(c.want, blocks) << c.label;
    // Every case's `want` includes BLK_COMMON_ATTR, so the attribute block is always read.
    ASSERT_GT(ProtoReadCommonAttributeBlock(*ch, attr), 0) << c.label;
    EXPECT_EQ(1234567u, attr.mtime) << c.label;
    if (blocks & BLK_FILE) {
      uint64_t size = 0;
      std::wstring hash;
      uint8_t is_delta = 9;
      ASSERT_GT(ProtoReadSection(*ch, SPROTO_ID_FILESIZE, size), 0) << c.label;
      ASSERT_GT(ProtoReadSection(*ch, SPROTO_ID_FILEHASH, hash), 0) << c.label;
      ASSERT_EQ(0, ProtoReadFile(*ch, is_delta, FromUTF8(work.Sub("down")))) << c.label;
      EXPECT_EQ("content", ReadTextFile(work.Sub("down"))) << c.label;
    }
    uint32_t alive = 0;
    // The trailer follows the last section, whichever blocks were sent.
    ASSERT_GT(ProtoReadSection(*ch, SPROTO_ID_ALIVE, alive), 0) << c.label;
    ASSERT_TRUE(InStep(*ch)) << c.label;
  }
}

TEST_F(ServerWireTest, DeltasInBothDirections) {
  auto ch = Connect();
  // v2 differs from v1 in 10 bytes at offset 500000 plus a 4-byte tail. It is 1048580 bytes, so
  // each delta must stay under 104858 bytes.
  const std::string v1 = RandomBytes(1 << 20, 7);
  std::string v2 = v1;
  v2.replace(500000, 10, "0123456789");
  v2 += "tail";
  WireReply up1 = PutFile(*ch, L"/big", 0, v1);
  ASSERT_EQ(SPROTO_RES_OK, up1.res);

  // Upload: a delta against the signature of the version this client holds.
  std::string v1_path = Local("v1", v1), v2_path = Local("v2", v2);
  // The client side builds its delta with rsapi against the signature of its own v1.
  ASSERT_EQ(0, RSCalcSign(FromUTF8(v1_path), FromUTF8(work.Sub("v1.sig"))));
  ASSERT_EQ(0, RSCalcDelta(FromUTF8(work.Sub("v1.sig")), FromUTF8(v2_path),
                           FromUTF8(work.Sub("up.delta"))));
  // Sent as a delta on up1's sync id, announcing v2's size and hash.
  WireReply up2 = WireUpload(*ch, SCMD_EVT_RECV_2, kSession, up1.obj.sync_id, L"/big", SFT_FILE,
                             work.Sub("up.delta"), true, v2.size(), WireMd4(v2_path), 5);
  ASSERT_EQ(0, up2.rc);
  ASSERT_EQ(SPROTO_RES_OK, up2.res);
  EXPECT_LT(up2.wire_len, v2.size() / 10);
  EXPECT_TRUE(Stored("/big") == v2);

  // Download: a client still at v1 gets a delta and patches its copy.
  WireReply down = WireDownload(*ch, kSession, up1.obj.sync_id, L"/big", work.Sub("down.delta"));
  ASSERT_EQ(0, down.rc);
  ASSERT_EQ(SPROTO_RES_OK, down.res);
  EXPECT_EQ(1, down.is_delta);
  EXPECT_LT(down.wire_len, v2.size() / 10);
  ASSERT_EQ(0, RSPatchFile(FromUTF8(v1_path), FromUTF8(work.Sub("down.delta")),
                           FromUTF8(work.Sub("patched"))));
  EXPECT_TRUE(ReadTextFile(work.Sub("patched")) == v2);
  EXPECT_EQ(WireMd4(v2_path), down.hash);

  // A delta against a version the server does not have as current, and a
  // delta that does not rebuild the announced content, are errors; the
  // stored content stays.
  WireReply stale =
      WireUpload(*ch, SCMD_EVT_RECV_2, kSession, up2.obj.sync_id + 100, L"/big", SFT_FILE,
                 work.Sub("up.delta"), true, v2.size(), WireMd4(v2_path), 5);
  // A delta on a base 100 ahead of the current version is an error, not a wait.
  EXPECT_EQ(SPROTO_RES_ERR, stale.res);
  WireReply wrong = WireUpload(*ch, SCMD_EVT_RECV_2, kSession, up2.obj.sync_id, L"/big", SFT_FILE,
                               work.Sub("up.delta"), true, v2.size(), WireMd4(v1_path), 5);
  EXPECT_EQ(SPROTO_RES_ERR, wrong.res);
  EXPECT_TRUE(wrong.alive_read);
  EXPECT_TRUE(Stored("/big") == v2);
  // A whole file whose hash does not match is refused the same way.
  WireReply bad = WireUpload(*ch, SCMD_EVT_RECV_2, kSession, up2.obj.sync_id, L"/big", SFT_FILE,
                             v1_path, false, v1.size(), WireMd4(v2_path), 5);
  // Uploading v1 whole while announcing v2's hash fails the hash check, with the stored v2 intact.
  EXPECT_EQ(SPROTO_RES_ERR, bad.res);
  EXPECT_TRUE(Stored("/big") == v2);
  EXPECT_TRUE(InStep(*ch));
}

// The client hears nothing while the server makes a delta, and gives up
// after 60 s: past the time limit the file goes whole.
TEST_F(ServerWireTest, ADeltaPastItsTimeLimitIsSentWhole) {
  server->Stop();
  // With the limit at 0, Delta gets 0 ms, so even a three-byte change comes back whole.
  options.delta_time_limit_sec = 0;
  Start();
  auto ch = Connect();
  const std::string v1 = RandomBytes(1 << 20, 8);
  std::string v2 = v1;
  v2.replace(1000, 3, "abc");
  WireReply up1 = PutFile(*ch, L"/big", 0, v1);
  ASSERT_EQ(SPROTO_RES_OK, up1.res);
  // The second upload builds on up1, so the download from up1 would otherwise qualify for a delta.
  ASSERT_EQ(SPROTO_RES_OK, PutFile(*ch, L"/big", up1.obj.sync_id, v2).res);
  WireReply down = WireDownload(*ch, kSession, up1.obj.sync_id, L"/big", work.Sub("down"));
  ASSERT_EQ(0, down.rc);
  ASSERT_EQ(SPROTO_RES_OK, down.res);
  EXPECT_EQ(0, down.is_delta);
  EXPECT_TRUE(ReadTextFile(work.Sub("down")) == v2);
  EXPECT_TRUE(InStep(*ch));
}

TEST_F(ServerWireTest, DeletedPathComesBackWithBaseZero) {
  auto ch = Connect();
  WireReply up = PutFile(*ch, L"/p/f", 0, "one");
  ASSERT_EQ(SPROTO_RES_OK, up.res);
  // Removing /p removes /p/f with it.
  WireReply rm = WireRemove(*ch, kSession, up.obj.sync_id, L"/p");
  ASSERT_EQ(SPROTO_RES_OK, rm.res);
  WireReply down = WireDownload(*ch, kSession, 0, L"/p/f", work.Sub("down"));
  EXPECT_EQ(SPROTO_RES_NOENT, down.res);
  // A client that knew the path before the deletion must wait for it ...
  EXPECT_EQ(SPROTO_RES_WAIT, PutFile(*ch, L"/p/f", up.obj.sync_id, "two").res);
  // ... while a creation is a creation.
  WireReply again = PutFile(*ch, L"/p/f", 0, "three");
  ASSERT_EQ(SPROTO_RES_OK, again.res);
  EXPECT_EQ("three", Stored("/p/f"));
  // A client that saw the first version learns the path's present state.
  WireReply pull = WirePull(*ch, kSession, up.obj.sync_id);
  ASSERT_EQ(SPROTO_RES_OK, pull.res);
  // The first event is for the removal of the first version; only the second event, the new
  // creation, is checked.
  ASSERT_EQ(2u, pull.events.size());
  EXPECT_EQ(L"/p/f", pull.events[1].m_path);
  EXPECT_EQ(Event::EV_CREATE, pull.events[1].m_type);
  EXPECT_EQ(again.obj.sync_id, pull.events[1].m_syncID);
}

TEST_F(ServerWireTest, TwoClientsChangingOnePath) {
  auto a = Connect();
  WireReply base = PutFile(*a, L"/shared", 0, "base");
  ASSERT_EQ(SPROTO_RES_OK, base.res);
  // Atomic, as four threads count into them. Any connect or transfer failure lands in `other`.
  std::atomic<int> ok{0}, wait{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i]() {
      Channel ch;
      // Each thread opens its own Channel; a channel is not shared between threads.
      if (ch.Open("127.0.0.1", server->port(), false) != 0) {
        ++other;
        return;
      }
      ch.SetPollWait(200);
      std::string bytes = RandomBytes(200000, 100 + i);
      std::string p = work.Sub("c" + std::to_string(i));
      WriteTextFile(p, bytes);
      // All four build on the same version with different 200000-byte contents. Only one can
      // commit, and the tests expect WAIT for the other three.
      WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, kSession, base.obj.sync_id, L"/shared",
                               SFT_FILE, p, false, bytes.size(), WireMd4(p), 9);
      if (r.rc == 0 && r.res == SPROTO_RES_OK) {
        ++ok;
      } else if (r.rc == 0 && r.res == SPROTO_RES_WAIT) {
        ++wait;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Exactly one upload wins.
  EXPECT_EQ(1, ok.load());
  EXPECT_EQ(3, wait.load());
  EXPECT_EQ(0, other.load());
  WireReply pull = WirePull(*a, kSession, base.obj.sync_id);
  // The winner adds a single event after the base.
  ASSERT_EQ(1u, pull.events.size());
  WireReply down = WireDownload(*a, kSession, 0, L"/shared", work.Sub("down"));
  // The downloaded bytes hash to the announced hash, so the winner's content was stored whole.
  EXPECT_EQ(WireMd4(work.Sub("down")), down.hash);
  EXPECT_EQ(200000u, down.size);
}

TEST_F(ServerWireTest, RestartKeepsStateAndSessions) {
  // The first connection is closed at the end of this scope, before the server stops.
  std::wstring session;
  {
    auto ch = Connect();
    ASSERT_EQ(0, ProtoWriteAuthRequest(*ch, L"alice", L"pw", L"c"));
    ASSERT_EQ(0, ProtoReadAuthResult(*ch, session));
    ASSERT_EQ(SPROTO_RES_OK, PutFile(*ch, L"/kept", 0, "kept bytes").res);
  }
  // Both the login session and the stored file must survive the restart.
  server->Stop();
  Start();
  auto ch = Connect();
  EXPECT_EQ(SPROTO_RES_OK, WireConnect(*ch, session).res);
  WireReply pull = WirePull(*ch, session, 0);
  ASSERT_EQ(SPROTO_RES_OK, pull.res);
  // "kept bytes" is 10 bytes and the only change, so the pull from 0 ends at sync id 1.
  EXPECT_EQ(1u, pull.sync_id);
  ASSERT_EQ(1u, pull.events.size());
  EXPECT_EQ(L"/kept", pull.events[0].m_path);
  EXPECT_EQ(10u, pull.events[0].m_size);
  WireReply down = WireDownload(*ch, session, 0, L"/kept", work.Sub("down"));
  EXPECT_EQ("kept bytes", ReadTextFile(work.Sub("down")));
}

TEST_F(ServerWireTest, PullPaging) {
  server->Stop();
  // With max_events 3, the tests expect a page to close at the first change boundary at or after
  // three events.
  options.max_events = 3;
  Start();
  auto ch = Connect();
  for (const wchar_t* p : {L"/a", L"/b", L"/c", L"/d/1", L"/d/2", L"/e"}) {
    ASSERT_EQ(SPROTO_RES_OK, PutFile(*ch, p, 0, "x").res);  // /d is 4, /e is 7
  }
  ASSERT_EQ(SPROTO_RES_OK, WireRemove(*ch, kSession, 7, L"/d").res);  // 8: three tombstones
  struct Case {
    const char* label;
    uint64_t from;
    std::vector<size_t> sizes;
    std::vector<uint64_t> ids;
  } cases[] = {
      // /b /c /e, cut after /e; then the three tombstones of 8.
      {"cut between changes", 1, {3, 3}, {7, 8}},
      // /c /e /d reach the limit inside change 8, which goes along whole.
      {"cut inside a change", 2, {5}, {8}},
  };
  // Each page's sync id must equal its last event's id and becomes the next `from`. An empty page
  // ends the paging at the current id 8, and `guard` caps the loop at 10 pages.
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    std::vector<uint64_t> ids;
    uint64_t from = c.from;
    for (int guard = 0; guard < 10; ++guard) {
      WireReply r = WirePull(*ch, kSession, from);
      ASSERT_EQ(SPROTO_RES_OK, r.res) << c.label;
      if (r.events.empty()) {
        EXPECT_EQ(8u, r.sync_id) << c.label;
        break;
      }
      sizes.push_back(r.events.size());
      ids.push_back(r.sync_id);
      EXPECT_EQ(r.sync_id, r.events.back().m_syncID) << c.label;
      from = r.sync_id;
    }
    EXPECT_EQ(c.sizes, sizes) << c.label;
    EXPECT_EQ(c.ids, ids) << c.label;
  }
}

// A client of another platform may offer its attribute block; once it is
// acknowledged the client sends it, and the server must take it off the
// stream whatever kind of object the upload is.
TEST_F(ServerWireTest, AcknowledgedAttributeBlocksAreTakenOffTheStream) {
  auto ch = Connect();
  const std::string mac = Local("mac", RandomBytes(9000, 3));
  struct Case {
    const char* label;
    std::wstring path;
    uint8_t type;
  } cases[] = {
      {"new directory", L"/md", SFT_DIR},
      {"existing directory", L"/md", SFT_DIR},
      {"file", L"/mf", SFT_FILE},
  };
  for (const Case& c : cases) {
    const bool file = c.type == SFT_FILE;
    const std::string body = Local("body", "content");
    // BLK_MAC_ATTR is offered every time, with content only for the file.
    const uint32_t offered =
        BLK_COMMON_ATTR | BLK_MAC_ATTR | (file ? static_cast<uint32_t>(BLK_FILE) : 0u);
    WireUploadHead h;
    h.cmd = SCMD_EVT_RECV;
    h.session = kSession;
    h.path = c.path;
    h.type = c.type;
    h.offered = offered;
    h.mtime = 5;
    h.size = 7;
    h.hash = WireMd4(body);
    h.mac_size = 9000;
    h.mac_hash = WireMd4(mac);
    uint32_t ack = 0;
    // The server must acknowledge every offered block, including the foreign one.
    ASSERT_GE(WireSendUploadHead(*ch, h, &ack), 0) << c.label;
    ASSERT_EQ(offered, ack) << c.label;
    if (file) {
      ASSERT_EQ(0, ProtoWriteFile(*ch, 0, FromUTF8(body))) << c.label;
    }
    // The 9000-byte foreign block follows the content, or comes alone for a directory. The second
    // case reaches the existing-directory path.
    ASSERT_EQ(0, ProtoWriteFile(*ch, 0, FromUTF8(mac))) << c.label;
    int res = 0;
    ASSERT_EQ(0, ProtoReadResponse(*ch, SCMD_EVT_RECV, res)) << c.label;
    ASSERT_EQ(SPROTO_RES_OK, res) << c.label;
    ObjectID got;
    CommonAttributeBlock attr;
    uint32_t alive = 0;
    ASSERT_GE(ProtoReadObjectId(*ch, got), 0) << c.label;
    ASSERT_GE(ProtoReadCommonAttributeBlock(*ch, attr), 0) << c.label;
    ASSERT_GE(ProtoReadSection(*ch, SPROTO_ID_ALIVE, alive), 0) << c.label;
    EXPECT_EQ(c.path, got.path) << c.label;
    ASSERT_TRUE(InStep(*ch)) << c.label;
  }
  EXPECT_EQ("content", Stored("/mf"));
}

TEST_F(ServerWireTest, HostilePathsWriteNothingOutsideTheRoot) {
  TestDir outside;
  // A link inside the served tree that points outside it.
  ASSERT_EQ(0, symlink(outside.path().c_str(), (root.path() + "/files/link").c_str()));
  auto ch = Connect();
  // Enough ".." to climb past any root, then into the outside directory.
  const std::string escape = "/../../../../../../.." + outside.path() + "/x";
  std::vector<std::string> hostile = {
      escape, "/link/x", "relative", "/a/\x01", std::string("/a\0/../x", 8), "/a\xc0\xaf",
  };
  std::string body = Local("body", "payload");
  // Each path is tried both as a file upload and as a directory creation, and neither may succeed.
  for (const std::string& p : hostile) {
    WireReply r = WireUpload(*ch, SCMD_EVT_RECV_2, kSession, 0, FromUTF8(p), SFT_FILE, body, false,
                             7, WireMd4(body), 1);
    ASSERT_EQ(0, r.rc) << p;
    EXPECT_NE(SPROTO_RES_OK, r.res) << p;
    WireReply d = WireNodeOp(*ch, kSession, 0, SFT_DIR, FOP_CREATE, FromUTF8(p));
    EXPECT_NE(SPROTO_RES_OK, d.res) << p;
    ASSERT_TRUE(InStep(*ch)) << p;
  }
  // A zero byte inside a wide string is refused, not cut at.
  {
    ASSERT_EQ(0, ProtoWriteBasicRequest(*ch, SCMD_EVT_REMOVE, 0, kSession));
    ASSERT_GE(ProtoWriteSection(*ch, SPROTO_ID_SID, static_cast<uint64_t>(99)), 0);
    const char raw[] = "/f\0/x";
    // sizeof includes the zero after "/f", so the path goes on the wire with its embedded zero
    // intact.
    ASSERT_GE(ProtoWriteSection(*ch, SPROTO_ID_PATH, raw, sizeof(raw)), 0);
    ASSERT_EQ(0, ch->FlushWrite(0));
    int res = 0;
    ASSERT_EQ(0, ProtoReadResponse(*ch, SCMD_EVT_REMOVE, res));
    EXPECT_EQ(SPROTO_RES_INVALID, res);
    uint32_t alive = 0;
    EXPECT_GT(ProtoReadSection(*ch, SPROTO_ID_ALIVE, alive), 0);
  }
  struct stat st;
  // Nothing appeared outside the root and no sync id was used.
  EXPECT_NE(0, lstat((outside.path() + "/x").c_str(), &st));
  EXPECT_EQ(0u, server->store().CurrentSyncId());
}

TEST_F(ServerWireTest, MalformedRequestsEndOnlyTheirConnection) {
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"bad magic", std::string("\x25\x52\x18\x15\x28\x0b\x00\x00", 8)},
      {"unknown command", std::string("\x25\x52\x18\x14\x28\x02\x00\x00", 8)},
      {"unexpected section", std::string("\x25\x52\x18\x14\x28\x06\x00\x00\x09", 9)},
  };
  // Each malformed request gets a fresh connection that must close within 20 s. A last connection
  // shows the server still serves others.
  for (const Case& c : cases) {
    auto ch = Connect();
    ASSERT_EQ(0, ch->Write(c.bytes.data(), c.bytes.size())) << c.label;
    ASSERT_EQ(0, ch->FlushWrite(0)) << c.label;
    EXPECT_TRUE(ClosedWithin(*ch, 20)) << c.label;
  }
  auto ch = Connect();
  EXPECT_TRUE(InStep(*ch));
}

// The body of an upload is the client's word against what it announced; a
// body that does not keep to it ends the connection and stores nothing.
TEST_F(ServerWireTest, UploadBodiesBeyondWhatWasAnnouncedEndTheConnection) {
  // A valid length header for the 7 announced bytes, shared by the cases that break only the block
  // after it.
  const std::string header7 = HexBytes("19 00  15 00 00 00 00 00 00 00 07");
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"length above the announced size", HexBytes("19 00  15 00 00 00 00 00 10 00 00") +
                                              HexBytes("18 00 00 00 00  16 00 07") + "payload"},
      {"block past the length", header7 + HexBytes("18 00 00 00 00  16 00 08") + "payload!"},
      {"empty block", header7 + HexBytes("18 00 00 00 00  16 00 00")},
      {"block out of order", header7 + HexBytes("18 00 00 00 01  16 00 07") + "payload"},
  };
  const std::string body = Local("body", "payload");
  // Each case sends a valid head, gets the full acknowledgement, then writes a hand-built body
  // that breaks the announced framing as its label says.
  for (const Case& c : cases) {
    auto ch = Connect();
    WireUploadHead h;
    h.meta = 0;
    h.session = kSession;
    h.path = L"/f";
    h.mtime = 5;
    h.size = 7;
    h.hash = WireMd4(body);
    uint32_t ack = 0;
    ASSERT_GE(WireSendUploadHead(*ch, h, &ack), 0) << c.label;
    ASSERT_EQ(BLK_FILE | BLK_COMMON_ATTR, ack) << c.label;
    ASSERT_EQ(0, ch->Write(c.body.data(), c.body.size())) << c.label;
    ASSERT_EQ(0, ch->FlushWrite(0)) << c.label;
    EXPECT_TRUE(ClosedWithin(*ch, 20)) << c.label;
  }
  // None of the broken uploads stored anything.
  EXPECT_EQ(0u, server->store().CurrentSyncId());
  auto ch = Connect();
  EXPECT_TRUE(InStep(*ch));
}

TEST_F(ServerWireTest, IdleAndSurplusConnectionsAreClosed) {
  server->Stop();
  // An alive value of 1 s and room for a single connection.
  options.alive_sec = 1;
  options.max_connections = 1;
  Start();
  auto first = Connect();
  WireReply conn = WireConnect(*first, kSession);
  ASSERT_EQ(SPROTO_RES_OK, conn.res);
  // The alive value in the reply follows the option.
  EXPECT_EQ(1u, conn.alive);
  // Beyond the bound: accepted and closed at once.
  auto second = Connect();
  EXPECT_TRUE(ClosedWithin(*second, 10));
  // Idle for twice the alive value: closed.
  EXPECT_TRUE(ClosedWithin(*first, 20));
  // The slot is free again.
  bool served = false;
  // The slot frees only once the server notices the closed connection, so this retries for up to
  // 50 × 200 ms = 10 s.
  for (int i = 0; i < 50 && !served; ++i) {
    auto again = Connect();
    served = InStep(*again);
    if (!served) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerWireTest, FaultSwitches) {
  server->Stop();
  // Every second request fails: here the second and fourth. The first, third and the InStep check
  // go through.
  options.fault_error_every = 2;
  Start();
  auto ch = Connect();
  WireReply first = PutFile(*ch, L"/f", 0, "1");
  EXPECT_EQ(SPROTO_RES_OK, first.res);
  WireReply second = PutFile(*ch, L"/g", 0, "2");
  // A failed upload still keeps its layout, with no acknowledged blocks and a trailer.
  EXPECT_EQ(SPROTO_RES_ERR, second.res);
  EXPECT_EQ(0u, second.ack);
  EXPECT_TRUE(second.alive_read);
  WireReply third = WireDownload(*ch, kSession, 0, L"/f", work.Sub("down"));
  EXPECT_EQ(SPROTO_RES_OK, third.res);
  WireReply fourth = WireRemove(*ch, kSession, first.obj.sync_id, L"/f");
  EXPECT_EQ(SPROTO_RES_ERR, fourth.res);
  EXPECT_TRUE(fourth.alive_read);
  EXPECT_TRUE(InStep(*ch));
  ServerObject o;
  // The failed upload stored nothing.
  EXPECT_EQ(STORE_NOENT, server->store().Get("/g", &o));

  server->Stop();
  options.fault_error_every = 0;
  // Each connection is cut after 100 bytes of reply; two connections in turn each get exactly 100.
  options.fault_close_after = 100;
  Start();
  for (int round = 0; round < 2; ++round) {
    auto c = Connect();
    ASSERT_EQ(0, ProtoWritePullEventRequest(*c, kSession, 0));
    // Every byte up to the limit arrives, then the stream ends.
    size_t got = 0;
    uint8_t b = 0;
    c->SetTimeout(20);
    // Reading stops at the close; the 100000 cap bounds the loop if no close comes.
    while (got < 100000 && c->ReadByte(&b) == 0) {
      ++got;
    }
    EXPECT_EQ(100u, got) << round;
  }
}

TEST_F(ServerWireTest, StallSwitchHoldsEveryNthRequestBack) {
  using Clock = std::chrono::steady_clock;
  server->Stop();
  // With a 2-second stall on every second request, even requests take at least 1.9 s and odd ones
  // under 1 s.
  options.fault_stall_every = 2;
  options.fault_stall_sec = 2;
  Start();
  auto ch = Connect();
  for (int request = 1; request <= 4; ++request) {
    const Clock::time_point begun = Clock::now();
    EXPECT_TRUE(InStep(*ch)) << request;
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    if (request % 2 == 0) {
      EXPECT_GE(took, 1.9) << request;
    } else {
      EXPECT_LT(took, 1.0) << request;
    }
  }

  // A stopping server does not sit out a long stall.
  server->Stop();
  // Every request stalls for 600 s, yet Stop must return within 5 s.
  options.fault_stall_every = 1;
  options.fault_stall_sec = 600;
  Start();
  auto stalled = Connect();
  ASSERT_EQ(0, ProtoWriteHeader(*stalled, 0, SCMD_TEST_CONN));
  ASSERT_EQ(0, stalled->FlushWrite(0));
  // Gives the request time to reach the server and enter its stall.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point stopping = Clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopping).count(), 5.0);
}

TEST_F(ServerWireTest, QuotaRefusal) {
  server->Stop();
  // A 10-byte quota.
  options.quota_bytes = 10;
  Start();
  auto ch = Connect();
  EXPECT_EQ(SPROTO_RES_OK, PutFile(*ch, L"/a", 0, "123456").res);
  // 6 stored bytes plus 5 would make 11, over the quota, so the upload is refused before its
  // content with no acknowledged blocks.
  WireReply over = PutFile(*ch, L"/b", 0, "12345");
  EXPECT_EQ(SPROTO_RES_QUOTA, over.res);
  EXPECT_EQ(0u, over.ack);
  EXPECT_TRUE(over.alive_read);
  // 6 + 4 = 10 exactly fits, so the quota is inclusive.
  EXPECT_EQ(SPROTO_RES_OK, PutFile(*ch, L"/b", 0, "1234").res);
}

TEST_F(ServerWireTest, CommandLineClientCalls) {
  AuthInfo auth;
  snprintf(auth.ip, sizeof(auth.ip), "127.0.0.1");
  auth.port = server->port();
  auth.session = kSession;
  ObjectInfo info;
  // The command-line calls go through the node operation; the updator recorded is the session
  // name.
  ASSERT_EQ(0, SFAPICreateDirectory(auth, 0, L"/made", info));
  EXPECT_EQ(SFT_DIR, info.type);
  EXPECT_EQ(FS_EXIST, info.status);
  EXPECT_EQ(L"/made", info.path);
  EXPECT_EQ(L"s1", info.updator);
  uint64_t sync_id = 0;
  std::vector<Event> events;
  ASSERT_EQ(0, SFAPIPullEvent(auth, 0, sync_id, events));
  EXPECT_EQ(info.sync_id, sync_id);
  ASSERT_EQ(1u, events.size());
  EXPECT_TRUE(events[0].isDir());
  ObjectInfo gone;
  ASSERT_EQ(0, SFAPIRemoveDirectory(auth, info.sync_id, L"/made", gone));
  std::vector<Event> removed;
  // Pulling from the creation's id returns only the removal, and the call moves `sync_id` to it.
  ASSERT_EQ(0, SFAPIPullEvent(auth, sync_id, sync_id, removed));
  ASSERT_EQ(1u, removed.size());
  EXPECT_EQ(Event::EV_REMOVE, removed[0].m_type);
  EXPECT_EQ(sync_id, removed[0].m_syncID);
  // A client starting from 0 hears of the removal as well.
  uint64_t from_zero_id = 0;
  std::vector<Event> from_zero;
  ASSERT_EQ(0, SFAPIPullEvent(auth, 0, from_zero_id, from_zero));
  EXPECT_EQ(sync_id, from_zero_id);
  ASSERT_EQ(1u, from_zero.size());
  EXPECT_EQ(Event::EV_REMOVE, from_zero[0].m_type);
  EXPECT_EQ(L"/made", from_zero[0].m_path);
  // An unknown session is refused.
  auth.session = L"wrong";
  EXPECT_EQ(ERR_AUTH, SFAPICreateDirectory(auth, 0, L"/x", info));
}

// The users file is read again when it changes: a user taken out loses
// the sessions it had, one put in may log in, all without a restart. A
// logout ends the one session it names.
TEST_F(ServerWireTest, LoginSessionsFollowTheUsersFileAndEndAtLogout) {
  server->Stop();
  // The users file sits next to the client files in the work directory, not in the served root.
  const std::string users = work.Sub("users");
  auto write_users = [&](const std::string& text) {
    // Replaced the way editors do, so the change is seen at once.
    ASSERT_TRUE(WriteTextFile(users + ".new", text));
    // rename replaces the file in one step, so the server never reads a half-written file.
    ASSERT_EQ(0, rename((users + ".new").c_str(), users.c_str()));
  };
  write_users("alice:pw\nbob:pw\n");
  options.users_file = users;
  options.users = {{"alice", "pw"}, {"bob", "pw"}};
  Start();
  auto ch = Connect();
  // Logs in on the shared channel and returns an empty string on failure.
  auto login = [&](const std::wstring& user) {
    std::wstring session;
    EXPECT_EQ(0, ProtoWriteAuthRequest(*ch, user, L"pw", L"c"));
    return ProtoReadAuthResult(*ch, session) == 0 ? session : std::wstring();
  };
  const std::wstring alice = login(L"alice"), alice2 = login(L"alice"), bob = login(L"bob");
  ASSERT_FALSE(alice.empty() || alice2.empty() || bob.empty());
  ASSERT_EQ(SPROTO_RES_OK, WireConnect(*ch, bob).res);

  write_users("alice:pw\ncarol:pw\n");
  // Taking bob out of the file ends his existing session at once, with no restart.
  EXPECT_EQ(SPROTO_RES_SESSIONERR, WireConnect(*ch, bob).res);
  const std::string body = Local("body", "abc");
  WireReply up = WireUpload(*ch, SCMD_EVT_RECV_2, bob, 0, L"/by-bob", SFT_FILE, body, false, 3,
                            WireMd4(body), 1);
  EXPECT_EQ(SPROTO_RES_SESSIONERR, up.res);
  EXPECT_EQ(0u, up.ack);
  // bob can no longer log in; carol, newly added, can.
  EXPECT_TRUE(login(L"bob").empty());
  EXPECT_FALSE(login(L"carol").empty());
  // Back in the file, bob needs a new login: the old session has ended.
  write_users("alice:pw\nbob:pw\n");
  EXPECT_EQ(SPROTO_RES_SESSIONERR, WireConnect(*ch, bob).res);

  // Logout ends only the session it names: alice2, from the same user, still connects.
  EXPECT_EQ(SPROTO_RES_OK, WireLogout(*ch, alice).res);
  EXPECT_EQ(SPROTO_RES_SESSIONERR, WireConnect(*ch, alice).res);
  EXPECT_EQ(SPROTO_RES_SESSIONERR, WireLogout(*ch, alice).res);
  EXPECT_EQ(SPROTO_RES_OK, WireConnect(*ch, alice2).res);
  // A fixed session belongs to the command line; no client ends it.
  EXPECT_EQ(SPROTO_RES_INVALID, WireLogout(*ch, kSession).res);
  EXPECT_EQ(SPROTO_RES_OK, WireConnect(*ch, kSession).res);
  EXPECT_TRUE(InStep(*ch));
  ServerObject o;
  EXPECT_EQ(STORE_NOENT, server->store().Get("/by-bob", &o));
}

// Whatever a daemon would skip when it pulls, the server does not take.
TEST_F(ServerWireTest, PathsNoClientCanStoreAreRefused) {
  auto ch = Connect();
  const std::string body = Local("body", "abc");
  // One slash plus kWirePathMaxBytes - 1 letters makes exactly kWirePathMaxBytes bytes.
  const std::string longest = "/" + std::string(kWirePathMaxBytes - 1, 'a');
  struct Case {
    const char* label;
    std::string path;
    int want;
  } cases[] = {
      {"C1 control character", "/a\xC2\x85", SPROTO_RES_INVALID},
      {"one byte over the clients' limit", longest + "a", SPROTO_RES_INVALID},
      {"in the daemons' working directory", "/.VelmoraWorkingDirectory/x", SPROTO_RES_INVALID},
      {"at the clients' limit", longest, SPROTO_RES_OK},
  };
  // Each refused path is also tried as a directory creation, which must be refused the same way.
  for (const Case& c : cases) {
    WireReply up = WireUpload(*ch, SCMD_EVT_RECV_2, kSession, 0, FromUTF8(c.path), SFT_FILE, body,
                              false, 3, WireMd4(body), 1);
    ASSERT_EQ(0, up.rc) << c.label;
    EXPECT_EQ(c.want, up.res) << c.label;
    if (c.want != SPROTO_RES_OK) {
      WireReply dir = WireNodeOp(*ch, kSession, 0, SFT_DIR, FOP_CREATE, FromUTF8(c.path));
      EXPECT_EQ(c.want, dir.res) << c.label;
    }
    ASSERT_TRUE(InStep(*ch)) << c.label;
  }
  // Only the path at the limit was stored.
  EXPECT_EQ(1u, server->store().CurrentSyncId());
}

}  // namespace
