/*
 * Drives the client protocol routines against byte-exact traffic: a LoopbackWire holds the reply
 * to read and records what was sent, and a ScriptPeer plays a server over TCP for the SFAPI pull
 * and the timed download. Requests are compared as hex strings built from Header() and sections,
 * each of which, as the bytes show, is an id byte and then either a fixed-width big-endian value
 * or a two-byte length counting the terminating zero. Pull records, object info and view lists are
 * checked through both the reader and, where there is one, the server's writer, which must produce
 * the same bytes. The download tests point TempFile at their own TestDir and call initialize again
 * with an empty path at the end; the disk-space cap and the channel clock are likewise put back
 * before each test ends.
 */
#include "lib/proto_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/mono_clock_test_util.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/platform/fs_space.h"
#include "lib/proto_common.h"
#include "lib/proto_enc.h"
#include "lib/proto_sections.h"
#include "lib/sfapi.h"
#include "lib/temp_file.h"
#include "lib/test_peer.h"

namespace {

// Session "s" as a section.
const char kSession[] = "06 00 02 73 00";

// Five fixed bytes, the command, then the packet length as two big-endian bytes: the "basic
// request with a length" case shows pkt_len 3 as "00 03".
std::string Header(uint8_t cmd) {
  return HexBytes("25 52 18 14 28") + std::string(1, static_cast<char>(cmd)) + HexBytes("00 00");
}

// Indexed by result code, so want[16] and want[17] show that UP TO DATE and WAIT count as ERR_SYS,
// and the last entry is code 23, one past the highest defined.
TEST(ProtoClientTest, ResultCodesMapToErrors) {
  const int want[] = {
      ERR_SYS,     ERR_OK,         ERR_SERVER, ERR_SERVER,     ERR_USER,       ERR_PASSWORD,
      ERR_AUTH,    ERR_AUTH,       ERR_PROTO,  ERR_CONFLICT,   ERR_VERSION,    ERR_NOENT,
      ERR_AUTH,    ERR_BVMDISABLE, ERR_QUOTA,  ERR_DISKFULL,   ERR_SYS,        ERR_SYS,
      ERR_VERSION, ERR_AUTH,       ERR_AUTH,   ERR_BVMDISABLE, ERR_BVMDISABLE, ERR_SYS,
  };
  // Walks codes 0 to 23 so that both the unused code 0 and the first code above the enum are
  // covered; 255 and -1 follow below.
  for (int res = 0; res < static_cast<int>(sizeof(want) / sizeof(want[0])); ++res) {
    EXPECT_EQ(ProtoResp2ErrorCode(res), want[res]) << "result code " << res;
  }
  EXPECT_EQ(ProtoResp2ErrorCode(255), ERR_SYS);
  EXPECT_EQ(ProtoResp2ErrorCode(-1), ERR_SYS);
}

TEST(ProtoClientTest, RequestsOnTheWire) {
  // Puts the protocol in its default version before any expected bytes are compared.
  ProtoInit(kProtoDefaultVersion);
  struct Case {
    const char* label;
    std::function<int(Channel&)> write;
    std::string want;
  };
  // In the download case "20 00 00 00 03" is the blocks section carrying the default BLK_FILE |
  // BLK_COMMON_ATTR; in the upload case "0E 01" is the type SFT_DIR and "14 01" the operation
  // FOP_CREATE, with the path last rather than before the blocks.
  const Case cases[] = {
      {"keep connection", [](Channel& c) { return ProtoWriteConnRequest(c, L"s"); },
       Header(SCMD_REQUEST_CONNECT) + HexBytes(kSession)},
      {"pull since a sync id", [](Channel& c) { return ProtoWritePullEventRequest(c, L"s", 5); },
       Header(SCMD_EVT_PULL) + HexBytes(kSession) + HexBytes("09 00 00 00 00 00 00 00 05")},
      {"download: object id, then the blocks wanted",
       [](Channel& c) { return ProtoWriteDownloadRequest(c, L"s", 7, L"/a"); },
       Header(SCMD_EVT_SEND) + HexBytes(kSession) +
           HexBytes("09 00 00 00 00 00 00 00 07  07 00 03 2F 61 00  20 00 00 00 03")},
      {"create a directory",
       [](Channel& c) { return ProtoWriteUploadRequest(c, L"s", 7, SFT_DIR, FOP_CREATE, L"/a"); },
       Header(SCMD_EVT_RECV) + HexBytes(kSession) +
           HexBytes("09 00 00 00 00 00 00 00 07  0E 01  14 01  07 00 03 2F 61 00")},
      {"session authentication sends neither user nor password",
       [](Channel& c) {
         // All three fields are filled so that the expected bytes prove the session wins: only
         // meta blocks 0, auth type 1 and the session go out, and no header, since this writer
         // emits the Auth2 body alone.
         Auth2Request req;
         req.session = L"s";
         req.username = L"u";
         req.password = L"p";
         return ProtoWriteAuth2Request(c, req);
       },
       HexBytes("27 00 00 00 00  23 01") + HexBytes(kSession)},
      {"basic request with a length",
       [](Channel& c) { return ProtoWriteBasicRequest(c, SCMD_KEEP_ALIVE, 3, L"s"); },
       HexBytes("25 52 18 14 28 02 00 03") + HexBytes(kSession)},
  };
  for (const Case& c : cases) {
    // A fresh wire per case, so Sent() holds exactly the bytes of that one request.
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(c.write(w.ch), 0) << c.label;
    EXPECT_EQ(ToHex(w.Sent()), ToHex(c.want)) << c.label;
  }
}

// The user section is "03 00 02 75 00"; only the id byte 04 of the password section is fixed,
// since the bytes after it are scrambled.
TEST(ProtoClientTest, PasswordsTravelScrambledAndComeBack) {
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(ProtoWriteAuthRequest(w.ch, L"u", L"p\u00e4ss", L"c"), 0);
  const std::string sent = w.Sent();
  const std::string head = Header(SCMD_AUTH) + HexBytes("03 00 02 75 00 04");
  ASSERT_GT(sent.size(), head.size());
  EXPECT_EQ(ToHex(sent.substr(0, head.size())), ToHex(head));
  // "p\xC3\xA4ss" is the UTF-8 form of the password; finding it anywhere in the request would mean
  // it went out in clear.
  EXPECT_EQ(sent.find("p\xC3\xA4ss"), std::string::npos) << "the password is not in clear";

  // The server's half reads the same bytes back.
  LoopbackWire r(sent);
  // The server's half reads the captured request, so scrambling and ProtoReadDecSection must undo
  // each other exactly, non-ASCII character included.
  ASSERT_TRUE(r.ok());
  uint16_t len = 0;
  uint8_t cmd = 0;
  uint8_t version = 0;
  std::wstring user, password, client;
  ASSERT_EQ(ProtoReadHeader(r.ch, len, cmd, version), 0);
  EXPECT_EQ(cmd, SCMD_AUTH);
  // The section readers report success with a positive value, unlike the proto_client routines,
  // which return 0.
  EXPECT_GT(ProtoReadSection(r.ch, SPROTO_ID_USER, user), 0);
  EXPECT_GT(ProtoReadDecSection(r.ch, SPROTO_ID_PASSWD, password), 0);
  EXPECT_GT(ProtoReadSection(r.ch, SPROTO_ID_CLIENT, client), 0);
  EXPECT_EQ(user, L"u");
  EXPECT_EQ(password, L"p\u00e4ss");
  EXPECT_EQ(client, L"c");
}

// "01 01" is the result section with SPROTO_RES_OK and "1E 00 00 00 3C" the keep-alive of 60; the
// cases show a wrong command or a missing result stops the reader before the body.
TEST(ProtoClientTest, ResponsesAreCheckedBeforeTheirBody) {
  struct Case {
    const char* label;
    std::string reply;
    int want;
    uint32_t alive;
  };
  const Case cases[] = {
      {"granted", Header(SCMD_REQUEST_CONNECT) + HexBytes("01 01  1E 00 00 00 3C"), 0, 60},
      {"answer to another command", Header(SCMD_RESPONSE) + HexBytes("01 01  1E 00 00 00 3C"),
       ERR_PROTO, 99},
      {"refused session", Header(SCMD_REQUEST_CONNECT) + HexBytes("01 07"), ERR_AUTH, 0},
      {"result section missing", Header(SCMD_REQUEST_CONNECT) + HexBytes("1E 00 00 00 3C"),
       ERR_PROTO, 99},
  };
  for (const Case& c : cases) {
    LoopbackWire r(c.reply);
    ASSERT_TRUE(r.ok());
    // The sentinel 99 shows whether the reader touched `alive`: a refusal sets it to 0, while a
    // wrong command or missing result leaves it untouched.
    uint32_t alive = 99;
    EXPECT_EQ(ProtoReadConnResponse(r.ch, alive), c.want) << c.label;
    EXPECT_EQ(alive, c.alive) << c.label;
  }
}

// The reply carries version 4 in the single-byte section 1C, serial "SN" in 1B and server id "ID"
// in 1D, after an OK result.
TEST(ProtoClientTest, TestConnectionReadsVersionSerialAndServerId) {
  LoopbackWire w(Header(SCMD_TEST_CONN) +
                 HexBytes("01 01  1C 04  1B 00 03 53 4E 00  1D 00 03 49 44 00"));
  ASSERT_TRUE(w.ok());
  int version = 0;
  std::wstring serial, server_id;
  EXPECT_EQ(ProtoTestConnection(w.ch, version, serial, server_id), 0);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(serial, L"SN");
  EXPECT_EQ(server_id, L"ID");
  // The request is the bare header: no session section is sent to test a connection.
  EXPECT_EQ(ToHex(w.Sent()), ToHex(Header(SCMD_TEST_CONN)));
}

// A deleted file, an existing directory and an existing file; only the file
// carries size and hash, between its status and its path.
std::string PullReplyBody() {
  // Server sync id 0x64 and count 3, then records numbered 0 to 2 with sync ids 10, 11 and 12; the
  // deleted file (type 0, status 0) has no size or hash even though it is a file.
  return HexBytes(
      "09 00 00 00 00 00 00 00 64  0B 00 00 00 00 00 00 00 03"
      "  0C 00 00 00 00  09 00 00 00 00 00 00 00 0A  0E 00  0F 00  07 00 06 2F 67 6F 6E 65 00"
      "  0C 00 00 00 01  09 00 00 00 00 00 00 00 0B  0E 01  0F 01  07 00 05 2F 64 69 72 00"
      "  0C 00 00 00 02  09 00 00 00 00 00 00 00 0C  0E 00  0F 01"
      "  12 00 00 00 00 00 00 00 05  10 00 02 68 00  07 00 03 2F 66 00");
}

// `reader` names the decoder that produced the list so a failure says which one disagrees; the
// ASSERT on the count ends only this helper, not the calling test.
void ExpectPulledEvents(const std::vector<Event>& events, const char* reader) {
  ASSERT_EQ(events.size(), 3u) << reader;
  struct Want {
    Event::Type type;
    uint32_t mode;
    uint64_t sid;
    uint64_t size;
    const wchar_t* hash;
    const wchar_t* path;
  };
  const Want want[] = {
      {Event::EV_REMOVE, Event::F_SERVER, 10, 0, L"", L"/gone"},
      {Event::EV_CREATE, Event::F_SERVER | Event::F_DIR, 11, 0, L"", L"/dir"},
      {Event::EV_CREATE, Event::F_SERVER, 12, 5, L"h", L"/f"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].m_type, want[i].type) << reader << " #" << i;
    EXPECT_EQ(events[i].m_mode, want[i].mode) << reader << " #" << i;
    EXPECT_EQ(events[i].m_syncID, want[i].sid) << reader << " #" << i;
    EXPECT_EQ(events[i].m_size, want[i].size) << reader << " #" << i;
    EXPECT_EQ(events[i].m_hash, want[i].hash) << reader << " #" << i;
    EXPECT_EQ(events[i].m_path, want[i].path) << reader << " #" << i;
  }
}

