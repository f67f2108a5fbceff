#include "client/worker_ops.h"

#include "client/worker.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

constexpr const char* kTag = "worker_debug";

int NotBuilt(const WorkerAttempt& attempt, const char* op, const std::wstring& path) {
  Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] %s(%d): %s: not built yet, cannot carry out '%s'\n",
                 attempt.worker != nullptr ? attempt.worker->module() : "worker", __LINE__, op,
                 ToUTF8(path).c_str());
  return ERR_SYS;
}

}  // namespace

int UnbuiltWorkerOps::RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return NotBuilt(attempt, "RemoveLocal", path);
}

int UnbuiltWorkerOps::RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) {
  return NotBuilt(attempt, "RemoveRemote", path);
}

int UnbuiltWorkerOps::UploadLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return NotBuilt(attempt, "UploadLocal", path);
}

int UnbuiltWorkerOps::DownloadRemote(WorkerAttempt& attempt, uint64_t, const std::wstring& path) {
  return NotBuilt(attempt, "DownloadRemote", path);
}

UnbuiltWorkerOps* UnbuiltWorkerOps::Get() {
  static UnbuiltWorkerOps ops;
  return &ops;
}
