#include "lib/proto_client.h"

#include <algorithm>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/proto_common.h"
#include "lib/proto_enc.h"

namespace {

constexpr const char* kTag = "proto_client_debug";

#define LOG_ERR(...) Logger::LogMsg(Logger::L_ERR, kTag, __VA_ARGS__)

// Index: result code; value: the error code it maps to.
const int kResultMap[] = {
    ERR_SYS,         // 0: not a result code
    ERR_OK,          // SPROTO_RES_OK
    ERR_SERVER,      // SPROTO_RES_ERR
    ERR_SERVER,      // SPROTO_RES_INVALID
    ERR_USER,        // SPROTO_RES_USRERR
    ERR_PASSWORD,    // SPROTO_RES_PASSERR
    ERR_AUTH,        // SPROTO_RES_CLIENTERR
    ERR_AUTH,        // SPROTO_RES_SESSIONERR
    ERR_PROTO,       // SPROTO_RES_IDERR
    ERR_CONFLICT,    // SPROTO_RES_CONFLICT
    ERR_VERSION,     // SPROTO_RES_UPGRADE
    ERR_NOENT,       // SPROTO_RES_NOENT
    ERR_AUTH,        // SPROTO_RES_USERDISABLED
    ERR_BVMDISABLE,  // SPROTO_RES_BVMDISABLED
    ERR_QUOTA,       // SPROTO_RES_QUOTA
    ERR_DISKFULL,    // SPROTO_RES_DISKFULL
    ERR_SYS,         // SPROTO_RES_UPTODATE
    ERR_SYS,         // SPROTO_RES_WAIT
    ERR_VERSION,     // SPROTO_RES_FILTER_VERSION
    ERR_AUTH,        // SPROTO_RES_INVALID_VIEW
    ERR_AUTH,        // SPROTO_RES_SHARE_DISABLED
    ERR_BVMDISABLE,  // SPROTO_RES_SHARE_BVM_DISABLED
    ERR_BVMDISABLE,  // SPROTO_RES_SHARE_ACCESS_DENIED
};

const char* Text(int rc) {
  return GetErrorString(rc);
}

int ReadViewList(Channel& ch, std::vector<View>& views) {
  int res = 0;
  int rc = ProtoReadResponse(ch, SCMD_LIST_VIEW, res);
  if (rc < 0) {
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    const int mapped = ProtoResp2ErrorCode(res);
    return mapped > 0 ? 0 : mapped;
  }
  uint32_t count = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_VIEW_COUNT, count);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadListViewResponse: fail to recv view count. %s.\n",
            __LINE__, Text(rc));
    return rc;
  }
  // The count is the peer's word: views are appended as they arrive, never
  // reserved in advance.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t seq = 0;
    rc = ProtoReadSection(ch, SPROTO_ID_SEQID, seq);
    if (rc < 0) {
      LOG_ERR("[ERROR] proto-client(%d): ReadListViewResponse: fail to recv sequence id. %s.\n",
              __LINE__, Text(rc));
      return rc;
    }
    View view;
    rc = ProtoReadView(ch, view);
    if (rc < 0) {
      LOG_ERR("[ERROR] proto-client(%d): ReadListViewResponse: fail to recv view. %s.\n", __LINE__,
              Text(rc));
      return rc;
    }
    if (seq != i) {
      LOG_ERR(
          "[ERROR] proto-client(%d): ReadListViewResponse: unexpected sequence id %u (expect "
          "%u)\n",
          __LINE__, seq, i);
      return ERR_PROTO;
    }
    views.push_back(view);
  }
  return 0;
}

int ListView(Channel& ch, const Auth2Request& req, std::vector<View>& views) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_LIST_VIEW);
  if (rc < 0) {
    return rc;
  }
  rc = ProtoWriteAuth2Request(ch, req);
  if (rc < 0) {
    return rc;
  }
  return ReadViewList(ch, views);
}

int Auth2(Channel& ch, const Auth2Request& req, const std::wstring& client, uint64_t view_id,
          std::wstring& session) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_AUTH_2);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to send header. %s.\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteAuth2Request(ch, req);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to send auth data. %s.\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_CLIENT, client);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to send client. %s.\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_VIEW_ID, view_id);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to send view_id. %s.\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to send data. %s.\n", __LINE__, Text(rc));
    return rc;
  }
  int res = 0;
  rc = ProtoReadResponse(ch, SCMD_AUTH_2, res);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2: fail to recv response.\n", __LINE__);
    LOG_ERR("[ERROR] proto-client(%d): ReadAuth2Response: fail to recv response code. %s.\n",
            __LINE__, Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    return ProtoResp2ErrorCode(res);
  }
  rc = ProtoReadSection(ch, SPROTO_ID_SESSION, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadAuth2Response: fail to recv session. %s.\n", __LINE__,
            Text(rc));
    return rc;
  }
  return 0;
}

}  // namespace