// One reply body is checked three ways: the SFAPI call over TCP, the record decoder, and the
// server-side writer, which must reproduce it byte for byte.
TEST(ProtoPullTest, OnePullReplyReadsTheSameThroughEveryReader) {
  // The whole exchange of the one-connection call.
  ScriptPeer peer({ScriptPeer::Send(Header(SCMD_EVT_PULL) + HexBytes("01 01") + PullReplyBody() +
                                    HexBytes("1E 00 00 00 00"))});
  ASSERT_TRUE(peer.listening());
  AuthInfo auth;
  // AuthInfo wants a zero-terminated dotted IPv4 address in `ip`; snprintf keeps it within the 24
  // bytes.
  snprintf(auth.ip, sizeof(auth.ip), "127.0.0.1");
  auth.port = peer.port();
  auth.session = L"s";
  uint64_t to_id = 0;
  std::vector<Event> events;
  ASSERT_EQ(SFAPIPullEvent(auth, 7, to_id, events), 0);
  EXPECT_EQ(to_id, 0x64u);
  ExpectPulledEvents(events, "SFAPIPullEvent");
  EXPECT_EQ(ToHex(peer.Received()), ToHex(Header(SCMD_EVT_PULL) + HexBytes(kSession) +
                                          HexBytes("09 00 00 00 00 00 00 00 07")));

  // Record by record, as the daemon's puller decodes it.
  LoopbackWire r(PullReplyBody());
  ASSERT_TRUE(r.ok());
  uint64_t sid = 0, count = 0;
  // ProtoReadEventRecord decodes one record only, so this loop reads the SID and count sections
  // itself, as a record-by-record caller must.
  ASSERT_GT(ProtoReadSection(r.ch, SPROTO_ID_SID, sid), 0);
  ASSERT_GT(ProtoReadSection(r.ch, SPROTO_ID_EVT_COUNT, count), 0);
  std::vector<Event> by_record;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t seq = 0;
    uint8_t failed = 0;
    Event ev;
    ASSERT_EQ(ProtoReadEventRecord(r.ch, seq, ev, failed), 0);
    // The decoder returns the sequence id as sent without judging it; checking it against the
    // index is the caller's job here.
    EXPECT_EQ(seq, i);
    by_record.push_back(ev);
  }
  ExpectPulledEvents(by_record, "ProtoReadEventRecord");

  // And a server writes exactly these bytes for these events.
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  // Both are written as 64-bit values, matching the eight bytes each takes in PullReplyBody.
  ASSERT_EQ(ProtoWriteSection(w.ch, SPROTO_ID_SID, uint64_t{0x64}), 0);
  ASSERT_EQ(ProtoWriteSection(w.ch, SPROTO_ID_EVT_COUNT, uint64_t{3}), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(ProtoWriteEventRecord(w.ch, i, by_record[i]), 0);
  }
  EXPECT_EQ(ToHex(w.Sent()), ToHex(PullReplyBody()));
}

