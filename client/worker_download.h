// The download a worker carries out: a server creation or change applied to
// the local folder.
#ifndef DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_
#define DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_

#include <cstdint>
#include <string>

#include "client/worker_ops.h"

class ClientFileEventInfo;
class TempFile;
struct DownloadContext;

// A server creation or change: fetches the server's object at `path`
// (relative), announced with `sync_id`, and puts it in place.
//
// Asks for a delta against the version recorded for the path when the local
// file is that version's basis, else (and always with
// attempt.whole_content) for the whole content. New content is received and
// rebuilt in temporary files in the working directory, checked against its
// announced MD4, written to the disk and only then moved into place in one
// step, so the path always holds either the old or the new content. A
// local object that holds changes the server never saw is never
// overwritten or removed: it goes to a conflict name, also when the change
// is made while the download runs (the object swapped out of the path is
// compared with what the basis check saw). A directory gives way to a file
// only when everything in it is synchronised (SafeToRemoveTree).
//
// Results: 0 when the event is carried out, also when there was nothing to
// do (the server's echo of our own change, an object already up to date)
// and when the path cannot be stored here (attempt.notify is then
// NOTIFY_FILTERED, so the path is marked unsupported); ERR_SYS for a local
// failure, and for a delta that gave wrong content on an unchanged basis
// (attempt.patch_failed is then set); ERR_INT when the basis went away or
// changed meanwhile (the next attempt asks for the whole content); the
// connection's or the exchange's error (ERR_PROTO for a reply about
// another path); the server's refusal as its error code. A server answer
// that the object is gone is carried out as a server removal (RemoveLocal).
//
// When the download ends without new content (echo, up to date, content
// not modified) while the local object differs from its record, the local
// change is queued again (TaskManager::PushLocalEvent): the conflict check
// may have given it up in favour of this event.
int DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id, const std::wstring& path);

// For tests: `hook` runs on the worker's thread after the basis check, right
// before the new object is put in place, with the full local path; nullptr
// (the default) turns it off. Process-wide.
void SetDownloadBeforePlaceHook(void (*hook)(const std::wstring& full_path));

// Writes the record of the downloaded object: the reply's object, type and
// attributes, the announced size and hash of new content (else `old`'s), and
// `sign`'s path when a signature was made (else `old`'s). On success `sign`
// is made permanent and the signature file that `old` named, when the new
// record no longer names it, is deleted. 0; -1 when the database refuses
// (logged naming `module`; nothing deleted, `sign` not made permanent).
int CommitDatabase(const char* module, const DownloadContext& ctx, const ClientFileEventInfo& old,
                   TempFile& sign);

#endif  // DODORUZAVE_CLIENT_WORKER_DOWNLOAD_H_
