#include "client/local_change.h"

#include "lib/base/log.h"
#include "lib/base/utf8.h"

// Compares a stat snapshot with the recorded event in a fixed order: the kind of object (directory
// against file), then objects that are not regular files, then size and mtime, then the hash when
// one is given. The first difference found is logged at INFO and answers true. A directory
// snapshot is judged by kind alone, so its size and mtime never count.
bool LocallyModified(const char* tag, const char* module, const FILE_INFO& snapshot,
                     const ClientFileEventInfo& record, const std::wstring& hash) {
  const std::string path = ToUTF8(snapshot.path);
  if (snapshot.type == FT_DIR) {
    if (record.IsFile()) {
      Logger::LogMsg(Logger::L_INFO, tag,
                     "[INFO] %s(%d): ModificationCheck: '%s' appears as FILE in database, but now "
                     "it is a directory\n",
                     module, __LINE__, path.c_str());
      return true;
    }
    return false;
  }
  if (record.IsDir()) {
    Logger::LogMsg(Logger::L_INFO, tag,
                   "[INFO] %s(%d): ModificationCheck: '%s' appears as DIR in database, but now it "
                   "is a file\n",
                   module, __LINE__, path.c_str());
    return true;
  }
  // At this point neither the snapshot nor the record is a directory.
  if (snapshot.type != FT_FILE) {
    // A link or a special file where a file was synchronised: whatever it
    // holds, it is not the recorded content.
    Logger::LogMsg(Logger::L_INFO, tag,
                   "[INFO] %s(%d): ModificationCheck: '%s' is modified (not a regular file)\n",
                   module, __LINE__, path.c_str());
    return true;
  }
  // A difference in either size or mtime is enough, though the log text names both.
  if (snapshot.size != record.fileSize || snapshot.mtime != record.fileModTime) {
    Logger::LogMsg(
        Logger::L_INFO, tag,
        "[INFO] %s(%d): ModificationCheck: '%s' is modified (size and mtime not match)\n", module,
        __LINE__, path.c_str());
    return true;
  }
  if (!hash.empty() && hash != record.fileCheckSum) {
    Logger::LogMsg(Logger::L_INFO, tag,
                   "[INFO] %s(%d): ModificationCheck: '%s' is modified (hash does not match)\n",
                   module, __LINE__, path.c_str());
    return true;
  }
  return false;
}
