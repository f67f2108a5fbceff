// Client requests and replies, and the decoding of server events. Writers
// and readers are symmetric where a server needs the other half (response
// header, event records, object info).
//
// Every routine returns 0 or a negative ERR_* code and leaves the stream
// undefined after a failure. A failure is logged once, at debug level, under
// "proto_client_debug" with the words of the step that failed: the caller
// decides what it means and logs that. Routines that a command calls
// directly also hand the failure over through `failure` (when not null), so
// that the command can report those words.
#ifndef DODORUZAVE_LIB_PROTO_CLIENT_H_
#define DODORUZAVE_LIB_PROTO_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/object_kind.h"
#include "lib/proto_record.h"
#include "lib/temp_file.h"

class Channel;
class Event;
class SectionFailure;
struct SectionLog;

// Server result codes (SPROTO_ID_RES).
enum ProtoResult : uint8_t {
  SPROTO_RES_OK = 1,
  SPROTO_RES_ERR = 2,
  SPROTO_RES_INVALID = 3,
  SPROTO_RES_USRERR = 4,
  SPROTO_RES_PASSERR = 5,
  SPROTO_RES_CLIENTERR = 6,
  SPROTO_RES_SESSIONERR = 7,
  SPROTO_RES_IDERR = 8,
  SPROTO_RES_CONFLICT = 9,
  SPROTO_RES_UPGRADE = 10,
  SPROTO_RES_NOENT = 11,
  SPROTO_RES_USERDISABLED = 12,
  SPROTO_RES_BVMDISABLED = 13,
  SPROTO_RES_QUOTA = 14,
  SPROTO_RES_DISKFULL = 15,
  SPROTO_RES_UPTODATE = 16,
  SPROTO_RES_WAIT = 17,
  SPROTO_RES_FILTER_VERSION = 18,
  SPROTO_RES_INVALID_VIEW = 19,
  SPROTO_RES_SHARE_DISABLED = 20,
  SPROTO_RES_SHARE_BVM_DISABLED = 21,
  SPROTO_RES_SHARE_ACCESS_DENIED = 22,
};

// Node operations (SPROTO_ID_FILEOP).
enum : uint8_t { FOP_DEL = 0, FOP_CREATE = 1, FOP_PATCH = 2 };
// SPROTO_ID_FILETYPE carries SFT_*, SPROTO_ID_FILESTATUS FS_* (lib/object_kind.h).
// Block description bits (SPROTO_ID_SYNC_BLOCK, SPROTO_ID_DATA_BLOCK).
enum : uint32_t {
  BLK_FILE = 1,
  BLK_COMMON_ATTR = 2,
  BLK_MAC_ATTR = 4,
  BLK_LINUX_ATTR = 8,
  BLK_WINDOWS_ATTR = 16,
  BLK_VELM_ATTR = 32,
};

// A non-empty session selects session authentication; otherwise the user
// name and password are sent.
struct Auth2Request {
  std::wstring session;
  std::wstring username;
  std::wstring password;
};

// Where the SFAPI calls connect. `ip` is a zero-terminated dotted IPv4
// address; `domain_socket` is not used by these calls.
struct AuthInfo {
  char domain_socket[128] = {};
  char ip[24] = {};
  int port = 0;
  std::wstring session;
};

// The reply of a node operation.
struct ObjectInfo {
  uint64_t sync_id = 0;
  uint8_t type = SFT_FILE;
  uint8_t status = FS_DEL;
  std::wstring path;
  std::wstring updator;
  std::wstring macHash;
  ObjectMetadata metadata;
};

// SPROTO_RES_OK -> ERR_OK; refusals to their ERR_* codes; any other code
// (0, above 22) to ERR_SYS.
int ProtoResp2ErrorCode(int res);

