// The download a worker carries out: a server creation or change applied to
// the local folder.
#ifndef DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_
#define DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_

#include <cstdint>
#include <string>

#include "client/worker_ops.h"

// A server creation or change: fetches the server's object at `path`
// (relative), announced with `sync_id`.
int DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id, const std::wstring& path);

#endif  // DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_
