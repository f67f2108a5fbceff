// The upload's last step: recording what the server accepted.
#ifndef DODORUZAVE_CLIENT_WORKER_UPLOAD_COMMIT_H_
#define DODORUZAVE_CLIENT_WORKER_UPLOAD_COMMIT_H_

#include "client/file_event_info.h"

class TempFile;
class Worker;
struct UploadContext;

// Writes the row of an upload the server accepted (ctx.response: the new
// sync id, the path, the stored time): the type sent, existing; for a file
// the size and hash of the content sent when the server took the file
// block, else the old row's; no signature for a directory. The new content's
// `signature`, when it was made and the content taken, is made permanent
// and named by the row; otherwise it is left to go with its handle and the
// row keeps the old one. Once the row is in, the signature the old row
// named and the new one does not is removed.
// 0, or -1 (logged) when the row cannot be written: then nothing changed,
// and `signature` still goes with its handle. Worker's thread.
int CommitDatabase(const Worker& worker, const UploadContext& ctx, const ClientFileEventInfo& old,
                   TempFile& signature);

#endif  // DODORUZAVE_CLIENT_WORKER_UPLOAD_COMMIT_H_