// The header (whose command must be `cmd`, else ERR_PROTO) and the result
// section. The caller compares `res` with SPROTO_RES_OK.
int ProtoReadResponse(Channel& ch, uint8_t cmd, int& res);
// The server's half: queues the header and the result section.
int ProtoWriteResponse(Channel& ch, uint8_t cmd, uint8_t res);

// Request writers: header (pkt_len 0 unless given), sections, flush.
int ProtoWriteBasicRequest(Channel& ch, uint8_t cmd, uint16_t pkt_len, const std::wstring& session);
int ProtoWriteConnRequest(Channel& ch, const std::wstring& session);
int ProtoWritePullEventRequest(Channel& ch, const std::wstring& session, uint64_t syncId);
// The object held locally (its sync id and path) and the blocks wanted.
int ProtoWriteDownloadRequest(Channel& ch, const std::wstring& session, uint64_t syncId,
                              const std::wstring& path,
                              uint32_t syncBlocks = BLK_FILE | BLK_COMMON_ATTR);
int ProtoWriteUploadRequest(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                            uint8_t op, const std::wstring& path);
int ProtoWriteAuthRequest(Channel& ch, const std::wstring& user, const std::wstring& password,
                          const std::wstring& client, SectionFailure* failure = nullptr);
int ProtoWriteCheckUser(Channel& ch, const std::wstring& user, const std::wstring& password);
// The Auth2 body (meta blocks 0, auth type, session or user and password),
// then a flush.
int ProtoWriteAuth2Request(Channel& ch, const Auth2Request& req);

int ProtoReadConnResponse(Channel& ch, uint32_t& alive);
int ProtoReadAuthResult(Channel& ch, std::wstring& session, SectionFailure* failure = nullptr);
int ProtoReadCheckUserResult(Channel& ch, std::wstring& serial);

int ProtoAuth2(Channel& ch, const std::wstring& user, const std::wstring& password,
               const std::wstring& client, uint64_t view_id, std::wstring& session);
int ProtoAuth2BySession(Channel& ch, const std::wstring& session, const std::wstring& client,
                        uint64_t view_id, std::wstring& newSession);
// The view list. The most views a list may announce is kProtoMaxViews; a
// longer list is ERR_PROTO before any view is read.
constexpr uint32_t kProtoMaxViews = 4096;
int ProtoListView(Channel& ch, const std::wstring& user, const std::wstring& password,
                  std::vector<View>& views, SectionFailure* failure = nullptr);
int ProtoListViewBySession(Channel& ch, const std::wstring& session, std::vector<View>& views,
                           SectionFailure* failure = nullptr);
int ProtoTestConnection(Channel& ch, int& version, std::wstring& serial, std::wstring& serverId,
                        SectionFailure* failure = nullptr);

// One record of a pull reply:
//   SPROTO_ID_SEQID, SPROTO_ID_SID, SPROTO_ID_FILETYPE, SPROTO_ID_FILESTATUS,
//   for an existing file only: SPROTO_ID_FILESIZE, SPROTO_ID_FILEHASH,
//   SPROTO_ID_PATH.
// The reader fills a server event (EV_REMOVE for FS_DEL, else EV_CREATE;
// F_SERVER, plus F_DIR for a directory; size and hash for an existing file)
// and the sequence id as sent; it does not judge the sequence. On failure
// `failed_sec` names the section that failed, so that each caller can log
// in its own words. The writer takes the same from an event.
int ProtoReadEventRecord(Channel& ch, uint32_t& seqid, Event& ev, uint8_t& failed_sec);

// The same record as it travels. Hash and path are the bytes sent less one
// terminating zero, so a caller can judge them (a zero inside, text that is
// not UTF-8) and skip the record without losing its place in the stream.
// A type or status other than 0 or 1 is ERR_PROTO: which sections follow
// depends on them.
struct EventRecord {
  uint32_t seqid = 0;
  uint64_t sync_id = 0;
  uint8_t type = SFT_FILE;
  uint8_t status = FS_DEL;
  uint64_t size = 0;  // an existing file only
  std::string hash;   // an existing file only
  std::string path;
  bool IsExistingFile() const { return status == FS_EXIST && type == SFT_FILE; }
};
int ProtoReadEventRecordBytes(Channel& ch, EventRecord& rec, uint8_t& failed_sec);
int ProtoWriteEventRecord(Channel& ch, uint32_t seqid, const Event& ev);

