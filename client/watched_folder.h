// Whether the watched folder is still there, and still the same folder.
#ifndef DODORUZAVE_CLIENT_WATCHED_FOLDER_H_
#define DODORUZAVE_CLIENT_WATCHED_FOLDER_H_

#include <atomic>
#include <mutex>
#include <string>

#include "lib/platform/fs.h"

// Tells the folder that was synchronised from whatever its path shows now.
// A folder that is unmounted, renamed away or deleted does not look empty
// here: it is missing, or another directory stands at its path (the mount
// point below an unmounted volume, a folder made anew). The first directory
// seen at the path is taken as the folder; a different one afterwards is
// REPLACED until the first comes back (a restart takes whatever is there).
//
// Counts the returns: each time the folder is usable again after it was
// not (the expander decides, Returned), so that the owner of the change
// watch can watch it afresh.
//
// Any thread; Probe and Returned serialise on m_mutex.
class WatchedFolder {
 public:
  enum State { FOLDER_OK = 0, FOLDER_MISSING = 1, FOLDER_UNREADABLE = 2, FOLDER_REPLACED = 3 };

  explicit WatchedFolder(std::wstring path);
  WatchedFolder(const WatchedFolder&) = delete;
  WatchedFolder& operator=(const WatchedFolder&) = delete;

  const std::wstring& path() const { return m_path; }

  // Looks at the folder now.
  State Probe();
  // The state for what FSFolderId said (`rc`, `id`) when `known` is the
  // folder's identity (nullptr: none seen yet).
  static State Judge(int rc, const FS_FOLDER_ID& id, const FS_FOLDER_ID* known);
  static const char* StateText(State s);

  // The folder came back; Returns counts these.
  void Returned() { m_returns.fetch_add(1); }
  int Returns() const { return m_returns.load(); }

 private:
  const std::wstring m_path;
  std::mutex m_mutex;
  bool m_known = false;  // guarded by m_mutex
  FS_FOLDER_ID m_id;     // guarded by m_mutex
  std::atomic<int> m_returns{0};
};

#endif  // DODORUZAVE_CLIENT_WATCHED_FOLDER_H_