// In every case the SID 8 is read before anything fails, and the events decoded before a failure
// stay in the list.
TEST(ProtoPullTest, ListsThatBreakOffKeepWhatCameBefore) {
  const std::string first =
      "0C 00 00 00 00  09 00 00 00 00 00 00 00 0A  0E 01  0F 00  07 00 03 2F 64 00";
  struct Case {
    const char* label;
    std::string body;
    int want;
    size_t kept;
    uint8_t failed_at;
  };
  // "Numbered 5" breaks only ProtoReadEvents' order check, so its failed_at is 0; the missing size
  // breaks the record itself, where the status 1 of a file makes the decoder expect section 0x12
  // but find the path.
  const Case cases[] = {
      {"no events", HexBytes("09 00 00 00 00 00 00 00 08  0B 00 00 00 00 00 00 00 00"), 0, 0, 0},
      {"second event numbered 5",
       HexBytes("09 00 00 00 00 00 00 00 08  0B 00 00 00 00 00 00 00 02" + first +
                "0C 00 00 00 05  09 00 00 00 00 00 00 00 0B  0E 01  0F 00  07 00 03 2F 65 00"),
       ERR_PROTO, 1, 0},
      {"existing file without its size",
       HexBytes("09 00 00 00 00 00 00 00 08  0B 00 00 00 00 00 00 00 02" + first +
                "0C 00 00 00 01  09 00 00 00 00 00 00 00 0B  0E 00  0F 01  07 00 03 2F 65 00"),
       ERR_PROTO, 1, SPROTO_ID_FILESIZE},
  };
  for (const Case& c : cases) {
    LoopbackWire r(c.body);
    ASSERT_TRUE(r.ok());
    uint64_t sid = 0;
    std::vector<Event> events;
    EXPECT_EQ(ProtoReadEvents(r.ch, sid, events), c.want) << c.label;
    EXPECT_EQ(sid, 8u) << c.label;
    EXPECT_EQ(events.size(), c.kept) << c.label;
    // Re-decodes the broken second record alone to see which section ProtoReadEventRecord names.
    if (c.failed_at != 0) {
      // The record decoder names the section that broke.
      LoopbackWire again(
          HexBytes("0C 00 00 00 01  09 00 00 00 00 00 00 00 0B  0E 00  0F 01  07 00 03 2F 65 00"));
      ASSERT_TRUE(again.ok());
      uint32_t seq = 0;
      uint8_t failed = 0;
      Event ev;
      EXPECT_EQ(ProtoReadEventRecord(again.ch, seq, ev, failed), ERR_PROTO) << c.label;
      EXPECT_EQ(failed, c.failed_at) << c.label;
    }
  }
}

