#include "client/worker_upload.h"

#include <string>

#include "client/black_list2.h"
#include "client/connection.h"
#include "client/file_event_db.h"
#include "client/sign_mgr.h"
#include "client/worker.h"
#include "client/worker_black_list.h"
#include "client/worker_remove.h"
#include "client/worker_upload_commit.h"
#include "client/worker_upload_prepare.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/fs.h"
#include "lib/proto_sections.h"
#include "lib/proto_upload.h"
#include "lib/temp_file.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

int ProtoVersionOf(const Worker* worker) {
  return dynamic_cast<const Worker3*>(worker) != nullptr ? 3 : 4;
}

// What an upload sends and keeps while it runs.
struct Upload {
  UploadContext ctx;
  ClientFileEventInfo record;  // the row before the upload; cleared when none
  TempFile signature;          // the new content's, in the signature folder
  TempFile body;               // the delta or the snapshot copy
  Upload() : signature(SignMgr::folder()) {}
};

// The words of a failed step, as one clause of a log line.
std::string Words(const SectionFailure& failure, int rc) {
  std::string text = failure.text();
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? GetErrorString(rc) : text;
}

uint64_t SizeOf(const std::wstring& file) {
  FILE_INFO info;
  return !file.empty() && FSStat(file, info) == 0 && info.isExist ? info.size : 0;
}

// Runs the exchange on a pooled connection; its result, ctx.response filled.
int Send(WorkerAttempt& attempt, const std::wstring& path, Upload& up) {
  Worker& worker = *attempt.worker;
  const char* module = worker.module();
  PooledConnection conn = worker.BorrowConnection();
  if (conn.get() == nullptr || conn.channel() == nullptr) {
    // The pool is sized for every task that needs a connection.
    LOG_AT(L_ERR, "[ERROR] %s(%d): UploadFile: no connection to send '%s' on\n", module, __LINE__,
           ToUTF8(path).c_str());
    return ERR_SYS;
  }
  int rc = worker.RequestChannel(conn.get());
  if (rc < 0) {
    // The connection code has said why, once.
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): UploadFile: Failed to establish communication channel.\n",
           module, __LINE__);
    conn.get()->Reset();
    return rc;
  }
  const SectionLog log = {kTag, module};
  SectionFailure failure;
  rc = ProtoUploadObject(*conn.channel(), ProtoVersionOf(&worker), up.ctx, log, &failure);
  conn.get()->Update(up.ctx.response.alive);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): Worker (%d): fail to upload '%s'. %s.\n", module, __LINE__,
           worker.GetId(), ToUTF8(path).c_str(), Words(failure, rc).c_str());
  }
  return rc;
}

// SPROTO_RES_OK: the server's time on the file, the row, the user told.
int Accepted(WorkerAttempt& attempt, const std::wstring& full, Upload& up) {
  Worker& worker = *attempt.worker;
  const char* module = worker.module();
  const UploadRequest& req = up.ctx.request;
  const UploadResponse& resp = up.ctx.response;
  if (resp.common_attr.mtime != req.common_attr.mtime) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d): set modified time back to sync with server.\n",
           module, __LINE__, worker.GetId());
    const int32_t t = static_cast<int32_t>(resp.common_attr.mtime);
    FSUTime(full, t, t);
  }
  if (CommitDatabase(worker, up.ctx, up.record, up.signature) != 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): UploadLocal: Failed to update local event database.\n", module,
           __LINE__);
    return ERR_SYS;
  }
  const bool sent = (req.data_blocks & BLK_FILE) != 0;
  LOG_AT(L_INFO,
         "[INFO] %s(%d): Worker (%d): UploadLocal: '%s' is at sync id %llu; content sent: %s, "
         "%llu bytes\n",
         module, __LINE__, worker.GetId(), ToUTF8(resp.obj.path).c_str(),
         static_cast<unsigned long long>(resp.obj.sync_id),
         !sent ? "none" : (req.file.type == 1 ? "delta" : "whole"),
         static_cast<unsigned long long>(sent ? SizeOf(req.file.tmpfile) : 0));
  attempt.notify = NOTIFY_CLIENT_MODIFY;
  return 0;
}