int ProtoResp2ErrorCode(int res) {
  if (res < 0 || res > SPROTO_RES_SHARE_ACCESS_DENIED) {
    return ERR_SYS;
  }
  return kResultMap[res];
}

int ProtoReadResponse(Channel& ch, uint8_t cmd, int& res) {
  uint16_t pkt_len = 0;
  uint8_t got_cmd = 0;
  uint8_t version = 0;
  int rc = ProtoReadHeader(ch, pkt_len, got_cmd, version);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadResponse: Bad header\n", __LINE__);
    return rc;
  }
  if (got_cmd != cmd) {
    LOG_ERR(
        "[ERROR] proto-client(%d): ReadResponse: Bad response. Expect command (%d) but got "
        "(%d)\n",
        __LINE__, cmd, got_cmd);
    return ERR_PROTO;
  }
  uint8_t code = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_RES, code);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadResponse: Bad section [%s]\n", __LINE__,
            ProtoGetSecAttr(SPROTO_ID_RES)->name);
    return rc;
  }
  res = code;
  return 0;
}

int ProtoWriteResponse(Channel& ch, uint8_t cmd, uint8_t res) {
  const int rc = ProtoWriteHeader(ch, 0, cmd);
  if (rc < 0) {
    return rc;
  }
  return ProtoWriteSection(ch, SPROTO_ID_RES, res);
}

int ProtoWriteBasicRequest(Channel& ch, uint8_t cmd, uint16_t pkt_len,
                           const std::wstring& session) {
  int rc = ProtoWriteHeader(ch, pkt_len, cmd);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteBasicRequest: Failed to send header. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_SESSION, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteBasicdRequest: Failed to send session info. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteBasicRequest: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWriteConnRequest(Channel& ch, const std::wstring& session) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_REQUEST_CONNECT);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteConnRequest: Failed to send header. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_SESSION, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteConnRequest: Failed to send session. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteConnRequest: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWritePullEventRequest(Channel& ch, const std::wstring& session, uint64_t syncId) {
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_PULL, 0, session);
  if (rc >= 0) {
    rc = ProtoWriteSection(ch, SPROTO_ID_SID, syncId);
  }
  if (rc >= 0) {
    rc = ch.FlushWrite(0);
  }
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WritePullEventRequest: %s\n", __LINE__, Text(rc));
  }
  return rc;
}

int ProtoWriteDownloadRequest(Channel& ch, const std::wstring& session, uint64_t syncId,
                              const std::wstring& path, uint32_t syncBlocks) {
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_SEND, 0, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send basic request. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_SID, syncId);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send download request "
        "(sync id). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_PATH, path);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send download request "
        "(path). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_SYNC_BLOCK, syncBlocks);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send download request "
        "(blocks). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWriteUploadRequest(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                            uint8_t op, const std::wstring& path) {
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_RECV, 0, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteUploadRequest: Failed to send basic request. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_SID, syncId);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (sync "
        "id). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_FILETYPE, type);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file "
        "type). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_FILEOP, op);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file "
        "op). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_PATH, path);
  if (rc < 0) {
    LOG_ERR(
        "[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file "
        "path). %s\n",
        __LINE__, Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteUploadRequest: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWriteAuthRequest(Channel& ch, const std::wstring& user, const std::wstring& password,
                          const std::wstring& client) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_AUTH);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuthRequest: Failed to send header. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_USER, user);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuthRequest: Failed to send username. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteEncSection(ch, SPROTO_ID_PASSWD, password);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuthRequest: Failed to send password. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_CLIENT, client);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuthRequest: Failed to send client id. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuthRequest: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWriteCheckUser(Channel& ch, const std::wstring& user, const std::wstring& password) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_USER_CHECK);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteCheckUser: Failed to send header. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_USER, user);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteCheckUser: Failed to send username. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ProtoWriteEncSection(ch, SPROTO_ID_PASSWD, password);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteCheckUser: Failed to send password. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteCheckUser: Failed to send data. %s\n", __LINE__,
            Text(rc));
  }
  return rc;
}