TEST(ProtoNodeTest, NodeOperationsReadObjectInfoUnlessRemoving) {
  // Sync id 42, directory, existing, mtime 9, path "/d", updater "u", size 0, and a hash section
  // of length 1 that holds only its terminating zero.
  const std::string info_hex =
      "09 00 00 00 00 00 00 00 2A  0E 01  0F 01  11 00 00 00 09  07 00 03 2F 64 00"
      "  13 00 02 75 00  12 00 00 00 00 00 00 00 00  10 00 01 00";
  struct Case {
    const char* label;
    uint8_t type;
    uint8_t op;
    std::string reply;
    int want;
    uint64_t sync_id;
  };
  // Code 0x10 is UP TO DATE, which maps to ERR_SYS; after a FOP_DEL answered OK the reader reads
  // no object info, so info.sync_id stays 0.
  const Case cases[] = {
      {"create answered with the object", SFT_DIR, FOP_CREATE,
       Header(SCMD_EVT_RECV) + HexBytes("01 01") + HexBytes(info_hex), 0, 42},
      {"remove answered OK reads nothing more", SFT_FILE, FOP_DEL,
       Header(SCMD_EVT_RECV) + HexBytes("01 01"), 0, 0},
      {"conflict", SFT_DIR, FOP_CREATE, Header(SCMD_EVT_RECV) + HexBytes("01 09"), ERR_CONFLICT, 0},
      {"up to date is not success", SFT_FILE, FOP_DEL, Header(SCMD_EVT_RECV) + HexBytes("01 10"),
       ERR_SYS, 0},
  };
  for (const Case& c : cases) {
    LoopbackWire w(c.reply);
    ASSERT_TRUE(w.ok());
    // Reading past the reply would wait for this time-out and fail.
    w.ch.SetTimeout(1);
    // The one-second time-out means a reader that wanted more than the reply holds would fail
    // instead of passing.
    ObjectInfo info;
    EXPECT_EQ(ProtoDoNodeOperation(w.ch, L"s", 3, c.type, c.op, L"/d", info), c.want) << c.label;
    EXPECT_EQ(info.sync_id, c.sync_id) << c.label;
    // Only the create case carries object info, marked by its non-zero sync id.
    if (c.sync_id != 0) {
      EXPECT_EQ(info.type, SFT_DIR);
      EXPECT_EQ(info.status, FS_EXIST);
      EXPECT_EQ(info.metadata.mtime, 9u);
      EXPECT_EQ(info.path, L"/d");
      EXPECT_EQ(info.updator, L"u");
    }
  }

  // The server's half writes the same object info.
  ObjectInfo info;
  info.sync_id = 42;
  info.type = SFT_DIR;
  info.status = FS_EXIST;
  info.metadata.mtime = 9;
  info.path = L"/d";
  info.updator = L"u";
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  // The writer must emit sections in the reader's order (SID, type, status, time, path, updater,
  // size, hash) for the bytes to equal info_hex.
  ASSERT_EQ(ProtoWriteObjectInfo(w.ch, info), 0);
  EXPECT_EQ(ToHex(w.Sent()), ToHex(HexBytes(info_hex)));
}

