#include "client/worker_download.h"

int DownloadRemote(WorkerAttempt& attempt, uint64_t /*sync_id*/, const std::wstring& path) {
  return OperationNotBuilt(attempt, "DownloadRemote", path);
}
