/*
 * Encodes the client's requests and decodes the server's replies of a section-based protocol over
 * a Channel: authentication, connection checks, view lists, event pulls, node operations and
 * downloads. Each exchange builds a SectionWriter for the request and then a SectionReader from
 * that writer for the reply. Each step passes the format string of its log message, and Done gives
 * the exchange's result, taking an optional SectionFailure. Replies are checked against the
 * request: command codes, sequence ids counting up from zero, counts capped before reading, known
 * types, statuses and block bits, and the path of a download. Server result codes map to error
 * codes through ProtoResp2ErrorCode.
 */
#include "lib/proto_client.h"

#include <algorithm>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/proto_common.h"
#include "lib/proto_enc.h"
#include "lib/proto_file.h"
#include "lib/proto_sections.h"

namespace {

// The tag of every log message here, including the conflict note in ProtoDoNodeOperation.
constexpr const char* kTag = "proto_client_debug";
// Our failures are logged at debug level; the caller decides what they mean.
constexpr SectionLog kLog = {kTag, "proto-client"};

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

// A string section as sent, less one terminating zero.
bool ReadBytes(SectionReader& r, uint8_t sec, std::string& out, const char* words) {
  // sizeof(buf) is passed as the limit, so one string section is at most kProtoMaxData bytes; len
  // receives the length read.
  char buf[kProtoMaxData];
  size_t len = 0;
  if (!r.Section(sec, buf, sizeof(buf), len, words)) {
    return false;
  }
  // Only one terminating zero is dropped: ab\0 gives ab, ab\0\0 gives ab\0, which ReadRecord later
  // cuts at its first zero.
  if (len > 0 && buf[len - 1] == '\0') {
    --len;
  }
  // Reached only after a successful read, so on failure out keeps its earlier value.
  out.assign(buf, len);
  return true;
}

// The sections of one pull record. Which sections follow depends on type
// and status, so values other than 0 and 1 are refused.
bool ReadRecordBytes(SectionReader& r, EventRecord& rec) {
  const char* const kBadType = "ReadEvents: Bad file type. %s\n";
  const char* const kBadStatus = "ReadEvents: Bad file status. %s\n";
  // The record is reset first. Sections skipped for this type and status keep their defaults, such
  // as size 0 and an empty hash for a directory or a deletion.
  rec = EventRecord();
  r.Section(SPROTO_ID_SEQID, rec.seqid, "ReadEvents: Bad sequence id. %s\n");
  r.Section(SPROTO_ID_SID, rec.sync_id, "ReadEvents: Bad sync id. %s\n");
  // A type other than SFT_FILE or SFT_DIR is refused, because it decides whether size and hash
  // follow; the failure names the type section.
  if (r.Section(SPROTO_ID_FILETYPE, rec.type, kBadType) && rec.type != SFT_FILE &&
      rec.type != SFT_DIR) {
    r.Fail(ERR_PROTO, kBadType, SPROTO_ID_FILETYPE);
  }
  if (r.Section(SPROTO_ID_FILESTATUS, rec.status, kBadStatus) && rec.status != FS_DEL &&
      rec.status != FS_EXIST) {
    r.Fail(ERR_PROTO, kBadStatus, SPROTO_ID_FILESTATUS);
  }
  // Size and hash are read only for an existing file, matching ProtoWriteEventRecord, which sends
  // them only then.
  if (r.ok() && rec.IsExistingFile()) {
    r.Section(SPROTO_ID_FILESIZE, rec.size, "ReadEvents: Bad file size. %s\n");
    ReadBytes(r, SPROTO_ID_FILEHASH, rec.hash, "ReadEvents: Bad file hash. %s\n");
  }
  // The result is that of the path, the last section of a record.
  return ReadBytes(r, SPROTO_ID_PATH, rec.path, "ReadEvents: Bad event path. %s\n");
}

// One pull record as a server event.
bool ReadRecord(SectionReader& r, uint32_t& seqid, Event& ev) {
  EventRecord rec;
  if (!ReadRecordBytes(r, rec)) {
    return false;
  }
  // Text ends at its first zero, as every string section reads.
  rec.hash.resize(std::min(rec.hash.size(), rec.hash.find('\0')));
  rec.path.resize(std::min(rec.path.size(), rec.path.find('\0')));
  Event out;
  // Both strings are converted before anything is stored, so on a bad hash or path neither seqid
  // nor ev is changed.
  if (UTF8ToNativeStr(rec.hash, out.m_hash) != 0) {
    r.Fail(ERR_SYS, "ReadEvents: Bad file hash. %s\n", SPROTO_ID_FILEHASH);
    return false;
  }
  if (UTF8ToNativeStr(rec.path, out.m_path) != 0) {
    r.Fail(ERR_SYS, "ReadEvents: Bad event path. %s\n", SPROTO_ID_PATH);
    return false;
  }
  seqid = rec.seqid;
  // Only FS_EXIST and FS_DEL pass ReadRecordBytes: an existing object becomes EV_CREATE, a deleted
  // one EV_REMOVE. Every event read here carries F_SERVER, plus F_DIR for a directory.
  out.m_type = rec.status == FS_EXIST ? Event::EV_CREATE : Event::EV_REMOVE;
  out.m_mode = Event::F_SERVER | (rec.type == SFT_DIR ? Event::F_DIR : 0);
  out.m_syncID = rec.sync_id;
  out.m_size = rec.size;
  ev = out;
  return true;
}

// Meta blocks (none), the kind of authentication, session or user and
// password, then a flush.
void WriteAuth2Body(SectionWriter& w, const Auth2Request& req) {
  // A non-empty session selects session authentication, sent as auth type 1 with the session
  // alone; otherwise auth type 0 with user name and password.
  const bool by_session = !req.session.empty();
  w.Section(SPROTO_ID_META_BLOCK, uint32_t{0},
            "WriteAuth2Request: fail to send meta blocks. %s.\n");
  w.Section(SPROTO_ID_AUTH_TYPE, static_cast<uint8_t>(by_session ? 1 : 0),
            "WriteAuth2Request: fail to send auth type. %s.\n");
  if (by_session) {
    w.Section(SPROTO_ID_SESSION, req.session, "Auth2Request: fail to send user name. %s\n");
  } else {
    w.Section(SPROTO_ID_USER, req.username, "Auth2Request: fail to send username. %s\n");
    // The password goes through EncSection rather than Section, as in every request here that
    // carries one.
    w.EncSection(SPROTO_ID_PASSWD, req.password, "Auth2Request: fail to send password. %s\n");
  }
  w.Flush("Auth2Request: fail to send data. %s\n");
}

int ListView(Channel& ch, const Auth2Request& req, std::vector<View>& views,
             SectionFailure* failure) {
  SectionWriter w(ch, kLog);
  w.Header(SCMD_LIST_VIEW, 0, "ListView: fail to send header. %s.\n");
  WriteAuth2Body(w, req);
  SectionReader r(w);
  int res = 0;
  uint32_t count = 0;
  r.Response(SCMD_LIST_VIEW, res, "ReadListViewResponse: fail to recv response. %s.\n");
  // The view count is read only for an accepted result; otherwise count stays 0 and the loop below
  // does not run.
  if (r.Accepted(res, nullptr)) {
    r.Section(SPROTO_ID_VIEW_COUNT, count, "ReadListViewResponse: fail to recv view count. %s.\n");
  }
  // The count is the peer's word: views are appended as they arrive, never
  // reserved in advance, and a list longer than any account has is refused
  // before it is read.
  if (r.ok() && count > kProtoMaxViews) {
    r.Failf(ERR_PROTO, __LINE__, "ReadListViewResponse: %u views announced, at most %u taken\n",
            count, static_cast<unsigned>(kProtoMaxViews));
  }
  // Each view is preceded by its sequence id, which must equal its position: the third view must
  // carry 2.
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    uint32_t seq = 0;
    View view;
    r.Section(SPROTO_ID_SEQID, seq, "ReadListViewResponse: fail to recv sequence id. %s.\n");
    if (r.Step([&] { return ProtoReadView(ch, view); },
               "ReadListViewResponse: fail to recv view. %s.\n") &&
        seq != i) {
      r.Failf(ERR_PROTO, __LINE__, "ReadListViewResponse: unexpected sequence id %u (expect %u)\n",
              seq, i);
    }
    // A view is appended only when its id and body both read cleanly; views read before a failure
    // stay in the vector.
    if (r.ok()) {
      views.push_back(view);
    }
  }
  return r.Done(failure);
}

