#include "lib/proto_upload.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/errors.h"
#include "lib/base/mono_clock_test_util.h"
#include "lib/base/test_util.h"
#include "lib/channel.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"
#include "lib/test_peer.h"

namespace {

constexpr SectionLog kLog = {"worker_debug", "worker-v4"};

std::string Header(uint8_t cmd) {
  return HexBytes("25 52 18 14 28") + std::string(1, static_cast<char>(cmd)) + HexBytes("00 00");
}

std::string Int(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

std::string Sec8(uint8_t id, uint8_t v) {
  return Int(id, 1) + Int(v, 1);
}
std::string Sec32(uint8_t id, uint32_t v) {
  return Int(id, 1) + Int(v, 4);
}
std::string Sec64(uint8_t id, uint64_t v) {
  return Int(id, 1) + Int(v, 8);
}
// A text section: its bytes and a terminating zero.
std::string Text(uint8_t id, const std::string& s) {
  return Int(id, 1) + Int(s.size() + 1, 2) + s + std::string(1, '\0');
}
// A byte string: exactly its bytes.
std::string Bytes(uint8_t id, const std::string& s) {
  return Int(id, 1) + Int(s.size(), 2) + s;
}

std::string ObjectId(uint64_t sid, const std::string& path) {
  return Sec64(SPROTO_ID_SID, sid) + Text(SPROTO_ID_PATH, path);
}

// What the server answers after the content: the result, on OK the object
// id and the stored time, then the alive value.
std::string Response(uint8_t cmd, uint8_t res, const std::string& path, uint64_t sid,
                     uint32_t mtime, uint32_t alive) {
  std::string out = Header(cmd) + Sec8(SPROTO_ID_RES, res);
  if (res == SPROTO_RES_OK) {
    out += ObjectId(sid, path) + Sec32(SPROTO_ID_FILETIME, mtime);
  }
  return out + Sec32(SPROTO_ID_ALIVE, alive);
}

std::string Ack(uint32_t blocks) {
  return Sec32(SPROTO_ID_DATA_BLOCK, blocks);
}

// A file upload offering content from `body`.
UploadContext FileUpload(const std::string& body, uint8_t type) {
  UploadContext ctx;
  UploadRequest& req = ctx.request;
  req.session = L"s";
  req.meta_blocks = META_PROTO_VERSION | META_FILTER_VERSION;
  req.proto_version = {4, 0, 0};
  req.filter_version = {1, 1, 0};
  req.obj.sync_id = 7;
  req.obj.path = L"/a";
  req.new_obj_type = SFT_FILE;
  req.data_blocks = BLK_COMMON_ATTR | BLK_FILE;
  req.common_attr.mtime = 0x01020304;
  req.file.type = type;
  req.file.size = 3;
  req.file.hash = L"h";
  req.file.tmpfile = std::wstring(body.begin(), body.end());
  return ctx;
}

class ProtoUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProtoInit(kProtoDefaultVersion);
    ASSERT_TRUE(WriteTextFile(body_, "xyz"));
  }
  TestDir dir_;
  const std::string body_ = dir_.Sub("body");
};

// The request of protocol 4 offering `offered`, as FileUpload fills it;
// protocol 3 sends neither the meta blocks nor the versions.
std::string Request(int version, uint32_t offered, uint8_t type) {
  const uint8_t cmd = version == 3 ? SCMD_EVT_RECV : SCMD_EVT_RECV_2;
  std::string out = Header(cmd) + Text(SPROTO_ID_SESSION, "s");
  if (version == 4) {
    out += Sec32(SPROTO_ID_META_BLOCK, 3) + Bytes(SPROTO_ID_PROTO_VERSION_2, "4.0.0") +
           Bytes(SPROTO_ID_FILTER_VERSION, "1.1.0");
  }
  out += ObjectId(7, "/a") + Sec8(SPROTO_ID_FILETYPE, SFT_FILE) + Sec32(SPROTO_ID_SYNC_BLOCK, 3) +
         Sec32(SPROTO_ID_DATA_BLOCK, offered) + Sec32(SPROTO_ID_FILETIME, 0x01020304);
  if (offered & BLK_FILE) {
    out += Sec8(SPROTO_ID_DELTATYPE, type) + Sec64(SPROTO_ID_FILESIZE, 3) +
           Text(SPROTO_ID_FILEHASH, "h");
  }
  return out;
}

