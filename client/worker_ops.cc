/*
 * DaemonWorkerOps forwards each operation to the free function of the same name. Get hands out one
 * function-local static instance, built on its first use.
 */
#include "client/worker_ops.h"

#include "client/worker.h"
#include "client/worker_download.h"
#include "client/worker_remove.h"
#include "client/worker_upload.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

int OperationNotBuilt(const WorkerAttempt& attempt, const char* op, const std::wstring& path) {
  // Names the worker's module when the attempt carries a worker, otherwise "worker".
  Logger::LogMsg(Logger::L_ERR, "worker_debug",
                 "[ERROR] %s(%d): %s: not built yet, cannot carry out '%s'\n",
                 attempt.worker != nullptr ? attempt.worker->module() : "worker", __LINE__, op,
                 ToUTF8(path).c_str());
  return ERR_SYS;
}

int DaemonWorkerOps::RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) {
  // The :: qualifier reaches the free function; without it the member's own name would hide it and
  // the call would recurse.
  return ::RemoveLocal(attempt, path);
}

int DaemonWorkerOps::RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) {
  return ::RemoveRemote(attempt, path);
}

int DaemonWorkerOps::UploadLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return ::UploadLocal(attempt, path);
}

int DaemonWorkerOps::DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id,
                                    const std::wstring& path) {
  return ::DownloadRemote(attempt, sync_id, path);
}

DaemonWorkerOps* DaemonWorkerOps::Get() {
  static DaemonWorkerOps ops;
  return &ops;
}