// The result code of an Auth2 reply.
int ReadAuth2Code(Channel& ch, int& res) {
  // Reads only the reply's header and result code; Auth2 runs it as one step and reads the session
  // itself.
  SectionReader r(ch, kLog);
  r.Response(SCMD_AUTH_2, res, "ReadAuth2Response: fail to recv response code. %s.\n");
  return r.Done();
}

int Auth2(Channel& ch, const Auth2Request& req, const std::wstring& client, uint64_t view_id,
          std::wstring& session) {
  SectionWriter w(ch, kLog);
  w.Header(SCMD_AUTH_2, 0, "Auth2: fail to send header. %s.\n");
  // Writes the Auth2 body, which flushes on its own; client and view id follow and are sent by the
  // second flush.
  w.Step([&] { return ProtoWriteAuth2Request(ch, req); }, "Auth2: fail to send auth data. %s.\n");
  w.Section(SPROTO_ID_CLIENT, client, "Auth2: fail to send client. %s.\n");
  w.Section(SPROTO_ID_VIEW_ID, view_id, "Auth2: fail to send view_id. %s.\n");
  w.Flush("Auth2: fail to send data. %s.\n");
  SectionReader r(w);
  int res = 0;
  r.Step([&] { return ReadAuth2Code(ch, res); }, "Auth2: fail to recv response.\n");
  // The session section is read only after an accepted result code.
  if (r.Accepted(res, nullptr)) {
    r.Section(SPROTO_ID_SESSION, session, "ReadAuth2Response: fail to recv session. %s.\n");
  }
  return r.Done();
}

}  // namespace