// The request of each protocol version, section by section. With an
// acknowledgement of 0 nothing follows it.
TEST_F(ProtoUploadTest, RequestOnTheWireByProtocolVersion) {
  const struct {
    int version;
    uint8_t cmd;
  } cases[] = {{4, SCMD_EVT_RECV_2}, {3, SCMD_EVT_RECV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    LoopbackWire w(Ack(0) + Response(c.cmd, SPROTO_RES_WAIT, "", 0, 0, 30));
    ASSERT_TRUE(w.ok());
    UploadContext ctx = FileUpload(body_, 1);
    ASSERT_EQ(ProtoUploadObject(w.ch, c.version, ctx, kLog), 0);
    EXPECT_EQ(ctx.response.code, SPROTO_RES_WAIT);
    EXPECT_EQ(ctx.response.alive, 30u);
    EXPECT_EQ(ctx.request.data_blocks, static_cast<uint32_t>(BLK_COMMON_ATTR | BLK_FILE))
        << "an acknowledgement of 0 leaves the offer as it was";
    EXPECT_EQ(ToHex(w.Sent()), ToHex(Request(c.version, BLK_COMMON_ATTR | BLK_FILE, 1)));
  }
}

// Only what the server asks for is sent, and the accepted reply is read
// whole: a file the server wants goes as a transfer of its bytes; a reply
// about the path asked about is taken, one about another path or an
// acknowledgement of a block never offered ends the exchange as a protocol
// error, with nothing more sent and the connection to be dropped.
TEST_F(ProtoUploadTest, AcknowledgementAndReplyMustAnswerTheRequest) {
  const std::string file_data = Sec8(SPROTO_ID_DELTATYPE, 0) + Sec64(SPROTO_ID_DELTALEN, 3) +
                                Sec32(SPROTO_ID_DELTAID, 0) + Bytes(SPROTO_ID_DELTADATA, "xyz");
  const struct {
    const char* label;
    uint32_t offered;
    std::string reply;
    int want_rc;
    std::string data_sent;  // after the request
    uint32_t blocks_after;
    uint64_t sid;
    uint32_t alive;
  } cases[] = {
      {"content asked for and stored", BLK_COMMON_ATTR | BLK_FILE,
       Ack(BLK_COMMON_ATTR | BLK_FILE) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30),
       0, file_data, BLK_COMMON_ATTR | BLK_FILE, 12, 30},
      {"attributes only asked for", BLK_COMMON_ATTR | BLK_FILE,
       Ack(BLK_COMMON_ATTR) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30), 0, "",
       BLK_COMMON_ATTR, 12, 30},
      {"nothing asked for, accepted all the same", BLK_COMMON_ATTR | BLK_FILE,
       Ack(0) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30), 0, "",
       BLK_COMMON_ATTR | BLK_FILE, 12, 30},
      {"reply about another path", BLK_COMMON_ATTR | BLK_FILE,
       Ack(BLK_COMMON_ATTR | BLK_FILE) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/b", 12, 99, 30),
       ERR_PROTO, file_data, BLK_COMMON_ATTR | BLK_FILE, 12, 0},
      {"reply about the path in other case", BLK_COMMON_ATTR | BLK_FILE,
       Ack(0) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/A", 12, 99, 30), ERR_PROTO, "",
       BLK_COMMON_ATTR | BLK_FILE, 12, 0},
      {"a block never offered", BLK_COMMON_ATTR | BLK_FILE,
       Ack(BLK_COMMON_ATTR | BLK_FILE | BLK_MAC_ATTR) +
           Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30),
       ERR_PROTO, "", BLK_COMMON_ATTR | BLK_FILE, 0, 0},
      {"content asked of an offer without it", BLK_COMMON_ATTR,
       Ack(BLK_COMMON_ATTR | BLK_FILE) + Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30),
       ERR_PROTO, "", BLK_COMMON_ATTR, 0, 0},
      {"refused: the alive value still follows", BLK_COMMON_ATTR | BLK_FILE,
       Ack(0) + Response(SCMD_EVT_RECV_2, SPROTO_RES_CONFLICT, "", 0, 0, 30), 0, "",
       BLK_COMMON_ATTR | BLK_FILE, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackWire w(c.reply);
    ASSERT_TRUE(w.ok());
    w.ch.SetTimeout(2);
    UploadContext ctx = FileUpload(body_, 0);
    ctx.request.data_blocks = c.offered;
    SectionFailure failure;
    EXPECT_EQ(ProtoUploadObject(w.ch, 4, ctx, kLog, &failure), c.want_rc) << failure.text();
    EXPECT_EQ(failure.rc(), c.want_rc);
    EXPECT_EQ(ctx.request.data_blocks, c.blocks_after);
    EXPECT_EQ(ctx.response.obj.sync_id, c.sid);
    EXPECT_EQ(ctx.response.alive, c.alive);
    EXPECT_EQ(w.ch.GetTimeout(), 2u) << "the channel's own time-out is back";
    const std::string request = Request(4, c.offered, 0);
    const std::string sent = w.Sent();
    ASSERT_EQ(ToHex(sent.substr(0, request.size())), ToHex(request));
    EXPECT_EQ(ToHex(sent.substr(request.size())), ToHex(c.data_sent));
  }
}

