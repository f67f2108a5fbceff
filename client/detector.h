// The change detector: local changes in the watched folder become local
// events of the task manager.
#ifndef DODORUZAVE_CLIENT_DETECTOR_H_
#define DODORUZAVE_CLIENT_DETECTOR_H_

#include <string>
#include <vector>

#include "client/task.h"
#include "lib/event.h"
#include "lib/platform/dir_watcher.h"

class TaskManager;

// Watches the folder given to SetWatch and its whole subtree and pushes one
// local event per change to the owner (TaskManager::PushLocalEvent); asks
// the owner for a rescan (IssueRescan) when changes were lost. Keeps the
// working directory in place and ignores everything inside it. A rename
// inside the folder is pushed as the removal of the old path followed by
// the creation of the new one.
//
// Owns the watch (m_hDir) and its thread. Lifetime: constructed and given
// the folder by the main thread, then Run; Stop (main thread) wakes the
// blocked read and joins the thread within about a second. The members
// other than m_hDir are touched only by the detector's thread once it runs.
class Detector : public Task {
 public:
  // The hidden directory for temporary files at the top of the folder.
  static const wchar_t kWorkingDirName[];

  explicit Detector(TaskManager* owner);
  ~Detector() override;

  // Watches `path` (absolute) and creates its working directory. 0, or -1
  // when the folder cannot be watched.
  int SetWatch(const std::wstring& path);

  int Stop() override;
  void DoTask() override;

  // Turns one batch of the watch into events for the owner: an empty batch
  // (changes were lost) into a rescan request, each record through
  // Translate. Stops early when the task leaves RUN. Detector thread, or a
  // test's thread while the task does not run.
  void HandleBatch(const std::vector<DirWatcher::Record>& batch);

  // Turns one record into `event` (path without its leading "/"). 0: the
  // event is to be delivered (unless isRenameOldEvent was set); -1: the
  // record is dropped. A rename comes out as an EV_RENAME with the old path
  // in m_path and the new one in m_opt.
  int Translate(Event& event, const DirWatcher::Record& record);

  // Remembers the first half of a rename.
  void cpEvent(const Event& event);

  // Makes the watch report lost changes, as a full kernel queue does.
  void InjectOverflowForTest() { m_hDir.InjectOverflowForTest(); }
  // Makes the watch refuse directories beyond `max`, as the kernel does at
  // its limit. Call before SetWatch.
  void LimitWatchesForTest(size_t max) { m_hDir.LimitWatchesForTest(max); }

 private:
  void PrintEvent(const DirWatcher::Record& record);
  void PrintTransEvent(const Event& event);
  // Pushes a translated event, a rename as its two halves.
  void Deliver(const Event& event);
  void RecreateWorkingDir();
  void ReportRefusedWatches();

  Event m_lastEvent;  // the pending first half of a rename, or EV_EMPTY
  DirWatcher m_hDir;
  std::wstring m_watch_path;
  bool isRenameOldEvent = false;
};

#endif  // DODORUZAVE_CLIENT_DETECTOR_H_