int ProtoWriteAuth2Request(Channel& ch, const Auth2Request& req) {
  const bool by_session = !req.session.empty();
  int rc = ProtoWriteSection(ch, SPROTO_ID_META_BLOCK, uint32_t{0});
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuth2Request: fail to send meta blocks. %s.\n",
            __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_AUTH_TYPE, static_cast<uint8_t>(by_session ? 1 : 0));
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): WriteAuth2Request: fail to send auth type. %s.\n", __LINE__,
            Text(rc));
    return rc;
  }
  if (by_session) {
    rc = ProtoWriteSection(ch, SPROTO_ID_SESSION, req.session);
    if (rc < 0) {
      LOG_ERR("[ERROR] proto-client(%d): Auth2Request: fail to send user name. %s\n", __LINE__,
              Text(rc));
      return rc;
    }
  } else {
    rc = ProtoWriteSection(ch, SPROTO_ID_USER, req.username);
    if (rc < 0) {
      LOG_ERR("[ERROR] proto-client(%d): Auth2Request: fail to send username. %s\n", __LINE__,
              Text(rc));
      return rc;
    }
    rc = ProtoWriteEncSection(ch, SPROTO_ID_PASSWD, req.password);
    if (rc < 0) {
      LOG_ERR("[ERROR] proto-client(%d): Auth2Request: fail to send password. %s\n", __LINE__,
              Text(rc));
      return rc;
    }
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): Auth2Request: fail to send data. %s\n", __LINE__, Text(rc));
  }
  return rc;
}

int ProtoReadConnResponse(Channel& ch, uint32_t& alive) {
  int res = 0;
  int rc = ProtoReadResponse(ch, SCMD_REQUEST_CONNECT, res);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadConnResponse: Failed to read response. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    const int mapped = ProtoResp2ErrorCode(res);
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] proto-client(%d): ReadConnResponse: Server responce: %s\n", __LINE__,
                   Text(mapped));
    alive = 0;
    return mapped;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, alive);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadConnResponse: Failed to read alive value. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  return 0;
}

int ProtoReadAuthResult(Channel& ch, std::wstring& session) {
  int res = 0;
  int rc = ProtoReadResponse(ch, SCMD_AUTH, res);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadAuthResult: Failed to get response from server. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    const int mapped = ProtoResp2ErrorCode(res);
    LOG_ERR("[ERROR] proto-client(%d): ReadAuthResult: Bad response: %s\n", __LINE__, Text(mapped));
    return mapped;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_SESSION, session);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadAuthResult: Failed to get session. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  return 0;
}

int ProtoReadCheckUserResult(Channel& ch, std::wstring& serial) {
  int res = 0;
  int rc = ProtoReadResponse(ch, SCMD_USER_CHECK, res);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadCheckUser: Failed to get response from server. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    const int mapped = ProtoResp2ErrorCode(res);
    LOG_ERR("[ERROR] proto-client(%d): ReadCheckUser: Bad response: %s\n", __LINE__, Text(mapped));
    return mapped;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_SERIAL_NUMBER, serial);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadCheckUser: Failed to get velm_sn. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  return 0;
}

int ProtoAuth2(Channel& ch, const std::wstring& user, const std::wstring& password,
               const std::wstring& client, uint64_t view_id, std::wstring& session) {
  Auth2Request req;
  req.username = user;
  req.password = password;
  return Auth2(ch, req, client, view_id, session);
}

int ProtoAuth2BySession(Channel& ch, const std::wstring& session, const std::wstring& client,
                        uint64_t view_id, std::wstring& newSession) {
  Auth2Request req;
  req.session = session;
  return Auth2(ch, req, client, view_id, newSession);
}

int ProtoListView(Channel& ch, const std::wstring& user, const std::wstring& password,
                  std::vector<View>& views) {
  Auth2Request req;
  req.username = user;
  req.password = password;
  return ListView(ch, req, views);
}

int ProtoListViewBySession(Channel& ch, const std::wstring& session, std::vector<View>& views) {
  Auth2Request req;
  req.session = session;
  return ListView(ch, req, views);
}

int ProtoTestConnection(Channel& ch, int& version, std::wstring& serial, std::wstring& serverId) {
  int rc = ProtoWriteHeader(ch, 0, SCMD_TEST_CONN);
  if (rc >= 0) {
    rc = ch.FlushWrite(0);
  }
  int res = 0;
  if (rc >= 0) {
    rc = ProtoReadResponse(ch, SCMD_TEST_CONN, res);
  }
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): TestConnection: %s\n", __LINE__, Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    return ProtoResp2ErrorCode(res);
  }
  uint8_t v = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_PROTO_VERSION, v);
  if (rc >= 0) {
    rc = ProtoReadSection(ch, SPROTO_ID_SERIAL_NUMBER, serial);
  }
  if (rc >= 0) {
    rc = ProtoReadSection(ch, SPROTO_ID_SERVER_ID, serverId);
  }
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): TestConnection: %s\n", __LINE__, Text(rc));
    return rc;
  }
  version = v;
  return 0;
}

