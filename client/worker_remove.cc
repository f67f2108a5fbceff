#include "client/worker_remove.h"

int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) {
  return OperationNotBuilt(attempt, "RemoveLocal", path);
}

int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) {
  return OperationNotBuilt(attempt, "RemoveRemote", path);
}