// A directory never carries content: a request that would is refused before
// a byte of it is sent.
TEST_F(ProtoUploadTest, DirectoryWithAFileBlockIsNotSent) {
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  UploadContext ctx = FileUpload(body_, 0);
  ctx.request.new_obj_type = SFT_DIR;
  EXPECT_EQ(ProtoUploadObject(w.ch, 4, ctx, kLog), ERR_PROTO);
  EXPECT_EQ(w.Sent(), "");
}

// The response of protocol 3 is read by the same reader, under its own
// command.
TEST_F(ProtoUploadTest, ResponseReaderChecksTheCommand) {
  const struct {
    const char* label;
    uint8_t cmd;
    std::string reply;
    int want_rc;
    uint32_t mtime;
  } cases[] = {
      {"protocol 3", SCMD_EVT_RECV, Response(SCMD_EVT_RECV, SPROTO_RES_OK, "/a", 5, 77, 9), 0, 77},
      {"an answer to the other form", SCMD_EVT_RECV,
       Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 5, 77, 9), ERR_PROTO, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackWire w(c.reply);
    ASSERT_TRUE(w.ok());
    UploadResponse resp;
    EXPECT_EQ(ProtoReadUploadResponse(w.ch, c.cmd, resp, kLog), c.want_rc);
    EXPECT_EQ(resp.common_attr.mtime, c.mtime);
    EXPECT_EQ(resp.alive, c.want_rc == 0 ? 9u : 0u);
  }
}

// The server stores and commits the content before it answers, which may
// take minutes: the final reply is awaited for 600 s without progress, and
// the channel's own time-out is back afterwards.
TEST_F(ProtoUploadTest, TheFinalReplyMayTakeMinutes) {
  ScriptPeer peer({ScriptPeer::Send(Ack(BLK_COMMON_ATTR | BLK_FILE)), ScriptPeer::Sleep(1000),
                   ScriptPeer::Send(Response(SCMD_EVT_RECV_2, SPROTO_RES_OK, "/a", 12, 99, 30))});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ch.SetPollWait(100);
  ch.SetTimeout(5);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  // Some ten polls of 100 ms pass before the reply: 120 s by this clock,
  // past the channel's 5 s and the default 60 s, well inside 600 s.
  FakeMonoClock clock(0, 12000);  // 12 s later at every reading
  ch.SetClock(&clock);
  UploadContext ctx = FileUpload(body_, 0);
  SectionFailure failure;
  EXPECT_EQ(ProtoUploadObject(ch, 4, ctx, kLog, &failure), 0) << failure.text();
  EXPECT_EQ(ctx.response.code, SPROTO_RES_OK);
  EXPECT_EQ(ctx.response.obj.sync_id, 12u);
  EXPECT_EQ(ch.GetTimeout(), 5u);
  ch.SetClock(MonoClock::System());
  ch.Close();
}

}  // namespace
