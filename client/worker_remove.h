// The removals a worker carries out: a server removal applied to the local
// folder, and a local removal applied to the server.
#ifndef DODORUZAVE_CLIENT_WORKER_REMOVE_H_
#define DODORUZAVE_CLIENT_WORKER_REMOVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/worker_ops.h"
#include "lib/event.h"
#include "lib/proto_record.h"

class Channel;
class ClientFileEventInfo;
class SectionFailure;

// A server removal: removes the local object at `path` (relative), and only
// what the server has seen. The path's record and everything below it in
// the file event database go (their signature files with them).
//
// A file goes when its content is what was last synchronised: a record
// with a sync id, the same size and modification time, and the same MD4
// (a same-size edit within the recorded second is caught by the hash).
// Anything else holds a change the server never saw: it is moved aside to a
// conflict name, or left in place when a newer local event for it already
// waits in the worker's context; either way its record goes, so it is
// uploaded as new (the conflict copy is queued as a local creation).
//
// A version the server took after the removal (a record whose sync id is
// newer than the removal event's) is never taken by it: such a file stays
// with its record, and below a directory it stays as a survivor. A removal
// retried after what it left behind went up would otherwise delete it.
//
// A directory is taken apart bottom-up by RemoveDirectoryW: each entry is
// judged just before it would be deleted, and what does not match its
// record stays in place; the survivors are queued as local creations once
// the records are gone. Nothing is ever moved into the working directory,
// which is emptied at each start.
//
// 0 (attempt.notify NOTIFY_SERVER_REMOVE, except when nothing was there);
// ERR_SYS when the object cannot be examined, hashed, renamed or deleted,
// or the database fails (records are only removed after every deletion
// succeeded); ERR_INT when the worker is stopped during a directory, or a
// file changed while it was being checked (taken up again).
int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path);

// A local removal: removes `path` on the server when the local object is
// known to be absent (a failed FSStat is ERR_SYS, not absence) and the
// database records it as existing. The server removes only the version the
// record names (and, for a directory, nothing newer below it than what has
// been seen: the newest sync id recorded below it, but no newer than the
// sync id the puller has stored, since this client's own uploads there may
// be newer than another client's change the puller has not brought yet):
//   SPROTO_RES_OK, SPROTO_RES_NOENT: the record goes; 0, NOTIFY_CLIENT_REMOVE;
//   SPROTO_RES_WAIT for a file: the server changed it since; the record
//     goes (the server's version arrives through the puller); 0;
//   SPROTO_RES_WAIT for a directory: the record stays and a rescan of the
//     directory (EV_CREATE with F_DIR | F_EXPAND | F_RESCAN) is queued; 0.
//     Refused again within the rescan delay (RemoveRescans): ERR_SERVER,
//     so the worker retries and sets the event aside with its growing delay
//     instead of the two chasing each other;
//   any other result: the converted code (logged).
// Otherwise the error of the connection or the exchange, or ERR_SYS for the
// database.
int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path);

// RemoveRemote from the exchange on, for the object `rec` (a live record
// of `path`) whatever stands at the path now: the upload uses it when the
// synchronised object was replaced by one of the other kind. The same
// results.
int RemoveRecordedObject(WorkerAttempt& attempt, const std::wstring& path,
                         const ClientFileEventInfo& rec);

// Takes the local directory at `path` (relative; its full path is the
// worker's GetFullPath) apart from the bottom up. A file is deleted when it
// matches its record as RemoveLocal requires, checked right before its
// deletion; a directory when its record names a directory with a sync id
// and it is empty once its matching entries are gone (never with anything
// that arrived meanwhile: the removal itself refuses a directory that is
// not empty). Each deleted entry's record goes at once, so the change
// detector's echo of the deletion finds nothing to send. Everything that
// stays (the directory included when anything below it stays) is appended
// to `survivors` as a local creation event (F_DIR for a directory).
//
// 0, also with survivors; ERR_SYS when an entry cannot be examined, hashed
// or deleted (what was deleted so far stays deleted, the rest is as it
// was); ERR_INT when the worker is stopped.
int RemoveDirectoryW(WorkerAttempt& attempt, const std::wstring& path,
                     std::vector<Event>* survivors);

// The removal exchange (SCMD_EVT_REMOVE): the session, the object (the
// recorded sync id and the path), then the reply's result code and, whatever
// the code, the keep-alive.
struct RemoveRequest {
  std::wstring session;
  ObjectID obj;
};
struct RemoveResponse {
  int code = 0;  // SPROTO_RES_*
  uint32_t alive = 0;
};
struct RemoveContext {
  RemoveRequest request;
  RemoveResponse response;
};

// 0 with ctx.response filled, or the first failure's error (response.alive
// is then 0); the failure is logged at debug level under "worker_debug" as
// `module` (a static string, e.g. "worker-v4") and handed to `failure`.
int ProtoRemoveObject(Channel& ch, RemoveContext& ctx, const char* module,
                      SectionFailure* failure = nullptr);

#endif  // DODORUZAVE_CLIENT_WORKER_REMOVE_H_
