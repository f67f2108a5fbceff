// The upload's first half: deciding whether a local file's content changed
// since it was last synchronised, and preparing what is sent when it did.
#ifndef DODORUZAVE_CLIENT_WORKER_UPLOAD_PREPARE_H_
#define DODORUZAVE_CLIENT_WORKER_UPLOAD_PREPARE_H_

#include <ctime>
#include <string>

#include "client/file_event_info.h"
#include "client/worker_ops.h"

class Event;
class TempFile;
struct UploadRequest;

// Whether a row describes content the server holds for the path: a version
// (sync id) of an object that exists. A tombstone's version is sent as the
// base, but its size, time and signature say nothing of the present file.
bool RecordIsLive(const ClientFileEventInfo& record);

// Whether a file whose size and modification time equal its row's may be
// taken as unchanged without reading it (the weak check). Not when the
// recorded time is the current second `now` or later: a write later in the
// same second leaves both as they were. Not when `event` (the event being
// carried out, may be null) is a detector's EV_MODIFY: the file was written
// after the row, whatever its time says.
bool WeakCheckTrusted(const ClientFileEventInfo& record, const Event* event, time_t now);

// Fills the file block of `request` for the file at `path` (relative), its
// row being `record` (cleared when there is none), at the time `now`:
//  - unchanged content (the weak check where it is trusted, else the MD4
//    against the row's): 0 with request.data_blocks left without BLK_FILE;
//  - changed content: 0 with BLK_FILE in request.data_blocks, the block's
//    size and hash those of the file, and what is sent: an rsync delta
//    against the row's signature (type 1) in `body`, or, when the row is not
//    live, is a directory or its signature file is missing, a snapshot of
//    the whole content (type 0): held in the request (request.file.held)
//    when the file has at most kHeldSnapshotBytes, else a copy in `body`;
//    `signature` holds the new content's signature (made in the signature
//    folder); request.common_attr.mtime is the file's time.
//  - ERR_INT when the file changed (or went) while it was prepared: a
//    further local event for the path arrived, or a second look at its
//    metadata or digest differs from the first; the attempt is to be made
//    again;
//  - ERR_SYS for a local failure (ERR_DISKFULL when the copy filled the
//    disk).
// `body` and `signature` are empty handles; each failure is logged once.
// Runs on the worker's thread.
// The largest snapshot held in memory instead of a copy on the disk: a
// small file costs a temporary file more than its bytes.
constexpr uint64_t kHeldSnapshotBytes = 1 << 20;

int PrepareFileBlock(WorkerAttempt& attempt, const std::wstring& path,
                     const ClientFileEventInfo& record, UploadRequest& request, TempFile& signature,
                     TempFile& body, time_t now);

// Whether the task manager has handed the worker a newer local event for
// its path since the attempt began.
bool NewerLocalEventWaits(const WorkerAttempt& attempt);

#endif  // DODORUZAVE_CLIENT_WORKER_UPLOAD_PREPARE_H_
