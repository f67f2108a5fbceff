// Whether the watched folder is still there, and still the same folder.
#ifndef DODORUZAVE_CLIENT_WATCHED_FOLDER_H_
#define DODORUZAVE_CLIENT_WATCHED_FOLDER_H_

#include <atomic>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/platform/fs.h"

// Tells the folder that was synchronised from whatever its path shows now.
// A folder that is unmounted, renamed away or deleted does not look empty
// here: it is missing, or another directory stands at its path (the mount
// point below an unmounted volume, a folder made anew). The first directory
// seen at the path is taken as the folder; a different one afterwards is
// REPLACED until the first comes back (a restart takes whatever is there).
//
// The identity is kept across runs in a small file beside the databases,
// so that a volume left unmounted while the daemon was stopped is not taken
// at the next start for the folder emptied: its mount point is another
// directory. At start (Adopt) a folder that differs from the kept identity
// is still taken as the folder when it holds entries (a volume that came
// back under another device number, a copy put back); an empty one is
// REPLACED until the kept folder returns.
//
// Counts the returns: each time the folder is usable again after it was
// not (the expander decides, Returned), so that the owner of the change
// watch can watch it afresh.
//
// Any thread; Adopt and Probe serialise on m_mutex.
class WatchedFolder {
 public:
  enum State { FOLDER_OK = 0, FOLDER_MISSING = 1, FOLDER_UNREADABLE = 2, FOLDER_REPLACED = 3 };

  // `id_file`: where the identity is kept ("" keeps it in memory only).
  explicit WatchedFolder(std::wstring path, std::wstring id_file = L"");

  // Once, before the first Probe: takes the kept identity as the folder's
  // when `synchronised_before` (the event database holds rows), by the
  // rule above.
  void Adopt(bool synchronised_before) EXCLUDES(m_mutex);
  WatchedFolder(const WatchedFolder&) = delete;
  WatchedFolder& operator=(const WatchedFolder&) = delete;

  const std::wstring& path() const { return m_path; }

  // Looks at the folder now.
  State Probe() EXCLUDES(m_mutex);
  // The state for what FSFolderId said (`rc`, `id`) when `known` is the
  // folder's identity (nullptr: none seen yet).
  static State Judge(int rc, const FS_FOLDER_ID& id, const FS_FOLDER_ID* known);
  static const char* StateText(State s);
  // Whether the directory holds anything but the working directory.
  static bool HoldsEntries(const std::wstring& path);

  // The folder came back; Returns counts these.
  void Returned() { m_returns.fetch_add(1); }
  int Returns() const { return m_returns.load(); }

 private:
  void Keep(const FS_FOLDER_ID& id);

  const std::wstring m_path;
  const std::wstring m_id_file;
  Mutex m_mutex;
  bool m_known GUARDED_BY(m_mutex) = false;
  FS_FOLDER_ID m_id GUARDED_BY(m_mutex);
  std::atomic<int> m_returns{0};
};

#endif  // DODORUZAVE_CLIENT_WATCHED_FOLDER_H_
