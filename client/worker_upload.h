// The upload a worker carries out: a local creation or change sent to the
// server.
#ifndef DODORUZAVE_CLIENT_WORKER_UPLOAD_H_
#define DODORUZAVE_CLIENT_WORKER_UPLOAD_H_

#include <cstdint>
#include <ctime>
#include <string>

#include "client/worker_ops.h"

// A local creation or change: sends the object at `path` (relative) to the
// server, as a delta against the signature of the version last synchronised
// where one is at hand, else whole, and records the version the server
// answers with (client/worker_upload_commit.h). An object that replaced a
// recorded one of the other kind (a file where a directory was, or the
// reverse) first has the recorded one removed on the server, as a local
// removal would (RemoveRecordedObject), and then goes up as new. Results
// (WorkerOps):
//  - 0: sent and recorded (attempt.notify NOTIFY_CLIENT_MODIFY); or nothing
//    to send: the object is gone, is a directory already recorded, or its
//    content is unchanged (a touched file gets its recorded time back); or
//    filtered out or neither file nor directory (NOTIFY_FILTERED); or the
//    server holds a newer version (SPROTO_RES_WAIT: it comes down through
//    the puller);
//  - ERR_INT: the file changed while it was prepared, or a newer local
//    event waits, or the server lost the object meanwhile
//    (SPROTO_RES_NOENT), or the server holds an object of the other type
//    (SPROTO_RES_CONFLICT: the local object has been moved aside to a
//    conflict name); the path is taken up again;
//  - ERR_SERVER: the parent directory is still recorded as a file, so its
//    own change of kind has yet to reach the server; retried after a pause;
//  - ERR_SYS: a local failure, the row cannot be read or written, or the
//    conflict rename failed; ERR_DISKFULL: the snapshot copy filled the disk;
//  - the connection's or the exchange's error (ERR_PROTO for a reply that
//    does not answer what was sent), or a refusal's mapped code; after
//    SPROTO_RES_ERR the signature of the recorded version is removed, so the
//    next attempt sends the whole content.
// The protocol version is the worker's (Worker3: 3, else 4). Worker's thread.
int UploadLocal(WorkerAttempt& attempt, const std::wstring& path);
// The same, judging the weak check by the time `now` (seconds since 1970).
int UploadLocal(WorkerAttempt& attempt, const std::wstring& path, time_t now);

#endif  // DODORUZAVE_CLIENT_WORKER_UPLOAD_H_
