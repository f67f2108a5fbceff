// The client half of the exchanges, for tests that talk to a server over
// loopback. Test-only; each function drives one request on a channel that
// the test owns and reports the reply's parts, including the trailer.
#ifndef DODORUZAVE_SERVER_WIRE_TEST_CLIENT_H_
#define DODORUZAVE_SERVER_WIRE_TEST_CLIENT_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_file.h"
#include "lib/proto_record.h"
#include "rsapi/md4.h"
#include "server/wire_codes.h"

struct WireReply {
  int rc = 0;                 // transport or framing failure of the exchange
  int res = 0;                // SPROTO_ID_RES
  uint32_t ack = UINT32_MAX;  // upload acknowledgement
  bool alive_read = false;
  uint32_t alive = 0;
  ObjectID obj;
  uint8_t type = 0;
  uint32_t blocks = 0;
  uint32_t mtime = 0;
  uint64_t size = 0;
  std::wstring hash;
  uint8_t is_delta = 0;
  uint64_t wire_len = 0;  // bytes of the transferred body (DELTALEN)
  uint64_t sync_id = 0;   // pull: the reply's sync id
  std::vector<Event> events;
  ObjectInfo info;
};

inline std::wstring WireMd4(const std::string& path) {
  unsigned char d[kMD4DigestBytes];
  if (RSCalcMD4(FromUTF8(path), d) != 0) {
    return L"";
  }
  return RSMD4Hex(d);
}

inline uint64_t WireFileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline int WireReadAlive(Channel& ch, WireReply* r) {
  int rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, r->alive);
  r->alive_read = rc >= 0;
  return rc < 0 ? rc : 0;
}

// What an upload announces before the server acknowledges its blocks.
struct WireUploadHead {
  uint8_t cmd = SCMD_EVT_RECV_2;
  // Command 19 only: the meta block, and the version records it names.
  uint32_t meta = kMetaProtoVersion | kMetaFilterVersion;
  std::wstring session;
  uint64_t base = 0;
  std::wstring path;
  uint8_t type = SFT_FILE;
  uint32_t offered = BLK_COMMON_ATTR | BLK_FILE;
  uint32_t mtime = 0;
  // Sent when BLK_FILE is offered.
  bool is_delta = false;
  uint64_t size = 0;
  std::wstring hash;
  // Sent when BLK_MAC_ATTR is offered.
  uint64_t mac_size = 0;
  std::wstring mac_hash;
};

// Sends the request of an upload up to the blocks' acknowledgement, which
// is read into `*ack`; the first failure of the exchange, else 0.
inline int WireSendUploadHead(Channel& ch, const WireUploadHead& h, uint32_t* ack) {
  int rc = ProtoWriteBasicRequest(ch, h.cmd, 0, h.session);
  if (rc >= 0 && h.cmd == SCMD_EVT_RECV_2) {
    rc = ProtoWriteSection(ch, SPROTO_ID_META_BLOCK, h.meta);
    if (rc >= 0 && (h.meta & kMetaProtoVersion)) {
      rc = ProtoWriteProtocolVersion(ch, ProtocolVersion{4, 0, 0});
    }
    if (rc >= 0 && (h.meta & kMetaFilterVersion)) {
      rc = ProtoWriteFilterVersion(ch, FilterVersion{1, 0, 0});
    }
  }
  ObjectID obj;
  obj.sync_id = h.base;
  obj.path = h.path;
  if (rc >= 0) {
    rc = ProtoWriteObjectId(ch, obj);
  }
  if (rc >= 0) {
    rc = ProtoWriteSection(ch, SPROTO_ID_FILETYPE, h.type);
  }
  if (rc >= 0) {
    rc = ProtoWriteSection(ch, SPROTO_ID_SYNC_BLOCK, static_cast<uint32_t>(3));
  }
  if (rc >= 0) {
    rc = ProtoWriteSection(ch, SPROTO_ID_DATA_BLOCK, h.offered);
  }
  if (rc >= 0) {
    CommonAttributeBlock attr;
    attr.mtime = h.mtime;
    rc = ProtoWriteCommonAttributeBlock(ch, attr);
  }
  if (rc >= 0 && (h.offered & BLK_FILE)) {
    rc = ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, static_cast<uint8_t>(h.is_delta ? 1 : 0));
    if (rc >= 0) {
      rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, h.size);
    }
    if (rc >= 0) {
      rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, h.hash);
    }
  }
  if (rc >= 0 && (h.offered & BLK_MAC_ATTR)) {
    rc = ProtoWriteSection(ch, SPROTO_ID_MACSIZE, h.mac_size);
    if (rc >= 0) {
      rc = ProtoWriteSection(ch, SPROTO_ID_MACHASH, h.mac_hash);
    }
  }
  if (rc >= 0) {
    rc = ch.FlushWrite(0);
  }
  if (rc >= 0) {
    rc = ProtoReadSection(ch, SPROTO_ID_DATA_BLOCK, *ack);
  }
  return rc < 0 ? rc : 0;
}

