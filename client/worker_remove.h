// The removals a worker carries out: a server removal applied to the local
// folder, and a local removal applied to the server.
#ifndef DODORUZAVE_CLIENT_WORKER_REMOVE_H_
#define DODORUZAVE_CLIENT_WORKER_REMOVE_H_

#include <cstdint>
#include <string>

#include "client/worker_ops.h"

// A server removal: removes the local object at `path` (relative).
int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path);
// A local removal: removes `path` on the server.
int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path);

#endif  // DODORUZAVE_CLIENT_WORKER_REMOVE_H_