int ProtoResp2ErrorCode(int res) {
  if (res < 0 || res > SPROTO_RES_SHARE_ACCESS_DENIED) {
    return ERR_SYS;
  }
  return kResultMap[res];
}

// Reads a reply header that must carry cmd, then the one-byte result section.
int ProtoReadResponse(Channel& ch, uint8_t cmd, int& res) {
  SectionReader r(ch, kLog);
  uint16_t pkt_len = 0;
  uint8_t got_cmd = 0;
  uint8_t version = 0;
  uint8_t code = 0;
  if (r.Step([&] { return ProtoReadHeader(ch, pkt_len, got_cmd, version); },
             "ReadResponse: Bad header\n") &&
      got_cmd != cmd) {
    r.Failf(ERR_PROTO, __LINE__, "ReadResponse: Bad response. Expect command (%d) but got (%d)\n",
            cmd, got_cmd);
  }
  // res is set only when the result section was read; otherwise it keeps the caller's value.
  if (r.Section(SPROTO_ID_RES, code, "ReadResponse: Bad section [SPROTO_ID_RES]\n")) {
    res = code;
  }
  return r.Done();
}

int ProtoWriteResponse(Channel& ch, uint8_t cmd, uint8_t res) {
  SectionWriter w(ch, kLog);
  w.Header(cmd, 0, nullptr);
  w.Section(SPROTO_ID_RES, res, nullptr);
  return w.Done();
}

// The common head of session-bound requests: the header with pkt_len, the session, then a flush.
// The pull, download and upload requests run it first and append their own sections after it.
int ProtoWriteBasicRequest(Channel& ch, uint8_t cmd, uint16_t pkt_len,
                           const std::wstring& session) {
  SectionWriter w(ch, kLog);
  w.Header(cmd, pkt_len, "WriteBasicRequest: Failed to send header. %s\n");
  w.Section(SPROTO_ID_SESSION, session, "WriteBasicdRequest: Failed to send session info. %s\n");
  w.Flush("WriteBasicRequest: Failed to send data. %s\n");
  return w.Done();
}