// What the server's answer leads to.
int Conclude(WorkerAttempt& attempt, const std::wstring& path, const std::wstring& full,
             Upload& up) {
  Worker& worker = *attempt.worker;
  const char* module = worker.module();
  const std::string name = ToUTF8(path);
  const int res = up.ctx.response.code;
  switch (res) {
    case SPROTO_RES_OK:
      return Accepted(attempt, full, up);
    case SPROTO_RES_NOENT:
      LOG_AT(L_INFO, "[INFO] %s(%d): UploadFile: file is removed during transfer, try it again.\n",
             module, __LINE__);
      return ERR_INT;
    case SPROTO_RES_CONFLICT:
      LOG_AT(L_INFO, "[INFO] %s(%d): UploadFile: Pathname '%s' conflict.\n", module, __LINE__,
             name.c_str());
      return worker.conflict_checker().renameConflictFile(full) == 0 ? ERR_INT : ERR_SYS;
    case SPROTO_RES_WAIT:
      LOG_AT(L_INFO, "[INFO] %s(%d): UploadFile: wait until '%s' is synced with server ... \n",
             module, __LINE__, name.c_str());
      return 0;
    default:
      break;
  }
  const int code = ProtoResp2ErrorCode(res);
  LOG_AT(L_ERR, "[ERROR] %s(%d): UploadFile: Bad response: %s\n", module, __LINE__,
         GetErrorString(code));
  const std::wstring& sig = up.record.signaturePath;
  if (res == SPROTO_RES_ERR && up.record.syncID != 0 && !sig.empty() && IsFileExist(sig)) {
    // The server may have failed on our delta: the next attempt sends the
    // whole content.
    LOG_AT(L_ERR, "[ERROR] %s(%d): UploadLocal: server responses error for '%s'\n", module,
           __LINE__, name.c_str());
    SignMgr::removeSignatureFile(sig);
  }
  return code;
}

// A directory recorded as a file has yet to reach the server as a
// directory: until it does, the server would answer that what lies in it
// waits for the file, and the upload would be concluded without being sent.
// The worker retries after its pause instead.
bool ParentStillAFile(const Worker& worker, const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  ClientFileEventInfo parent;
  if (slash == 0 || slash == std::wstring::npos ||
      FileEventDB::getEventInfo(path.substr(0, slash), parent) != 0 || !RecordIsLive(parent) ||
      parent.IsDir()) {
    return false;
  }
  LOG_AT(L_INFO, "[INFO] %s(%d): UploadLocal: '%s' waits for its directory to reach the server\n",
         worker.module(), __LINE__, ToUTF8(path).c_str());
  return true;
}

}  // namespace

int UploadLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return UploadLocal(attempt, path, time(nullptr));
}

