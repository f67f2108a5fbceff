// The upload a worker carries out: a local creation or change sent to the
// server.
#ifndef DODORUZAVE_CLIENT_WORKER_UPLOAD_H_
#define DODORUZAVE_CLIENT_WORKER_UPLOAD_H_

#include <cstdint>
#include <string>

#include "client/worker_ops.h"

// A local creation or change: sends the object at `path` (relative) to the
// server.
int UploadLocal(WorkerAttempt& attempt, const std::wstring& path);

#endif  // DODORUZAVE_CLIENT_WORKER_UPLOAD_H_