int ProtoWriteConnRequest(Channel& ch, const std::wstring& session) {
  SectionWriter w(ch, kLog);
  w.Header(SCMD_REQUEST_CONNECT, 0, "WriteConnRequest: Failed to send header. %s\n");
  w.Section(SPROTO_ID_SESSION, session, "WriteConnRequest: Failed to send session. %s\n");
  w.Flush("WriteConnRequest: Failed to send data. %s\n");
  return w.Done();
}

int ProtoWritePullEventRequest(Channel& ch, const std::wstring& session, uint64_t syncId) {
  const char* const kFailed = "WritePullEventRequest: %s\n";
  SectionWriter w(ch, kLog);
  // The basic request has already flushed, so the sync id after it needs a flush of its own.
  w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_PULL, 0, session); }, kFailed);
  w.Section(SPROTO_ID_SID, syncId, kFailed);
  w.Flush(kFailed);
  return w.Done();
}

// Names the object by sync id and path, where ProtoDownloadObject uses ProtoWriteObjectId. No
// reply is read here.
int ProtoWriteDownloadRequest(Channel& ch, const std::wstring& session, uint64_t syncId,
                              const std::wstring& path, uint32_t syncBlocks) {
  SectionWriter w(ch, kLog);
  w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_SEND, 0, session); },
         "WriteDownloadRequest: Failed to send basic request. %s\n");
  w.Section(SPROTO_ID_SID, syncId,
            "WriteDownloadRequest: Failed to send download request (sync id). %s\n");
  w.Section(SPROTO_ID_PATH, path,
            "WriteDownloadRequest: Failed to send download request (path). %s\n");
  w.Section(SPROTO_ID_SYNC_BLOCK, syncBlocks,
            "WriteDownloadRequest: Failed to send download request (blocks). %s\n");
  w.Flush("WriteDownloadRequest: Failed to send data. %s\n");
  return w.Done();
}

// ProtoDoNodeOperation sends this as its request and reads the reply itself.
int ProtoWriteUploadRequest(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                            uint8_t op, const std::wstring& path) {
  SectionWriter w(ch, kLog);
  w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_RECV, 0, session); },
         "WriteUploadRequest: Failed to send basic request. %s\n");
  w.Section(SPROTO_ID_SID, syncId,
            "WriteUploadRequest: Failed to send upload request (sync id). %s\n");
  w.Section(SPROTO_ID_FILETYPE, type,
            "WriteUploadRequest: Failed to send upload request (file type). %s\n");
  w.Section(SPROTO_ID_FILEOP, op,
            "WriteUploadRequest: Failed to send upload request (file op). %s\n");
  w.Section(SPROTO_ID_PATH, path,
            "WriteUploadRequest: Failed to send upload request (file path). %s\n");
  w.Flush("WriteUploadRequest: Failed to send data. %s\n");
  return w.Done();
}

int ProtoWriteAuthRequest(Channel& ch, const std::wstring& user, const std::wstring& password,
                          const std::wstring& client, SectionFailure* failure) {
  SectionWriter w(ch, kLog);
  w.Header(SCMD_AUTH, 0, "WriteAuthRequest: Failed to send header. %s\n");
  w.Section(SPROTO_ID_USER, user, "WriteAuthRequest: Failed to send username. %s\n");
  w.EncSection(SPROTO_ID_PASSWD, password, "WriteAuthRequest: Failed to send password. %s\n");
  w.Section(SPROTO_ID_CLIENT, client, "WriteAuthRequest: Failed to send client id. %s\n");
  w.Flush("WriteAuthRequest: Failed to send data. %s\n");
  return w.Done(failure);
}

int ProtoWriteCheckUser(Channel& ch, const std::wstring& user, const std::wstring& password) {
  SectionWriter w(ch, kLog);
  w.Header(SCMD_USER_CHECK, 0, "WriteCheckUser: Failed to send header. %s\n");
  w.Section(SPROTO_ID_USER, user, "WriteCheckUser: Failed to send username. %s\n");
  w.EncSection(SPROTO_ID_PASSWD, password, "WriteCheckUser: Failed to send password. %s\n");
  w.Flush("WriteCheckUser: Failed to send data. %s\n");
  return w.Done();
}

