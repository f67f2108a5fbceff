// The download's record of what it put in place.
#include "client/file_event_db.h"
#include "client/sign_mgr.h"
#include "client/worker_download.h"
#include "lib/base/log.h"
#include "lib/object_kind.h"
#include "lib/proto_client.h"
#include "lib/temp_file.h"

int CommitDatabase(const char* module, const DownloadContext& ctx, const ClientFileEventInfo& old,
                   TempFile& sign) {
  const DownloadResponse& res = ctx.response;
  ClientFileEventInfo info;
  info.Clear();
  info.syncID = res.obj.sync_id;
  info.path = res.obj.path;
  info.fileType = res.new_obj_type;
  info.isExist = FS_EXIST;
  const bool is_dir = res.new_obj_type == SFT_DIR;
  if (is_dir) {
    info.fileSize = 0;
  } else if (res.data_blocks & BLK_FILE) {
    info.fileSize = res.file.size;
    info.fileCheckSum = res.file.hash;
  } else {
    info.fileSize = old.fileSize;
    info.fileCheckSum = old.fileCheckSum;
  }
  info.fileModTime = (res.data_blocks & BLK_COMMON_ATTR) ? res.common_attr.mtime : old.fileModTime;
  info.macHash = (res.data_blocks & BLK_MAC_ATTR) ? res.mac_attr.hash : old.macHash;
  const std::wstring made = sign.getPath();
  // A directory has no content to sign.
  info.signaturePath = !made.empty() ? made : is_dir ? std::wstring() : old.signaturePath;
  const int rc = FileEventDB::setEventInfo(info);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, "worker_debug",
                   "[ERROR] %s(%d): CommitDatabase: Failed to update local event database. Error "
                   "code = %d\n",
                   module, __LINE__, rc);
    return -1;
  }
  if (!made.empty()) {
    sign.convert_permanent();
  }
  // Only now does no row name the old signature; a crash before this line
  // leaves a file no row names, never a row whose file is gone.
  if (!old.signaturePath.empty() && old.signaturePath != info.signaturePath) {
    SignMgr::removeSignatureFile(old.signaturePath);
  }
  return 0;
}
