#include "client/worker_upload.h"

int UploadLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return OperationNotBuilt(attempt, "UploadLocal", path);
}