// The request is the header, the Auth2 body for session "s", then client "c" in section 05 and
// view id 2 in section 24; the reply's section 06 brings the new session "ns".
TEST(ProtoAuthTest, LoginAndViewListing) {
  // Auth2 by session: request, then the new session.
  LoopbackWire a(Header(SCMD_AUTH_2) + HexBytes("01 01  06 00 03 6E 73 00"));
  ASSERT_TRUE(a.ok());
  std::wstring session;
  EXPECT_EQ(ProtoAuth2BySession(a.ch, L"s", L"c", 2, session), 0);
  EXPECT_EQ(session, L"ns");
  EXPECT_EQ(ToHex(a.Sent()),
            ToHex(Header(SCMD_AUTH_2) + HexBytes("27 00 00 00 00  23 01") + HexBytes(kSession) +
                  HexBytes("05 00 02 63 00  24 00 00 00 00 00 00 00 02")));

  // Each view is a sequence id (0C), a view id (24) and a name (25); the count comes first in
  // section 26.
  const std::string view0 = "0C 00 00 00 00  24 00 00 00 00 00 00 00 01  25 00 02 61 00";
  struct Case {
    const char* label;
    std::string reply;
    int want;
    size_t views;
  };
  // "26 00 00 10 01" announces 0x1001 = 4097 views, one above kProtoMaxViews, so the list is
  // refused before view0 is read and no view is kept.
  const Case cases[] = {
      {"two views",
       Header(SCMD_LIST_VIEW) +
           HexBytes("01 01  26 00 00 00 02" + view0 +
                    "0C 00 00 00 01  24 00 00 00 00 00 00 00 02  25 00 02 62 00"),
       0, 2},
      {"no views", Header(SCMD_LIST_VIEW) + HexBytes("01 01  26 00 00 00 00"), 0, 0},
      {"sequence out of order",
       Header(SCMD_LIST_VIEW) +
           HexBytes("01 01  26 00 00 00 02" + view0 +
                    "0C 00 00 00 03  24 00 00 00 00 00 00 00 02  25 00 02 62 00"),
       ERR_PROTO, 1},
      {"refused", Header(SCMD_LIST_VIEW) + HexBytes("01 07"), ERR_AUTH, 0},
      {"more views announced than any account has",
       Header(SCMD_LIST_VIEW) + HexBytes("01 01  26 00 00 10 01" + view0), ERR_PROTO, 0},
  };
  for (const Case& c : cases) {
    LoopbackWire r(c.reply);
    ASSERT_TRUE(r.ok());
    std::vector<View> views;
    EXPECT_EQ(ProtoListViewBySession(r.ch, L"s", views), c.want) << c.label;
    EXPECT_EQ(views.size(), c.views) << c.label;
    // Every case that keeps a view keeps view0 first: view id 1, name "a".
    if (!views.empty()) {
      EXPECT_EQ(views[0].view_id, 1u) << c.label;
      EXPECT_EQ(views[0].name, L"a") << c.label;
    }
  }
}

}  // namespace

