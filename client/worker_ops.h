// The four operations a worker carries events out with, and what one
// attempt of them gets from the worker and leaves behind.
#ifndef DODORUZAVE_CLIENT_WORKER_OPS_H_
#define DODORUZAVE_CLIENT_WORKER_OPS_H_

#include <cstdint>
#include <string>

class Event;
class Worker;

// What the operation wants shown when its event is done, and the file
// status the path is given then.
enum NotifyEventType {
  NOTIFY_NONE = 0,           // nothing shown; FSTAT_SYNCED
  NOTIFY_FILTERED = 1,       // nothing shown; FSTAT_UNSUPPORT (filtered or not storable)
  NOTIFY_SERVER_MODIFY = 2,  // EV_MODIFY shown; FSTAT_SYNCED
  NOTIFY_SERVER_REMOVE = 3,  // EV_REMOVE shown; the status record goes
  NOTIFY_CLIENT_MODIFY = 4,  // EV_MODIFY shown; FSTAT_SYNCED
  NOTIFY_CLIENT_REMOVE = 5,  // EV_REMOVE shown; the status record goes
};

// One attempt at one event, made by the worker for each call of an
// operation and gone when the call returns. The worker fills the inputs;
// the operation may set the outputs.
struct WorkerAttempt {
  // The worker carrying the attempt out, for what the operations share:
  // the filter (TestFile, TestDirectory), paths (GetFullPath), the session
  // (GetSession), the routines (CalculateSignature, CalculateDelta,
  // CalculateMD4), a pooled connection that watches the stop
  // (BorrowConnection, RequestChannel), the task context (newer events for
  // the path), the task manager (owner()) and the conflict checker.
  Worker* worker = nullptr;
  // The event as dispatched (after any conflict check).
  const Event* event = nullptr;
  // Input, for the download: applying received deltas to this path failed
  // again and again (Worker::ACTION_RETRY_WHOLE); ask the server for the
  // whole content (no base version) instead of a delta.
  bool whole_content = false;

  // Output: what the user is shown when the event is done; NOTIFY_NONE
  // unless the operation says otherwise.
  NotifyEventType notify = NOTIFY_NONE;
  // Output, for the download: a received delta did not apply to the local
  // copy. The worker counts these in a row (patch_err_count); the result
  // of such an attempt is ERR_SYS.
  bool patch_failed = false;
};

// The operations, one per row of the worker's dispatch table. Each returns
// 0 when the event is carried out (also when there was nothing to do or the
// path is filtered), ERR_INT when the attempt is to be abandoned and the
// path taken up again at once (its file changed meanwhile, a newer event
// waits), ERR_SYS for a local failure, or the error of the connection or
// the exchange; the worker's error policy decides what follows.
//
// Called on the worker's thread, one call at a time per worker; several
// workers may call one instance at once, so an implementation shared by
// workers keeps no per-call state of its own. A call that waits on the
// network gives up when the worker is stopped (the borrowed connection's
// channel watches the worker's abort flag; code that waits otherwise
// checks Worker::Aborted()).
class WorkerOps {
 public:
  virtual ~WorkerOps() = default;
  // A server removal: removes the local object at `path` (relative).
  virtual int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) = 0;
  // A local removal: removes `path` on the server.
  virtual int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) = 0;
  // A local creation or change: sends the object at `path` to the server.
  virtual int UploadLocal(WorkerAttempt& attempt, const std::wstring& path) = 0;
  // A server creation or change: fetches the server's object at `path`,
  // announced with `sync_id`.
  virtual int DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id,
                             const std::wstring& path) = 0;
};

// The daemon's operations: the removals (client/worker_remove.h), the
// upload (client/worker_upload.h) and the download
// (client/worker_download.h). Stateless; one process-wide instance.
class DaemonWorkerOps : public WorkerOps {
 public:
  int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) override;
  int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) override;
  int UploadLocal(WorkerAttempt& attempt, const std::wstring& path) override;
  int DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id, const std::wstring& path) override;

  static DaemonWorkerOps* Get();
};

// Until an operation is written: logs that it cannot be carried out and
// answers ERR_SYS, so the worker's retries and its giving up run as they
// will for a real failure.
int OperationNotBuilt(const WorkerAttempt& attempt, const char* op, const std::wstring& path);

#endif  // DODORUZAVE_CLIENT_WORKER_OPS_H_