// The OK part of a pull reply: SPROTO_ID_SID (the server's sync id),
// SPROTO_ID_EVT_COUNT, then the records with sequence ids 0, 1, 2, ...
// A sequence id out of order is ERR_PROTO; events read before a failure
// stay in `events`.
int ProtoReadEvents(Channel& ch, uint64_t& syncId, std::vector<Event>& events);

// SID, FILETYPE, FILESTATUS, FILETIME, PATH, FILEUPDATER, FILESIZE, FILEHASH.
int ProtoReadObjectInfo(Channel& ch, ObjectInfo& info);
int ProtoWriteObjectInfo(Channel& ch, const ObjectInfo& info);

// Create a directory or remove an object (command SCMD_EVT_RECV); reads the
// object info unless the operation is FOP_DEL. Server refusals come back as
// their mapped codes.
int ProtoDoNodeOperation(Channel& ch, const std::wstring& session, uint64_t syncId, uint8_t type,
                         uint8_t op, const std::wstring& path, ObjectInfo& info);

// The download (SCMD_EVT_SEND): the client names the version it holds, the
// server answers with its current object and a delta against that version,
// the whole content, or attributes alone.
struct DownloadRequest {
  std::wstring session;
  // The sync id held locally (0: none, so the content comes whole) and the
  // relative path.
  ObjectID obj;
  uint32_t sync_blocks = BLK_FILE | BLK_COMMON_ATTR;
};

// A received content block: its announced description and its bytes.
struct DownloadBlock {
  uint8_t type = 0;   // 0 whole content, otherwise an rsync delta
  uint64_t size = 0;  // size of the new content, as announced
  std::wstring hash;  // its MD4 as 32 hexadecimal digits, as announced
  TempFile tmpfile;   // the bytes received (in the default temporary folder)
};

struct DownloadResponse {
  int code = 0;  // SPROTO_RES_*
  ObjectID obj;  // the server's current object
  uint8_t new_obj_type = SFT_FILE;
  uint32_t data_blocks = 0;  // BLK_* bits of what followed
  CommonAttributeBlock common_attr;
  DownloadBlock file;      // with BLK_FILE
  DownloadBlock mac_attr;  // with BLK_MAC_ATTR; received and not applied here
  uint32_t alive = 0;      // keep-alive granted; 0 closes the connection
};

struct DownloadContext {
  DownloadRequest request;
  DownloadResponse response;
};

// How long the reply to a download may keep us waiting: the server may
// spend a while making the delta before the first byte comes.
constexpr uint32_t kDownloadReplyTimeoutSec = 600;

// The download exchange. Sends the request, then waits up to
// kDownloadReplyTimeoutSec for the reply (the channel's own time-out is
// restored afterwards) and reads it into ctx.response; the content and Mac
// blocks land in temporary files made here. A reply about another object
// than the one asked for (its path differs from the request's), an object
// type other than file or directory, a block this client cannot read, or
// content for a directory is ERR_PROTO, and nothing of it is received.
// Failures are logged at debug level in `log`'s words and handed over in
// `failure`; `request_sent` says whether the failure came after the request
// went out. Returns 0 (whatever the reply's code), the channel's error,
// ERR_PROTO, or ERR_SYS for a temporary file that cannot be made.
int ProtoDownloadObject(Channel& ch, DownloadContext& ctx, const SectionLog& log,
                        SectionFailure* failure, bool* request_sent);

#endif  // DODORUZAVE_LIB_PROTO_CLIENT_H_