// An upload of command 19 or 7. `body` is the file holding what is sent
// (whole content or delta); empty for a directory. `size` and `hash`
// describe the new content.
inline WireReply WireUpload(Channel& ch, uint8_t cmd, const std::wstring& session, uint64_t base,
                            const std::wstring& path, uint8_t type, const std::string& body,
                            bool is_delta, uint64_t size, const std::wstring& hash,
                            uint32_t mtime) {
  WireReply r;
  WireUploadHead h;
  h.cmd = cmd;
  h.session = session;
  h.base = base;
  h.path = path;
  h.type = type;
  h.offered = body.empty() ? static_cast<uint32_t>(BLK_COMMON_ATTR) : BLK_COMMON_ATTR | BLK_FILE;
  h.mtime = mtime;
  h.is_delta = is_delta;
  h.size = size;
  h.hash = hash;
  int rc = WireSendUploadHead(ch, h, &r.ack);
  if (rc >= 0 && r.ack != 0 && (r.ack & BLK_FILE)) {
    r.wire_len = WireFileSize(body);
    rc = ProtoWriteFile(ch, is_delta ? 1 : 0, FromUTF8(body));
  }
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, cmd, r.res);
  }
  if (rc >= 0 && r.res == SPROTO_RES_OK) {
    rc = ProtoReadObjectId(ch, r.obj);
    CommonAttributeBlock attr;
    if (rc >= 0) {
      rc = ProtoReadCommonAttributeBlock(ch, attr);
    }
    r.mtime = attr.mtime;
  }
  if (rc >= 0) {
    rc = WireReadAlive(ch, &r);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

// A download into `out` (the received body: whole content or delta).
inline WireReply WireDownload(Channel& ch, const std::wstring& session, uint64_t known,
                              const std::wstring& path, const std::string& out) {
  WireReply r;
  int rc = ProtoWriteDownloadRequest(ch, session, known, path);
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_EVT_SEND, r.res);
  }
  if (rc >= 0 && r.res == SPROTO_RES_OK) {
    rc = ProtoReadObjectId(ch, r.obj);
    if (rc >= 0) {
      rc = ProtoReadSection(ch, SPROTO_ID_FILETYPE, r.type);
    }
    if (rc >= 0) {
      rc = ProtoReadSection(ch, SPROTO_ID_DATA_BLOCK, r.blocks);
    }
    if (rc >= 0 && (r.blocks & BLK_COMMON_ATTR)) {
      CommonAttributeBlock attr;
      rc = ProtoReadCommonAttributeBlock(ch, attr);
      r.mtime = attr.mtime;
    }
    if (rc >= 0 && (r.blocks & BLK_FILE)) {
      rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, r.size);
      if (rc >= 0) {
        rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, r.hash);
      }
      if (rc >= 0) {
        rc = ProtoReadFile(ch, r.is_delta, FromUTF8(out));
        r.wire_len = WireFileSize(out);
      }
    }
  }
  if (rc >= 0) {
    rc = WireReadAlive(ch, &r);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

inline WireReply WirePull(Channel& ch, const std::wstring& session, uint64_t from) {
  WireReply r;
  int rc = ProtoWritePullEventRequest(ch, session, from);
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_EVT_PULL, r.res);
  }
  if (rc >= 0 && r.res == SPROTO_RES_OK) {
    rc = ProtoReadEvents(ch, r.sync_id, r.events);
  }
  if (rc >= 0) {
    rc = WireReadAlive(ch, &r);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

inline WireReply WireRemove(Channel& ch, const std::wstring& session, uint64_t known,
                            const std::wstring& path) {
  WireReply r;
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_REMOVE, 0, session);
  ObjectID obj;
  obj.sync_id = known;
  obj.path = path;
  if (rc >= 0) {
    rc = ProtoWriteObjectId(ch, obj);
  }
  if (rc >= 0) {
    rc = ch.FlushWrite(0);
  }
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_EVT_REMOVE, r.res);
  }
  if (rc >= 0) {
    rc = WireReadAlive(ch, &r);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

// The node-operation form of command 7; no trailer.
inline WireReply WireNodeOp(Channel& ch, const std::wstring& session, uint64_t sync_id,
                            uint8_t type, uint8_t op, const std::wstring& path) {
  WireReply r;
  int rc = ProtoWriteUploadRequest(ch, session, sync_id, type, op, path);
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_EVT_RECV, r.res);
  }
  if (rc >= 0 && r.res == SPROTO_RES_OK && op != FOP_DEL) {
    rc = ProtoReadObjectInfo(ch, r.info);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

// The keep-connection request; the trailer only after OK.
inline WireReply WireConnect(Channel& ch, const std::wstring& session) {
  WireReply r;
  int rc = ProtoWriteConnRequest(ch, session);
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_REQUEST_CONNECT, r.res);
  }
  if (rc >= 0 && r.res == SPROTO_RES_OK) {
    rc = WireReadAlive(ch, &r);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

// The logout request: the session alone; the reply is the result alone.
inline WireReply WireLogout(Channel& ch, const std::wstring& session) {
  WireReply r;
  int rc = ProtoWriteBasicRequest(ch, SCMD_LOGOUT, 0, session);
  if (rc >= 0) {
    rc = ch.FlushWrite(0);
  }
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_LOGOUT, r.res);
  }
  r.rc = rc < 0 ? rc : 0;
  return r;
}

#endif  // DODORUZAVE_SERVER_WIRE_TEST_CLIENT_H_
