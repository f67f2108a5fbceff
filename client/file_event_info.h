// The synchronised state of one path: one row of the file event database.
#ifndef DODORUZAVE_CLIENT_FILE_EVENT_INFO_H_
#define DODORUZAVE_CLIENT_FILE_EVENT_INFO_H_

#include <cstdint>
#include <string>

#include "lib/object_kind.h"

// A copyable value. `path` is relative to the watched folder and carries a
// leading "/"; the database stores it without. A row with isExist FS_DEL is
// a tombstone: the path was removed at syncID.
class ClientFileEventInfo {
 public:
  ClientFileEventInfo() { Clear(); }

  // All numbers 0, all strings empty.
  void Clear();
  // A type and existence the store knows, and a path in memory form.
  bool IsValid() const;
  bool IsFile() const { return fileType == SFT_FILE; }
  bool IsDir() const { return fileType == SFT_DIR; }

  int32_t fileType;
  int32_t isExist;
  uint32_t fileModTime;  // seconds since 1970-01-01 UTC
  uint64_t syncID;
  uint64_t pDirID;    // carried through; 0 unless a caller sets it
  uint64_t fileSize;  // bytes; 0 for directories
  std::wstring fileCheckSum;
  std::wstring baseName;
  std::wstring path;
  std::wstring filePrivilege;
  std::wstring updateClient;
  std::wstring signaturePath;  // full path of the rsync signature of this content
  std::wstring macHash;
  std::wstring windowsHash;
  std::wstring linuxHash;
  std::wstring velmHash;
};

typedef ClientFileEventInfo EVENTINFO;

void initEventInfo(ClientFileEventInfo& info);
void copyEventInfo(const ClientFileEventInfo& src, ClientFileEventInfo& dst);

// Columns of the table eventinfo, in table order. The insert statement and
// the reading of a row by column index both follow this order.
enum EVENT_INFO_SQL_TYPE {
  EVINFO_ID = 0,
  EVINFO_FILETYPE,
  EVINFO_ISEXIST,
  EVINFO_SYNCID,
  EVINFO_PDIRID,
  EVINFO_FILESIZE,
  EVINFO_FILEMODTIME,
  EVINFO_FILECHECKSUM,
  EVINFO_BASENAME,
  EVINFO_PATH,
  EVINFO_FILEPRIVILEGE,
  EVINFO_UPDATECLIEN,
  EVINFO_SIGNPATH,
  EVINFO_MACHASH,
  EVINFO_WINDOWSHASH,
  EVINFO_LINUXHASH,
  EVINFO_VELMHASH,
  EVINFO_INODE,
  EVINFO_NUM_OF_TYPE
};

struct FILE_EVENT_DB_FIELD {
  const char* pFieldName;
  bool blIsNumber;
};

extern const FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE];

#endif  // DODORUZAVE_CLIENT_FILE_EVENT_INFO_H_
