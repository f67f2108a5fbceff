// The expander: directory events and rescans become per-path events.
#ifndef DODORUZAVE_CLIENT_EXPANDER_H_
#define DODORUZAVE_CLIENT_EXPANDER_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "client/task.h"
#include "client/tree_compare.h"
#include "lib/event.h"

class FileList;
class TaskManager;
class WatchedFolder;

struct ExpanderEnv {
  // The watched folder (absolute).
  std::wstring folder;
  // Not owned, outlives the expander; nullptr: the folder is taken as it is.
  WatchedFolder* guard = nullptr;
  // A rescan of the whole folder whose removals exceed this share of the
  // recorded entries (and number at least kMinHeldRemovals) pushes none of
  // them and holds them for the user's confirmation; 0: no limit. A
  // directory's rescan (queued for a removal the server refused) never
  // holds.
  int max_delete_percent = 50;
};

// Takes the task manager's directory events one at a time, oldest first:
//  - a directory that appeared (F_EXPAND) becomes one local create event
//    for itself and for everything below it;
//  - a rescan (F_RESCAN) of "/" or of one directory compares the folder with
//    the event database and pushes the differences (see CompareTrees):
//    uploads as local modify events, removals as local remove events, or
//    with F_MERGE downloads as server modify events with sync id all ones.
//
// What a rescan did not see is not missing. Before and after it walks the
// folder it asks the guard whether the folder is still the one that was
// synchronised; when it is not (missing, unreadable, unmounted, replaced)
// the rescan pushes nothing, and the expander reports ERR_DODORUZAVE_MISS,
// holds synchronisation (TaskManager::HoldSync) and takes no further event
// until the folder is back, which it looks for about once a second; then it
// lifts the hold and counts the return on the guard (the daemon then
// watches the folder afresh and rescans it). A directory that cannot be
// listed whole is logged once and nothing recorded below it is asked for.
// Removals of a whole-folder rescan beyond the share allowed by
// max_delete_percent are handed to TaskManager::HoldRemovals and reported
// (ERR_CONFLICT) instead of pushed.
//
// Owned by the task manager; its own thread runs DoTask. Stop (and
// RequestStop) set abort_flag first: every walk, the database read and
// the comparison look at it between entries, so a stop ends a rescan within
// a second, and a rescan cut short pushes nothing.
class Expander : public Task {
 public:
  static constexpr size_t kMinHeldRemovals = 50;
  // Rows read from the event database at a time.
  static constexpr size_t kDatabasePage = 1024;

  Expander(TaskManager* owner, const ExpanderEnv& env);
  ~Expander() override;

  int Stop() override;
  void RequestStop() override;
  void DoTask() override;

  // Carries one directory event out (expander thread, or a test's thread
  // while the task does not run). An expansion of a directory below which
  // rows are recorded rescans it as well, so that what was recorded there
  // and is gone is removed; however many they are, since the user removed
  // or moved away the directory they were in, they are not held.
  void ExpandEvent(const Event& e);

  // Adds the entries of the local directory `dir` below the node at
  // `parent`, and recursively their subdirectories. 0; -1 when `dir` could
  // not be opened; ERR_INT when stopped. A directory not listed whole is
  // marked unlisted and logged with the reason.
  int BuildLocalFileList(const std::wstring& dir, int parent, FileList& list);

  // Compares and pushes, scope "/" (the whole folder) or a directory path.
  // Returns the plan that was carried out (or held: mass removals wait for
  // the user unless `may_hold` is false).
  RescanPlan CompareFileList(const FileList& local, const FileList& db, bool merge,
                             const std::wstring& scope = L"/", bool may_hold = true);

  // TraverseDir's callback: `expander` is this. 0 goes on, -1 stops.
  static int PushEventCallback(const std::wstring& path, void* expander);
  void PushUploadEvent(const std::wstring& path, bool is_dir);
  void PushRemoveEvent(const std::wstring& path, bool is_dir);
  void PushDownloadEvent(const std::wstring& path, bool is_dir);

  // Looks at the watched folder and acts on a change of its state (see
  // above). True when it is usable.
  bool CheckFolder();

  std::atomic<int> abort_flag{0};

 private:
  void Rescan(const Event& e, bool may_hold = true);
  // Fills `db` with the existing rows at and below `scope`: 0, ERR_INT when
  // stopped, or the store's error.
  int BuildDatabaseList(const std::wstring& scope, FileList& db);
  // Fills `local` with the folder's tree at `scope`. 0, ERR_INT when
  // stopped, or the code of a scope that could not be examined.
  int BuildScope(const std::wstring& scope, FileList& local);
  void PushPlan(const RescanPlan& plan, const std::wstring& scope, size_t recorded, bool may_hold);
  void Unlisted(const std::wstring& dir, const char* why, int code);
  // The watched folder followed by `path` ("/" for the folder itself).
  std::wstring Full(const std::wstring& path) const;

  const ExpanderEnv m_env;
  std::wstring m_folder;       // m_env.folder without a trailing "/"
  bool m_folder_lost = false;  // expander thread only
};

#endif  // DODORUZAVE_CLIENT_EXPANDER_H_
