/*
 * Builds and stores the local row for an upload the server accepted: sync id, path and time come
 * from the response, and size, hash and signature come from the request or the old row. The row is
 * written before the new signature is made permanent, so a failed write leaves that signature
 * temporary, to go with its handle.
 */
#include "client/worker_upload_commit.h"

#include "client/file_event_db.h"
#include "client/sign_mgr.h"
#include "client/worker.h"
#include "lib/base/log.h"
#include "lib/proto_upload.h"
#include "lib/temp_file.h"

int CommitDatabase(const Worker& worker, const UploadContext& ctx, const ClientFileEventInfo& old,
                   TempFile& signature) {
  const UploadRequest& req = ctx.request;
  const UploadResponse& resp = ctx.response;
  const bool is_file = req.new_obj_type == SFT_FILE;
  // Only a request that carried the file block changed the content, so a touch-only upload keeps
  // the old row's size and hash.
  const bool content_taken = is_file && (req.data_blocks & BLK_FILE) != 0;

  ClientFileEventInfo row;
  row.syncID = resp.obj.sync_id;
  row.path = resp.obj.path;
  row.fileType = req.new_obj_type;
  row.isExist = FS_EXIST;
  // The server's stored time, which Accepted also sets on the local file, so the next weak check
  // compares matching times.
  row.fileModTime = resp.common_attr.mtime;
  if (content_taken) {
    row.fileSize = req.file.size;
    row.fileCheckSum = req.file.hash;
  } else if (is_file) {
    row.fileSize = old.fileSize;
    row.fileCheckSum = old.fileCheckSum;
  }
  row.macHash = (req.data_blocks & BLK_MAC_ATTR) ? req.mac_attr.hash : old.macHash;
  // A signature describes the content the server now holds only when it
  // took the content; a directory has none.
  const bool new_signature = content_taken && !signature.getPath().empty();
  if (new_signature) {
    row.signaturePath = signature.getPath();
  } else if (is_file) {
    row.signaturePath = old.signaturePath;
  }

  const int rc = FileEventDB::setEventInfo(row);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, "worker_debug",
                   "[ERROR] %s(%d): CommitDatabase: Failed to update local event database. Error "
                   "code = %d\n",
                   worker.module(), __LINE__, rc);
    // The database's code is dropped here; Accepted turns this into ERR_SYS.
    return -1;
  }
  if (new_signature) {
    signature.convert_permanent();
  }
  // Once the row is in, a signature the old row named and the new one does not is removed.
  SignMgr::DropReplaced(old.signaturePath, row.signaturePath);
  return 0;
}