int UploadLocal(WorkerAttempt& attempt, const std::wstring& path, time_t now) {
  Worker& worker = *attempt.worker;
  const char* module = worker.module();
  const std::wstring full = worker.GetFullPath(path);
  const std::string name = ToUTF8(path);

  FILE_INFO info;
  if (FSStat(full, info) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): UploadLocal: failed to get local file system info of '%s'\n",
           module, __LINE__, name.c_str());
    return ERR_SYS;
  }
  if (!info.isExist) {
    LOG_AT(L_INFO, "[INFO] %s(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n", module,
           __LINE__, name.c_str());
    return 0;
  }
  if (info.type != FT_FILE && info.type != FT_DIR) {
    LOG_AT(L_INFO, "[INFO] %s(%d): UploadLocal: '%s' cannot be uploaded (unsupported file)\n",
           module, __LINE__, name.c_str());
    attempt.notify = NOTIFY_FILTERED;
    return 0;
  }
  const bool is_dir = info.type == FT_DIR;
  const uint64_t full_bytes = ToUTF8(full).size();
  const int blocked = is_dir ? worker.TestDirectory(path, full_bytes)
                             : worker.TestFile(path, info.size, full_bytes);
  if (blocked != 0) {
    if (is_dir) {
      LOG_AT(L_WARNING,
             "[WARNING] %s(%d): UploadLocal: Directory '%s' cannot be uploaded (blocked: %d)\n",
             module, __LINE__, name.c_str(), blocked);
    } else {
      LOG_AT(L_WARNING, "[WARNING] %s(%d): UploadLocal: '%s' cannot be uploaded (blocked: %d)\n",
             module, __LINE__, name.c_str(), blocked);
    }
    attempt.notify = NOTIFY_FILTERED;
    return 0;
  }

  Upload up;
  int rc = FileEventDB::getEventInfo(path, up.record);
  if (rc == ERR_NOENT) {
    up.record.Clear();
  } else if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): UploadLocal: cannot read the row of '%s': %s\n", module,
           __LINE__, name.c_str(), GetErrorString(rc));
    return ERR_SYS;
  }
  if (RecordIsLive(up.record) && up.record.IsDir() != is_dir) {
    // The synchronised object was replaced by one of the other kind: the
    // server's copy goes first (refused if it changed meanwhile), or the new
    // one would be refused as a clash of kinds.
    rc = RemoveRecordedObject(attempt, path, up.record);
    if (rc < 0) {
      return rc;
    }
    if (FileEventDB::getEventInfo(path, up.record) != 0) {
      up.record.Clear();
    }
  }
  if (ParentStillAFile(worker, path)) {
    return ERR_SERVER;
  }
  const ClientFileEventInfo& record = up.record;
  UploadRequest& req = up.ctx.request;
  const int version = ProtoVersionOf(&worker);
  req.session = worker.GetSession();
  if (version == 4) {
    const BlackList2& filter = WorkerBlackList<4>::Get();
    req.meta_blocks = META_PROTO_VERSION | META_FILTER_VERSION;
    req.proto_version = {4, 0, 0};
    req.filter_version = {static_cast<uint32_t>(filter.GetMajorVersion()),
                          static_cast<uint32_t>(filter.GetMinorVersion()), 0};
  }
  req.obj.sync_id = record.syncID;
  req.obj.path = path;
  req.sync_blocks = BLK_FILE | BLK_COMMON_ATTR;
  req.data_blocks = BLK_COMMON_ATTR;
  req.common_attr.mtime = info.mtime;

  if (is_dir) {
    if (RecordIsLive(record) && record.IsDir()) {
      LOG_AT(L_INFO,
             "[INFO] %s(%d): UploadLocal: Directory '%s' is already up-to-date, finish upload\n",
             module, __LINE__, name.c_str());
      return 0;
    }
    req.new_obj_type = SFT_DIR;
  } else {
    req.new_obj_type = SFT_FILE;
    rc = PrepareFileBlock(attempt, path, record, req, up.signature, up.body, now);
    if (rc < 0) {
      // Logged where it was decided.
      LOG_AT(L_DEBUG, "[DEBUG] %s(%d): UploadLocal: failed to prepare file block for '%s'. %s\n",
             module, __LINE__, name.c_str(), GetErrorString(rc));
      return rc;
    }
  }
  if (NewerLocalEventWaits(attempt)) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: Detect modification of '%s' after mac attribute is "
           "done, try it again\n",
           module, __LINE__, name.c_str());
    return ERR_INT;
  }
  if (!is_dir && !(req.data_blocks & BLK_FILE)) {
    // Unchanged content; a touch is undone, so the weak check holds again.
    if (info.mtime != record.fileModTime) {
      LOG_AT(L_INFO,
             "[INFO] %s(%d): UploadLocal: File content and attr of '%s' is not changed, adjust "
             "mtime back\n",
             module, __LINE__, name.c_str());
      const int32_t t = static_cast<int32_t>(record.fileModTime);
      FSUTime(full, t, t);
    }
    return 0;
  }

  rc = Send(attempt, path, up);
  if (rc < 0) {
    return rc;
  }
  return Conclude(attempt, path, full, up);
}
