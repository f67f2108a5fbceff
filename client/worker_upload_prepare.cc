#include "client/worker_upload_prepare.h"

#include "client/local_change.h"
#include "client/task_context.h"
#include "client/worker.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/platform/fs.h"
#include "lib/proto_upload.h"
#include "lib/temp_file.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

// A local step failed. When the file went or changed meanwhile, that is the
// cause: the attempt is made again with what the detector reports (ERR_INT).
// Otherwise a full disk stays what it is, anything else is a local failure
// (ERR_SYS), never the file layer's ERR_IO, which the worker would read as
// an unreachable server.
int LocalFailure(const char* module, int rc, const std::wstring& full, const FILE_INFO& first) {
  FILE_INFO now;
  if (FSStat(full, now) == 0 && now != first) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file "
           "system), try it again\n",
           module, __LINE__, ToUTF8(full).c_str());
    return ERR_INT;
  }
  return rc == ERR_DISKFULL ? ERR_DISKFULL : ERR_SYS;
}

}  // namespace

bool RecordIsLive(const ClientFileEventInfo& record) {
  return record.syncID != 0 && record.isExist == FS_EXIST;
}

bool WeakCheckTrusted(const ClientFileEventInfo& record, const Event* event, time_t now) {
  if (static_cast<time_t>(record.fileModTime) >= now) {
    return false;
  }
  return event == nullptr || event->m_type != Event::EV_MODIFY;
}

bool NewerLocalEventWaits(const WorkerAttempt& attempt) {
  const TaskContext* ctx = attempt.worker->context();
  return ctx != nullptr && ctx->GetLocalEventCount() > 0;
}

int PrepareFileBlock(WorkerAttempt& attempt, const std::wstring& path,
                     const ClientFileEventInfo& record, UploadRequest& request, TempFile& signature,
                     TempFile& body, time_t now) {
  Worker& worker = *attempt.worker;
  const char* module = worker.module();
  const std::wstring full = worker.GetFullPath(path);
  const std::string name = ToUTF8(full);

  FILE_INFO first;
  if (FSStat(full, first) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PrepareFileBlock: Failed to get file status for '%s', redo\n",
           module, __LINE__, name.c_str());
    return ERR_SYS;
  }
  if (!first.isExist || first.type != FT_FILE) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file "
           "system), try it again\n",
           module, __LINE__, name.c_str());
    return ERR_INT;
  }
  const bool live = RecordIsLive(record);
  // Size and time as recorded: the content is taken as unchanged without
  // reading it, unless the weak check cannot be trusted this time; then the
  // digest decides.
  const bool looks_same = live && !LocallyModified(kTag, module, first, record, L"");
  if (looks_same && WeakCheckTrusted(record, attempt.event, now)) {
    LOG_AT(L_INFO, "[INFO] %s(%d): PrepareFileBlock: File '%s' is not modified (weak check)\n",
           module, __LINE__, name.c_str());
    return 0;
  }

  // The new signature comes from the read that makes the first digest: the
  // second digest below proves that the content stayed the same meanwhile,
  // so the signature is the one of what is sent. A touched but unchanged
  // file wastes it.
  if (signature.create() < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PrepareFileBlock: Failed to create signature \n", module,
           __LINE__);
    return ERR_SYS;
  }
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): calucaling new signature for '%s'\n", module, __LINE__,
         name.c_str());
  std::wstring digest;
  if (worker.CalculateMD4AndSignature(full, digest, signature) < 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): PrepareFileBlock: Failed to calculate checksum for '%s', try it "
           "again\n",
           module, __LINE__, name.c_str());
    return LocalFailure(module, ERR_SYS, full, first);
  }
  // Touched, or its time not trusted: the content the server holds needs
  // no sending, whether or not a signature is at hand.
  if (live && record.IsFile() && digest == record.fileCheckSum) {
    LOG_AT(L_INFO, "[INFO] %s(%d): PrepareFileBlock: File content of '%s' is not changed\n", module,
           __LINE__, name.c_str());
    return 0;
  }
  const bool whole =
      !live || record.IsDir() || record.signaturePath.empty() || !IsFileExist(record.signaturePath);
  if (whole) {
    LOG_AT(L_DEBUG,
           "[DEBUG] %s(%d): PrepareFileBlock: Cannot retrieve base event info for file '%s'\n",
           module, __LINE__, name.c_str());
    if (body.create() < 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): PrepareFileBlock: Failed to create TempFile, try it again\n",
             module, __LINE__);
      return ERR_SYS;
    }
    const int rc = FSCopy(full, body.getPath(), false);
    if (rc < 0) {
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): PrepareFileBlock: Failed to copy from '%s' to '%s', retry upload\n",
             module, __LINE__, name.c_str(), ToUTF8(body.getPath()).c_str());
      return LocalFailure(module, rc, full, first);
    }
  } else {
    if (body.create() < 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): PrepareFileBlock: Failed to create TempFile, try it again\n",
             module, __LINE__);
      return ERR_SYS;
    }
    if (worker.CalculateDelta(record.signaturePath, full, body) < 0) {
      LOG_AT(L_NOTICE,
             "[NOTE] %s(%d): PrepareFileBlock: Failed to generate delta for '%s', try it again\n",
             module, __LINE__, name.c_str());
      return LocalFailure(module, ERR_SYS, full, first);
    }
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): PrepareFileBlock: delta is ready (%s)\n", module, __LINE__,
           ToUTF8(body.getPath()).c_str());
  }
  if (NewerLocalEventWaits(attempt)) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: Detect modification of '%s' while calculating delta, "
           "try it again\n",
           module, __LINE__, name.c_str());
    return ERR_INT;
  }

  FILE_INFO second;
  if (FSStat(full, second) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PrepareFileBlock: Failed to get file status for '%s', undo\n",
           module, __LINE__, name.c_str());
    return ERR_SYS;
  }
  std::wstring second_digest;
  if (second.isExist && second.type == FT_FILE && worker.CalculateMD4(full, second_digest) < 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): PrepareFileBlock: Failed to calculate checksum for '%s', try it "
           "again\n",
           module, __LINE__, name.c_str());
    return LocalFailure(module, ERR_SYS, full, first);
  }
  if (first != second) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file "
           "system), try it again\n",
           module, __LINE__, name.c_str());
    return ERR_INT;
  }
  if (digest != second_digest) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (hash "
           "not match), try it again\n",
           module, __LINE__, name.c_str());
    return ERR_INT;
  }

  request.data_blocks |= BLK_FILE;
  request.common_attr.mtime = first.mtime;
  request.file.size = first.size;
  request.file.hash = digest;
  request.file.type = whole ? 0 : 1;
  request.file.tmpfile = body.getPath();
  return 0;
}