int ProtoWriteAuth2Request(Channel& ch, const Auth2Request& req) {
  SectionWriter w(ch, kLog);
  WriteAuth2Body(w, req);
  return w.Done();
}

// If the reply reads but its result is not SPROTO_RES_OK, alive is cleared to 0 so no earlier
// value remains. If the result is accepted, alive comes from its section.
int ProtoReadConnResponse(Channel& ch, uint32_t& alive) {
  SectionReader r(ch, kLog);
  int res = 0;
  r.Response(SCMD_REQUEST_CONNECT, res, "ReadConnResponse: Failed to read response. %s\n");
  if (r.ok() && res != SPROTO_RES_OK) {
    alive = 0;
  }
  if (r.Accepted(res, "ReadConnResponse: Server responce: %s\n")) {
    r.Section(SPROTO_ID_ALIVE, alive, "ReadConnResponse: Failed to read alive value. %s\n");
  }
  return r.Done();
}

int ProtoReadAuthResult(Channel& ch, std::wstring& session, SectionFailure* failure) {
  SectionReader r(ch, kLog);
  int res = 0;
  r.Response(SCMD_AUTH, res, "ReadAuthResult: Failed to get response from server. %s\n");
  if (r.Accepted(res, "ReadAuthResult: Bad response: %s\n")) {
    r.Section(SPROTO_ID_SESSION, session, "ReadAuthResult: Failed to get session. %s\n");
  }
  return r.Done(failure);
}

// The serial number is read only after an accepted result.
int ProtoReadCheckUserResult(Channel& ch, std::wstring& serial) {
  SectionReader r(ch, kLog);
  int res = 0;
  r.Response(SCMD_USER_CHECK, res, "ReadCheckUser: Failed to get response from server. %s\n");
  if (r.Accepted(res, "ReadCheckUser: Bad response: %s\n")) {
    r.Section(SPROTO_ID_SERIAL_NUMBER, serial, "ReadCheckUser: Failed to get velm_sn. %s\n");
  }
  return r.Done();
}

// Only user and password are set, so the session stays empty and WriteAuth2Body sends auth type 0.
int ProtoAuth2(Channel& ch, const std::wstring& user, const std::wstring& password,
               const std::wstring& client, uint64_t view_id, std::wstring& session) {
  Auth2Request req;
  req.username = user;
  req.password = password;
  return Auth2(ch, req, client, view_id, session);
}

// Only the session is set, so WriteAuth2Body sends auth type 1; the new session is returned in
// newSession.
int ProtoAuth2BySession(Channel& ch, const std::wstring& session, const std::wstring& client,
                        uint64_t view_id, std::wstring& newSession) {
  Auth2Request req;
  req.session = session;
  return Auth2(ch, req, client, view_id, newSession);
}

// Same request shape as ProtoAuth2, but sent under SCMD_LIST_VIEW, with the views read in place of
// a session.
int ProtoListView(Channel& ch, const std::wstring& user, const std::wstring& password,
                  std::vector<View>& views, SectionFailure* failure) {
  Auth2Request req;
  req.username = user;
  req.password = password;
  return ListView(ch, req, views, failure);
}

int ProtoListViewBySession(Channel& ch, const std::wstring& session, std::vector<View>& views,
                           SectionFailure* failure) {
  Auth2Request req;
  req.session = session;
  return ListView(ch, req, views, failure);
}

// The request is the header alone. version is assigned only when the whole reply read cleanly,
// while serial and serverId receive their sections as they are read.
int ProtoTestConnection(Channel& ch, int& version, std::wstring& serial, std::wstring& serverId,
                        SectionFailure* failure) {
  const char* const kFailed = "TestConnection: %s\n";
  SectionWriter w(ch, kLog);
  w.Header(SCMD_TEST_CONN, 0, kFailed);
  w.Flush(kFailed);
  SectionReader r(w);
  int res = 0;
  uint8_t v = 0;
  r.Response(SCMD_TEST_CONN, res, kFailed);
  if (r.Accepted(res, nullptr)) {
    r.Section(SPROTO_ID_PROTO_VERSION, v, kFailed);
    r.Section(SPROTO_ID_SERIAL_NUMBER, serial, kFailed);
    r.Section(SPROTO_ID_SERVER_ID, serverId, kFailed);
  }
  if (r.ok()) {
    version = v;
  }
  return r.Done(failure);
}

