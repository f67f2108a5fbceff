// The process-wide filter rules of each worker class.
#ifndef DODORUZAVE_CLIENT_WORKER_BLACK_LIST_H_
#define DODORUZAVE_CLIENT_WORKER_BLACK_LIST_H_

#include <string>

class BlackList2;

// One BlackList2 per protocol version (3 or 4), shared by every worker of
// that version: Worker3 uses WorkerBlackList<3>, Worker4 WorkerBlackList<4>,
// and their LoadBlackList forwards here. Loaded by the main thread during
// start-up, before any worker exists; read-only afterwards.
template <int kProtoVersion>
class WorkerBlackList {
 public:
  static BlackList2& Get();
  // BlackList2::Load on the class's list: 0 or -1.
  static int LoadBlackList(const std::wstring& path);
};

// Start-up: loads the rule file into the version-3 list, then the version-4
// list. 0; or -1 with `message` set to one line naming the file and the
// reason (the parser's error and line, or why the file could not be read).
int LoadWorkerBlackLists(const std::wstring& path, std::string* message);

// The rule file of a daemon whose database folder is `db_folder`.
std::wstring FilterFilePath(const std::wstring& db_folder);

#endif  // DODORUZAVE_CLIENT_WORKER_BLACK_LIST_H_
