/*
 * Supplies the name and numeric flag of each eventinfo column, indexed by EVENT_INFO_SQL_TYPE, and
 * the reset, validity and copy helpers for one row. The free functions only forward to Clear and
 * to plain assignment.
 */
#include "client/file_event_info.h"

// Entry k must describe column k of the enum, so any change to the enum needs the same change
// here. id and inode are columns with no member in ClientFileEventInfo.
const FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE] = {
    {"id", true},        {"fileType", true}, {"isExist", true},        {"syncID", true},
    {"pDirID", true},    {"fileSize", true}, {"fileModTime", true},    {"fileCheckSum", false},
    {"baseName", false}, {"path", false},    {"filePrivilege", false}, {"updateClient", false},
    {"signPath", false}, {"macHash", false}, {"windowsHash", false},   {"linuxHash", false},
    {"velmHash", false}, {"inode", true},
};

void ClientFileEventInfo::Clear() {
  fileType = 0;
  isExist = 0;
  fileModTime = 0;
  syncID = 0;
  pDirID = 0;
  fileSize = 0;
  fileCheckSum.clear();
  baseName.clear();
  path.clear();
  filePrivilege.clear();
  updateClient.clear();
  signaturePath.clear();
  macHash.clear();
  windowsHash.clear();
  linuxHash.clear();
  velmHash.clear();
}

bool ClientFileEventInfo::IsValid() const {
  // L"/docs/a.txt" passes and L"docs/a.txt" fails.
  return (fileType == SFT_FILE || fileType == SFT_DIR) &&
         (isExist == FS_DEL || isExist == FS_EXIST) && !path.empty() && path[0] == L'/';
}

void initEventInfo(ClientFileEventInfo& info) {
  info.Clear();
}

void copyEventInfo(const ClientFileEventInfo& src, ClientFileEventInfo& dst) {
  dst = src;
}