// Reads a record's sections without the zero cut and UTF-8 conversion of ProtoReadEventRecord;
// failed_sec names the section the reader's failure points at.
int ProtoReadEventRecordBytes(Channel& ch, EventRecord& rec, uint8_t& failed_sec) {
  SectionReader r(ch, kLog);
  ReadRecordBytes(r, rec);
  failed_sec = r.failure().section();
  return r.Done();
}

int ProtoReadEventRecord(Channel& ch, uint32_t& seqid, Event& ev, uint8_t& failed_sec) {
  SectionReader r(ch, kLog);
  ReadRecord(r, seqid, ev);
  failed_sec = r.failure().section();
  return r.Done();
}

// The counterpart of ReadRecordBytes. Any type but EV_REMOVE is sent as FS_EXIST, and size and
// hash go out only for an existing file, the only case in which the reader takes them.
int ProtoWriteEventRecord(Channel& ch, uint32_t seqid, const Event& ev) {
  const bool exists = ev.m_type != Event::EV_REMOVE;
  const uint8_t type = ev.isDir() ? SFT_DIR : SFT_FILE;
  SectionWriter w(ch, kLog);
  w.Section(SPROTO_ID_SEQID, seqid, nullptr);
  w.Section(SPROTO_ID_SID, ev.m_syncID, nullptr);
  w.Section(SPROTO_ID_FILETYPE, type, nullptr);
  w.Section(SPROTO_ID_FILESTATUS, static_cast<uint8_t>(exists ? FS_EXIST : FS_DEL), nullptr);
  if (exists && type == SFT_FILE) {
    w.Section(SPROTO_ID_FILESIZE, ev.m_size, nullptr);
    w.Section(SPROTO_ID_FILEHASH, ev.m_hash, nullptr);
  }
  w.Section(SPROTO_ID_PATH, ev.m_path, nullptr);
  return w.Done();
}

// Reads the sync id and count, then count records whose sequence ids must run 0, 1, 2 and so on.
// The loop stops at the first failure and keeps the events read before it.
int ProtoReadEvents(Channel& ch, uint64_t& syncId, std::vector<Event>& events) {
  SectionReader r(ch, kLog);
  uint64_t count = 0;
  r.Section(SPROTO_ID_SID, syncId, "ReadEvents: Bad sync id. %s\n");
  r.Section(SPROTO_ID_EVT_COUNT, count, "ReadEvents: Bad event count. %s\n");
  // Events are appended as they arrive; the announced count is never used
  // to reserve memory.
  for (uint64_t expected = 0; expected < count && r.ok(); ++expected) {
    uint32_t seq = 0;
    Event ev;
    if (ReadRecord(r, seq, ev) && seq != expected) {
      r.Failf(ERR_PROTO, __LINE__, "ReadEvents: Bad sequence id. Expect %u but read %u\n",
              static_cast<unsigned>(expected), seq);
    }
    if (r.ok()) {
      events.push_back(std::move(ev));
    }
  }
  return r.Done();
}

// Reads the sections in the same order ProtoWriteObjectInfo writes them.
int ProtoReadObjectInfo(Channel& ch, ObjectInfo& info) {
  SectionReader r(ch, kLog);
  r.Section(SPROTO_ID_SID, info.sync_id, "ReadEventInfo: Bad file sid. %s\n");
  r.Section(SPROTO_ID_FILETYPE, info.type, "ReadEventInfo: Bad file type. %s\n");
  r.Section(SPROTO_ID_FILESTATUS, info.status, "ReadEventInfo: Bad file status. %s\n");
  r.Section(SPROTO_ID_FILETIME, info.metadata.mtime, "ReadEventInfo: Bad file time. %s\n");
  r.Section(SPROTO_ID_PATH, info.path, "ReadEventInfo: Bad file path. %s\n");
  r.Section(SPROTO_ID_FILEUPDATER, info.updator, "ReadEventInfo: Bad file updator. %s\n");
  r.Section(SPROTO_ID_FILESIZE, info.metadata.size, "ReadEventInfo: Bad file size. %s\n");
  r.Section(SPROTO_ID_FILEHASH, info.metadata.hash, "ReadEventInfo: Bad file hash. %s\n");
  return r.Done();
}