namespace {

// A string section as sent, less one terminating zero.
int ReadSectionBytes(Channel& ch, uint8_t sec, std::string& out) {
  char buf[kProtoMaxData];
  size_t len = 0;
  const int rc = ProtoReadSection(ch, sec, buf, sizeof(buf), len);
  if (rc < 0) {
    return rc;
  }
  if (len > 0 && buf[len - 1] == '\0') {
    --len;
  }
  out.assign(buf, len);
  return rc;
}

}  // namespace

int ProtoReadEventRecordBytes(Channel& ch, EventRecord& rec, uint8_t& failed_sec) {
  rec = EventRecord();
  int rc;
  if ((rc = ProtoReadSection(ch, failed_sec = SPROTO_ID_SEQID, rec.seqid)) < 0 ||
      (rc = ProtoReadSection(ch, failed_sec = SPROTO_ID_SID, rec.sync_id)) < 0) {
    return rc;
  }
  if ((rc = ProtoReadSection(ch, failed_sec = SPROTO_ID_FILETYPE, rec.type)) < 0 ||
      (rec.type != SFT_FILE && rec.type != SFT_DIR)) {
    return rc < 0 ? rc : ERR_PROTO;
  }
  if ((rc = ProtoReadSection(ch, failed_sec = SPROTO_ID_FILESTATUS, rec.status)) < 0 ||
      (rec.status != FS_DEL && rec.status != FS_EXIST)) {
    return rc < 0 ? rc : ERR_PROTO;
  }
  if (rec.IsExistingFile()) {
    if ((rc = ProtoReadSection(ch, failed_sec = SPROTO_ID_FILESIZE, rec.size)) < 0 ||
        (rc = ReadSectionBytes(ch, failed_sec = SPROTO_ID_FILEHASH, rec.hash)) < 0) {
      return rc;
    }
  }
  if ((rc = ReadSectionBytes(ch, failed_sec = SPROTO_ID_PATH, rec.path)) < 0) {
    return rc;
  }
  failed_sec = 0;
  return 0;
}

int ProtoReadEventRecord(Channel& ch, uint32_t& seqid, Event& ev, uint8_t& failed_sec) {
  EventRecord rec;
  const int rc = ProtoReadEventRecordBytes(ch, rec, failed_sec);
  if (rc < 0) {
    return rc;
  }
  seqid = rec.seqid;
  // Text ends at its first zero, as every string section reads.
  rec.hash.resize(std::min(rec.hash.size(), rec.hash.find('\0')));
  rec.path.resize(std::min(rec.path.size(), rec.path.find('\0')));
  Event out;
  if (UTF8ToNativeStr(rec.hash, out.m_hash) != 0) {
    failed_sec = SPROTO_ID_FILEHASH;
    return ERR_SYS;
  }
  if (UTF8ToNativeStr(rec.path, out.m_path) != 0) {
    failed_sec = SPROTO_ID_PATH;
    return ERR_SYS;
  }
  out.m_type = rec.status == FS_EXIST ? Event::EV_CREATE : Event::EV_REMOVE;
  out.m_mode = Event::F_SERVER | (rec.type == SFT_DIR ? Event::F_DIR : 0);
  out.m_syncID = rec.sync_id;
  out.m_size = rec.size;
  ev = out;
  return 0;
}

int ProtoWriteEventRecord(Channel& ch, uint32_t seqid, const Event& ev) {
  const bool exists = ev.m_type != Event::EV_REMOVE;
  const uint8_t type = ev.isDir() ? SFT_DIR : SFT_FILE;
  int rc;
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_SEQID, seqid)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_SID, ev.m_syncID)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILETYPE, type)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILESTATUS, exists ? FS_EXIST : FS_DEL)) < 0) {
    return rc;
  }
  if (exists && type == SFT_FILE) {
    if ((rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, ev.m_size)) < 0 ||
        (rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, ev.m_hash)) < 0) {
      return rc;
    }
  }
  return ProtoWriteSection(ch, SPROTO_ID_PATH, ev.m_path);
}