namespace {

// A download reply's first part, for object `path` of `type` with `blocks`.
std::string DownloadReplyHead(const std::string& path, uint8_t type, uint8_t blocks) {
  // An OK result and the server's sync id 7 come first; the path section is built by hand because
  // its bytes vary per case.
  std::string out = Header(SCMD_EVT_SEND) + HexBytes("01 01  09 00 00 00 00 00 00 00 07");
  // The length's high byte is always 0 and the low byte counts the path plus its terminating zero,
  // so this works only for paths under 255 bytes.
  out += std::string(1, SPROTO_ID_PATH) + std::string(1, '\0') +
         std::string(1, static_cast<char>(path.size() + 1)) + path + std::string(1, '\0');
  out += HexBytes("0E") + std::string(1, static_cast<char>(type));
  // The blocks section is a 32-bit value whose last byte carries BLK_* bits: 3 is BLK_FILE |
  // BLK_COMMON_ATTR, 11 adds BLK_LINUX_ATTR, which this client cannot read.
  out += HexBytes("1F 00 00 00") + std::string(1, static_cast<char>(blocks));
  return out;
}

// Mtime 0x64, size 3, hash "h", whole content "abc", alive 30.
const char kFileBody[] =
    "11 00 00 00 64  12 00 00 00 00 00 00 00 03  10 00 02 68 00"
    "  19 00  15 00 00 00 00 00 00 00 03  18 00 00 00 00  16 00 03 61 62 63";
// Keep-alive section 1E with 30.
const char kAlive30[] = "1E 00 00 00 1E";

// Every case sends the same request, so `sent` is true throughout; only replies that pass the
// path, type and block checks reach a temporary file.
TEST(ProtoDownloadTest, RepliesAreAboutWhatWasAsked) {
  TestDir dir;
  ASSERT_EQ(TempFile::initialize(dir.wpath()), 0);
  struct Case {
    const char* label;
    std::string reply;
    int rc;
    int code;
    bool content;  // "abc" received into the file block
    uint32_t alive;
  };
  const Case cases[] = {
      {"whole file",
       DownloadReplyHead("/f", SFT_FILE, 3) + HexBytes(kFileBody) + HexBytes(kAlive30), 0,
       SPROTO_RES_OK, true, 30},
      {"a reply about another path",
       DownloadReplyHead("/g", SFT_FILE, 3) + HexBytes(kFileBody) + HexBytes(kAlive30), ERR_PROTO,
       SPROTO_RES_OK, false, 0},
      {"content for a directory",
       DownloadReplyHead("/f", SFT_DIR, 3) + HexBytes(kFileBody) + HexBytes(kAlive30), ERR_PROTO,
       SPROTO_RES_OK, false, 0},
      {"an object type of neither kind",
       DownloadReplyHead("/f", 2, 3) + HexBytes(kFileBody) + HexBytes(kAlive30), ERR_PROTO,
       SPROTO_RES_OK, false, 0},
      {"a block this client cannot read",
       DownloadReplyHead("/f", SFT_FILE, 11) + HexBytes(kFileBody) + HexBytes(kAlive30), ERR_PROTO,
       SPROTO_RES_OK, false, 0},
      {"refused, alive still read", Header(SCMD_EVT_SEND) + HexBytes("01 0B") + HexBytes(kAlive30),
       0, SPROTO_RES_NOENT, false, 30},
  };
  for (const Case& c : cases) {
    LoopbackWire w(c.reply);
    ASSERT_TRUE(w.ok());
    DownloadContext ctx;
    ctx.request.session = L"s";
    // The request names sync id 5 and path "/f"; replies are judged against this path.
    ctx.request.obj.sync_id = 5;
    ctx.request.obj.path = L"/f";
    SectionFailure failure;
    bool sent = false;
    const SectionLog log = {"proto_client_debug", "test"};
    EXPECT_EQ(ProtoDownloadObject(w.ch, ctx, log, &failure, &sent), c.rc) << c.label;
    EXPECT_TRUE(sent) << c.label;
    EXPECT_EQ(ctx.response.code, c.code) << c.label;
    // Rejected replies leave alive at 0, so the connection closes, while the NOENT refusal still
    // reads its keep-alive of 30.
    EXPECT_EQ(ctx.response.alive, c.alive) << c.label;
    // The reply's wait was the channel's own again afterwards.
    EXPECT_EQ(w.ch.GetTimeout(), 5u) << c.label;
    const std::wstring got = ctx.response.file.tmpfile.getPath();
    if (c.content) {
      EXPECT_EQ(ReadTextFile(ToUTF8(got)), "abc") << c.label;
      EXPECT_EQ(ctx.response.file.hash, L"h") << c.label;
      EXPECT_EQ(ctx.response.common_attr.mtime, 0x64u) << c.label;
    } else {
      // An empty path means no temporary file was made, since the reply was rejected before any
      // content block.
      EXPECT_TRUE(got.empty()) << c.label << ": nothing of the reply is received";
    }
    // The request: header, session, object id (sync id 5, "/f"), blocks 3.
    EXPECT_EQ(ToHex(w.Sent()),
              ToHex(Header(SCMD_EVT_SEND) + HexBytes(kSession) +
                    HexBytes("09 00 00 00 00 00 00 00 05  07 00 03 2F 66 00  20 00 00 00 03")))
        << c.label;
  }
  TempFile::initialize(L"");
}

// The content block is judged before a byte of it is written: a size the
// disk cannot hold, or more bytes than the size announced, end the
// exchange with the temporary file still empty.
TEST(ProtoDownloadTest, ContentIsJudgedByItsAnnouncementBeforeItIsWritten) {
  TestDir dir;
  ASSERT_EQ(TempFile::initialize(dir.wpath()), 0);
  // Caps the free space the disk reports at 1 MiB so the first case can overflow it without
  // writing 2 MiB.
  FSSetFreeSpaceCap(1 << 20);
  struct Case {
    const char* label;
    std::string size_and_total;  // FILESIZE and DELTALEN sections
    int rc;
  };
  // 0x200000 is 2 MiB, twice the cap, so ERR_DISKFULL; the second case announces 3 bytes of
  // content but a total of 4, so ERR_PROTO.
  const Case cases[] = {
      {"2 MiB where 1 MiB is free",
       "12 00 00 00 00 00 20 00 00  10 00 02 68 00  19 00  15 00 00 00 00 00 20 00 00",
       ERR_DISKFULL},
      {"four bytes of three announced",
       "12 00 00 00 00 00 00 00 03  10 00 02 68 00  19 00  15 00 00 00 00 00 00 00 04", ERR_PROTO},
  };
  for (const Case& c : cases) {
    LoopbackWire w(DownloadReplyHead("/f", SFT_FILE, 3) + HexBytes("11 00 00 00 64") +
                   HexBytes(c.size_and_total) + HexBytes("18 00 00 00 00  16 00 03 61 62 63") +
                   HexBytes(kAlive30));
    ASSERT_TRUE(w.ok());
    DownloadContext ctx;
    ctx.request.session = L"s";
    ctx.request.obj.path = L"/f";
    SectionFailure failure;
    bool sent = false;
    const SectionLog log = {"proto_client_debug", "test"};
    EXPECT_EQ(ProtoDownloadObject(w.ch, ctx, log, &failure, &sent), c.rc) << c.label;
    EXPECT_EQ(ctx.response.alive, 0u) << c.label << ": the connection, out of step, closes";
    const std::wstring got = ctx.response.file.tmpfile.getPath();
    // Here the reply itself passed its checks, so the temporary file exists, yet it stays empty
    // because the content was judged before anything was written.
    EXPECT_FALSE(got.empty()) << c.label;
    EXPECT_EQ(ReadTextFile(ToUTF8(got)), "") << c.label;
  }
  // Lifts the cap again so later tests see the real free space.
  FSSetFreeSpaceCap(UINT64_MAX);
  TempFile::initialize(L"");
}

// The server may think for minutes before it answers (a delta of a large
// file): the reply is awaited for 600 s without progress, not for the
// channel's own time-out, which is back afterwards.
TEST(ProtoDownloadTest, TheReplyMayTakeMinutes) {
  // The peer waits a second before answering, about ten of the channel's 100 ms polls.
  ScriptPeer peer(
      {ScriptPeer::Sleep(1000),
       ScriptPeer::Send(Header(SCMD_EVT_SEND) + HexBytes("01 0B") + HexBytes(kAlive30))});
  ASSERT_TRUE(peer.listening());
  Channel ch;
  ch.SetPollWait(100);
  ch.SetTimeout(5);
  ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
  // Some ten polls of 100 ms pass before the reply: 120 s by this clock,
  // past the channel's 5 s and the default 60 s, well inside 600 s.
  FakeMonoClock clock(0, 12000);  // 12 s later at every reading
  // The channel reads time from the fake clock, so each reading adds 12 s and the second of
  // waiting looks like about 120 s: past the 5 s time-out, within kDownloadReplyTimeoutSec.
  ch.SetClock(&clock);
  DownloadContext ctx;
  ctx.request.session = L"s";
  ctx.request.obj.path = L"/f";
  SectionFailure failure;
  bool sent = false;
  const SectionLog log = {"proto_client_debug", "test"};
  EXPECT_EQ(ProtoDownloadObject(ch, ctx, log, &failure, &sent), 0) << failure.text();
  EXPECT_EQ(ctx.response.code, SPROTO_RES_NOENT);
  EXPECT_EQ(ch.GetTimeout(), 5u);
  // Gives the channel the system clock back, since `clock` is declared after `ch` and is destroyed
  // before it while the channel still holds its address.
  ch.SetClock(MonoClock::System());
  ch.Close();
}

}  // namespace