int ProtoWriteObjectInfo(Channel& ch, const ObjectInfo& info) {
  SectionWriter w(ch, kLog);
  w.Section(SPROTO_ID_SID, info.sync_id, nullptr);
  w.Section(SPROTO_ID_FILETYPE, info.type, nullptr);
  w.Section(SPROTO_ID_FILESTATUS, info.status, nullptr);
  w.Section(SPROTO_ID_FILETIME, info.metadata.mtime, nullptr);
  w.Section(SPROTO_ID_PATH, info.path, nullptr);
  w.Section(SPROTO_ID_FILEUPDATER, info.updator, nullptr);
  w.Section(SPROTO_ID_FILESIZE, info.metadata.size, nullptr);
  w.Section(SPROTO_ID_FILEHASH, info.metadata.hash, nullptr);
  return w.Done();
}

// Sends an upload request for path, then reads the SCMD_EVT_RECV reply. The object info is read
// only when the result is accepted and op is not FOP_DEL.
int ProtoDoNodeOperation(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                         uint8_t op, const std::wstring& path, ObjectInfo& info) {
  SectionWriter w(ch, kLog);
  w.Step([&] { return ProtoWriteUploadRequest(ch, session, syncId, type, op, path); },
         "DoNodeOperation: Failed to send upload request. %s\n");
  w.Flush("DoNodeOperation: Failed to send data. %s\n");
  SectionReader r(w);
  int res = 0;
  r.Response(SCMD_EVT_RECV, res, "DoNodeOperation: Bad response code. %s\n");
  if (r.Accepted(res, "DoNodeOperation: Bad response: %s\n") && op != FOP_DEL) {
    r.Step([&] { return ProtoReadObjectInfo(ch, info); }, "DoNodeOperation: Bad events code. %s\n");
  }
  // A conflict is logged at info level whatever the reader's state; Done then gives the exchange's
  // result.
  if (res == SPROTO_RES_CONFLICT) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] proto-client(%d): DoNodeOperation: Conflict on %s.\n", __LINE__,
                   ToUTF8(path).c_str());
  }
  return r.Done();
}

namespace {

// The content or Mac block of a download reply: its size and hash sections,
// then the bytes into a temporary file of its own, no more than the size
// announced can need and nothing that would not fit the disk.
void ReadDownloadBlock(SectionReader& r, uint8_t size_sec, uint8_t hash_sec, DownloadBlock& block,
                       const char* size_words, const char* hash_words, const char* data_words) {
  r.Section(size_sec, block.size, size_words);
  r.Section(hash_sec, block.hash, hash_words);
  // The temp file is made only after size and hash read; failing to create it is reported as
  // ERR_SYS rather than ERR_PROTO.
  if (r.ok() && block.tmpfile.create() != 0) {
    r.Fail(ERR_SYS, "DownloadResponse: failed to create tmpfile.\n");
  }
  r.Step(
      [&] { return ProtoReadFile(r.channel(), block.type, block.tmpfile.getPath(), block.size); },
      data_words);
}

}  // namespace