int ProtoReadEvents(Channel& ch, uint64_t& syncId, std::vector<Event>& events) {
  int rc = ProtoReadSection(ch, SPROTO_ID_SID, syncId);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad sync id. %s\n", __LINE__, Text(rc));
    return rc;
  }
  uint64_t count = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_EVT_COUNT, count);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad event count. %s\n", __LINE__, Text(rc));
    return rc;
  }
  // Events are appended as they arrive; the announced count is never used
  // to reserve memory.
  for (uint64_t expected = 0; expected < count; ++expected) {
    uint32_t seq = 0;
    uint8_t failed = 0;
    Event ev;
    rc = ProtoReadEventRecord(ch, seq, ev, failed);
    if (rc < 0) {
      switch (failed) {
        case SPROTO_ID_SEQID:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad sequence id. %s\n", __LINE__,
                  Text(rc));
          break;
        case SPROTO_ID_SID:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad sync id. %s\n", __LINE__, Text(rc));
          break;
        case SPROTO_ID_FILETYPE:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad file type. %s\n", __LINE__, Text(rc));
          break;
        case SPROTO_ID_FILESTATUS:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad file status. %s\n", __LINE__,
                  Text(rc));
          break;
        case SPROTO_ID_FILESIZE:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad file size. %s\n", __LINE__, Text(rc));
          break;
        case SPROTO_ID_FILEHASH:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad file hash. %s\n", __LINE__, Text(rc));
          break;
        default:
          LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad event path. %s\n", __LINE__, Text(rc));
          break;
      }
      return rc;
    }
    if (seq != expected) {
      LOG_ERR("[ERROR] proto-client(%d): ReadEvents: Bad sequence id. Expect %u but read %u\n",
              __LINE__, static_cast<unsigned>(expected), seq);
      return ERR_PROTO;
    }
    events.push_back(std::move(ev));
  }
  return 0;
}

int ProtoReadObjectInfo(Channel& ch, ObjectInfo& info) {
  int rc = ProtoReadSection(ch, SPROTO_ID_SID, info.sync_id);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file sid. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILETYPE, info.type);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file type. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILESTATUS, info.status);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file status. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, info.metadata.mtime);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file time. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_PATH, info.path);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file path. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILEUPDATER, info.updator);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file updator. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, info.metadata.size);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file size. %s\n", __LINE__, Text(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, info.metadata.hash);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): ReadEventInfo: Bad file hash. %s\n", __LINE__, Text(rc));
    return rc;
  }
  return 0;
}

int ProtoWriteObjectInfo(Channel& ch, const ObjectInfo& info) {
  int rc;
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_SID, info.sync_id)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILETYPE, info.type)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILESTATUS, info.status)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILETIME, info.metadata.mtime)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_PATH, info.path)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILEUPDATER, info.updator)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, info.metadata.size)) < 0 ||
      (rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, info.metadata.hash)) < 0) {
    return rc;
  }
  return 0;
}

int ProtoDoNodeOperation(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                         uint8_t op, const std::wstring& path, ObjectInfo& info) {
  int rc = ProtoWriteUploadRequest(ch, session, syncId, type, op, path);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): DoNodeOperation: Failed to send upload request. %s\n",
            __LINE__, Text(rc));
    return rc;
  }
  rc = ch.FlushWrite(0);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): DoNodeOperation: Failed to send data. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  int res = 0;
  rc = ProtoReadResponse(ch, SCMD_EVT_RECV, res);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): DoNodeOperation: Bad response code. %s\n", __LINE__,
            Text(rc));
    return rc;
  }
  if (res != SPROTO_RES_OK) {
    const int mapped = ProtoResp2ErrorCode(res);
    LOG_ERR("[ERROR] proto-client(%d): DoNodeOperation: Bad response: %s\n", __LINE__,
            Text(mapped));
    if (mapped == ERR_CONFLICT) {
      Logger::LogMsg(Logger::L_INFO, kTag,
                     "[INFO] proto-client(%d): DoNodeOperation: Conflict on %s.\n", __LINE__,
                     ToUTF8(path).c_str());
    }
    return mapped;
  }
  if (op == FOP_DEL) {
    return 0;
  }
  rc = ProtoReadObjectInfo(ch, info);
  if (rc < 0) {
    LOG_ERR("[ERROR] proto-client(%d): DoNodeOperation: Bad events code. %s\n", __LINE__, Text(rc));
    return rc;
  }
  return 0;
}
