/*
 * Wraps single request-response exchanges with the server, each on a freshly opened plain Channel
 * that the call closes before it returns. Connect turns a missing or unterminated address into
 * ERR_INVAL and logs open failures. NodeOperation shares the connect, operate, log and close
 * sequence among the remove and create calls, which differ only in node type, operation code and
 * log texts. PullEvent writes its request, checks the response code and then reads the event list,
 * stopping at the first failed step.
 */
#include "lib/sfapi.h"

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"

namespace {

constexpr const char* kTag = "proto_client_debug";

// The address field is fixed-size text; one without a terminator is refused
// rather than read past its end.
const char* AddressOf(const AuthInfo& auth) {
  return std::memchr(auth.ip, 0, sizeof(auth.ip)) != nullptr ? auth.ip : nullptr;
}

int Connect(Channel& ch, const AuthInfo& auth, const char* what) {
  const char* ip = AddressOf(auth);
  const int rc = ip == nullptr ? ERR_INVAL : ch.Open(ip, auth.port, false);
  // A null address would leave the channel closed yet report success.
  const int result = rc == 0 && ch.IsClosed() ? ERR_INVAL : rc;
  if (result < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-client(%d): %s: Cannot establish connection. %s\n", __LINE__,
                   what, GetErrorString(result));
  }
  return result;
}

int NodeOperation(const AuthInfo& auth, uint64_t syncId, const std::wstring& path, uint8_t type,
                  uint8_t op, const char* what, const char* failure, ObjectInfo& info) {
  Channel ch(Channel::kDefaultCapacity);
  int rc = Connect(ch, auth, what);
  if (rc < 0) {
    return rc;
  }
  // ProtoDoNodeOperation fills info. A failure is logged as a warning rather than an error, and
  // the channel is closed either way before the code is returned.
  rc = ProtoDoNodeOperation(ch, auth.session, syncId, type, op, path, info);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] proto-client(%d): %s: Failed to %s '%s'. %s\n", __LINE__, what,
                   failure, ToUTF8(path).c_str(), GetErrorString(rc));
  }
  ch.Close();
  return rc;
}

}  // namespace

int SFAPITestConnection(const char* ip, int port, int& version, std::wstring& serial,
                        std::wstring& serverId) {
  Channel ch(Channel::kDefaultCapacity);
  // Unlike Connect, the address here is a caller's C string, so only null is refused before Open.
  int rc = ip == nullptr ? ERR_INVAL : ch.Open(ip, port, false);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-client(%d): Failed to connect to the server.\n", __LINE__);
    return rc;
  }
  // The call is the whole operation: its failed step is the error.
  SectionFailure why;
  rc = ProtoTestConnection(ch, version, serial, serverId, &why);
  why.Log(Logger::L_ERR);
  ch.Close();
  return rc;
}

int SFAPIPullEvent(const AuthInfo& auth, uint64_t syncId, uint64_t& newSyncId,
                   std::vector<Event>& events) {
  Channel ch(Channel::kDefaultCapacity);
  int rc = Connect(ch, auth, "PullEvent");
  if (rc < 0) {
    return rc;
  }
  rc = ProtoWritePullEventRequest(ch, auth.session, syncId);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-client(%d): PullEvent: Cannot send request. %s\n", __LINE__,
                   GetErrorString(rc));
    ch.Close();
    return rc;
  }
  int res = 0;
  // Two levels of failure are told apart here. rc is the result of reading the response itself,
  // and res is the server's own answer, which ProtoResp2ErrorCode turns into an error code when it
  // is not SPROTO_RES_OK.
  rc = ProtoReadResponse(ch, SCMD_EVT_PULL, res);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-client(%d): PullEvent: Bad response code. %s\n", __LINE__,
                   GetErrorString(rc));
  } else if (res != SPROTO_RES_OK) {
    rc = ProtoResp2ErrorCode(res);
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-client(%d): PullEvent: Bad response: %s.\n",
                   __LINE__, GetErrorString(rc));
  } else {
    // newSyncId and events are handed to ProtoReadEvents only after an OK answer. No earlier step
    // passes them to anything.
    rc = ProtoReadEvents(ch, newSyncId, events);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-client(%d): PullEvent: Bad events code. %s\n", __LINE__,
                     GetErrorString(rc));
    }
  }
  ch.Close();
  return rc;
}

int SFAPIRemoveFile(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                    ObjectInfo& info) {
  // For example, this passes SFT_FILE with FOP_DEL, so a failure is logged as "RemoveFile: Failed
  // to remove file '<path>'".
  return NodeOperation(auth, syncId, path, SFT_FILE, FOP_DEL, "RemoveFile", "remove file", info);
}

int SFAPIRemoveDirectory(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                         ObjectInfo& info) {
  return NodeOperation(auth, syncId, path, SFT_DIR, FOP_DEL, "RemoveDirectory", "remove directory",
                       info);
}

int SFAPICreateDirectory(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                         ObjectInfo& info) {
  return NodeOperation(auth, syncId, path, SFT_DIR, FOP_CREATE, "CreateDirectory",
                       "create directory", info);
}