int ProtoDownloadObject(Channel& ch, DownloadContext& ctx, const SectionLog& log,
                        SectionFailure* failure, bool* request_sent) {
  const DownloadRequest& req = ctx.request;
  DownloadResponse& res = ctx.response;
  // alive and request_sent start at 0 and false, so an exchange that fails before they are set
  // leaves them that way.
  res.alive = 0;
  *request_sent = false;
  SectionWriter w(ch, log);
  w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_SEND, 0, req.session); },
         "DownloadRequest: failed to send basic request. %s.\n");
  w.Step([&] { return ProtoWriteObjectId(ch, req.obj); },
         "DownloadRequest: failed to send object id. %s.\n");
  w.Section(SPROTO_ID_SYNC_BLOCK, req.sync_blocks,
            "DownloadRequest: failed to send request blocks. %s.\n");
  w.Flush("DownloadRequest: failed to send data. %s.\n");
  // A request that did not fully go out returns before the timeout changes, leaving nothing to
  // restore; request_sent becomes true only past this point.
  if (!w.ok()) {
    return w.Done(failure);
  }
  *request_sent = true;
  // The channel's own timeout is saved and restored before the final return, so
  // kDownloadReplyTimeoutSec applies only to this reply.
  const uint32_t own_timeout = ch.GetTimeout();
  ch.SetTimeout(kDownloadReplyTimeoutSec);
  SectionReader r(w);
  r.Response(SCMD_EVT_SEND, res.code, "DownloadResponse: failed to recv response code. %s.\n");
  // Object id, type, block mask and blocks follow only an OK result; for any other code the reader
  // goes straight to the alive section.
  if (r.ok() && res.code == SPROTO_RES_OK) {
    if (r.Step([&] { return ProtoReadObjectId(ch, res.obj); },
               "DownloadResponse: failed to recv object id. %s.\n") &&
        res.obj.path != req.obj.path) {
      // Whatever follows belongs to another object: taking it would put
      // that object's content under the name asked for.
      r.Failf(ERR_PROTO, __LINE__, "DownloadResponse: reply for '%s' to a request for '%s'\n",
              ToUTF8(res.obj.path).c_str(), ToUTF8(req.obj.path).c_str());
    }
    if (r.Section(SPROTO_ID_FILETYPE, res.new_obj_type,
                  "DownloadResponse: failed to recv object description. %s.\n") &&
        res.new_obj_type != SFT_FILE && res.new_obj_type != SFT_DIR) {
      r.Fail(ERR_PROTO, StepWords("DownloadResponse: bad object type %d.\n", res.new_obj_type));
    }
    // Only the three known bits may be set. BLK_FILE | BLK_MAC_ATTR passes; a mask with any other
    // bit fails before any block is read.
    if (r.Section(SPROTO_ID_DATA_BLOCK, res.data_blocks,
                  "DownloadResponse: failed to recv block description. %s.\n") &&
        (res.data_blocks & ~(BLK_FILE | BLK_COMMON_ATTR | BLK_MAC_ATTR)) != 0) {
      // Blocks whose layout we do not know would leave us out of step.
      r.Fail(ERR_PROTO, StepWords("DownloadResponse: unknown blocks %d.\n", res.data_blocks));
    }
    // Blocks are read in a fixed order, common attributes, then file content, then Mac attributes,
    // each only when its bit is set.
    if (r.ok() && (res.data_blocks & BLK_COMMON_ATTR)) {
      r.Step([&] { return ProtoReadCommonAttributeBlock(ch, res.common_attr); },
             "DownloadResponse: failed to recv common attribute. %s.\n");
    }
    if (r.ok() && (res.data_blocks & BLK_FILE)) {
      // A directory announced with file content is refused.
      if (res.new_obj_type == SFT_DIR) {
        r.Fail(ERR_PROTO, "DownloadResponse: receiving directory with file data.\n");
      }
      ReadDownloadBlock(r, SPROTO_ID_FILESIZE, SPROTO_ID_FILEHASH, res.file,
                        "DownloadResponse: failed to recv file size. %s.\n",
                        "DownloadResponse: failed to recv file hash. %s.\n",
                        "DownloadResponse: failed to recv file data. %s.\n");
    }
    if (r.ok() && (res.data_blocks & BLK_MAC_ATTR)) {
      ReadDownloadBlock(r, SPROTO_ID_MACSIZE, SPROTO_ID_MACHASH, res.mac_attr,
                        "DownloadResponse: failed to recv mac attribute size. %s.\n",
                        "DownloadResponse: failed to recv mac ea. %s.\n",
                        "DownloadResponse: failed to recv mac attr data. %s.\n");
    }
  }
  // alive is read whatever the result code, including codes other than OK.
  r.Section(SPROTO_ID_ALIVE, res.alive, "DownloadResponse: failed to recv channel alive. %s. \n");
  ch.SetTimeout(own_timeout);
  return r.Done(failure);
}
