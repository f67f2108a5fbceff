/*
 * Runs a task thread that turns the task manager's expand events into local and server events. A
 * plain event has its directory walked, with each entry pushed as a local create. A rescan event
 * compares what is on disk under a scope with what the event database records there, and pushes
 * uploads, removals and downloads; a large set of removals can be held for the user to confirm.
 * Before taking work, each pass probes the watched folder through the guard and holds sync while
 * the folder is lost. abort_flag, set by Stop and RequestStop, is polled during walks and
 * comparisons so that a stop ends long scans early.
 */
#include "client/expander.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "client/file_list.h"
#include "client/string_buffer.h"
#include "client/task_manager.h"
#include "client/watched_folder.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const char kTag[] = "expander_debug";
const wchar_t kWorkingDirName[] = L".VelmoraWorkingDirectory";
// The first chunk of a rescan's names, in characters.
const size_t kFirstChunk = 512;
// How often an idle expander looks at the folder.
const auto kProbeInterval = std::chrono::milliseconds(500);

bool DebugOn() {
  return Logger::Enabled(Logger::L_DEBUG, kTag);
}

// Matches the working directory itself or anything below it; a sibling whose name merely starts
// the same, such as the name followed by "X", does not match, because the next character must be
// '/'.
bool InWorkingDir(const std::wstring& rel) {
  const std::wstring top = std::wstring(L"/") + kWorkingDirName;
  return rel.compare(0, top.size(), top) == 0 &&
         (rel.size() == top.size() || rel[top.size()] == L'/');
}

}  // namespace

// Trailing slashes are trimmed but a lone "/" is kept, so "/data/" becomes "/data" and Full can
// append paths that begin with "/".
Expander::Expander(TaskManager* owner, const ExpanderEnv& env)
    : Task(owner, nullptr), m_env(env), m_folder(env.folder) {
  while (m_folder.size() > 1 && m_folder.back() == L'/') {
    m_folder.pop_back();
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): Expander<%p> constructed\n",
                 __LINE__, static_cast<void*>(this));
}

Expander::~Expander() {
  // DoTask uses this class's members: the thread ends before they go.
  Stop();
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): Expander<%p> destructed\n", __LINE__,
                 static_cast<void*>(this));
}

// abort_flag is set before Task::Stop so that a walk or comparison in progress sees it and returns
// instead of finishing.
int Expander::Stop() {
  abort_flag.store(1);
  return Task::Stop();
}

void Expander::RequestStop() {
  abort_flag.store(1);
  Task::RequestStop();
}

// "" and "/" stand for the folder itself; any other path is appended, so "/data" with "/a/b" gives
// "/data/a/b".
std::wstring Expander::Full(const std::wstring& path) const {
  return path.empty() || path == L"/" ? m_folder : m_folder + path;
}

void Expander::DoTask() {
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): Expander<%p> up\n", __LINE__,
                 static_cast<void*>(this));
  // A default time point lies far in the past, so the first pass probes the folder at once.
  auto last_probe = std::chrono::steady_clock::time_point();
  for (;;) {
    const State state = GetState();
    if (state == STOP) {
      break;
    }
    if (state == PAUSE) {
      for (int i = 0; i < 10 && GetState() == PAUSE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
      }
      continue;
    }
    // The ticket is read before the queue is checked and then given to WaitForWork, tying the wait
    // to the state seen before the queue was found empty.
    const uint64_t ticket = m_owner->WorkTicket();
    const auto now = std::chrono::steady_clock::now();
    // While the folder is lost it is probed on every pass; otherwise at most once per
    // kProbeInterval.
    if (m_folder_lost || now - last_probe >= kProbeInterval) {
      last_probe = now;
      if (!CheckFolder()) {
        // Nothing is taken while the folder is away: the rescan that
        // follows its return stands for all of it.
        Wait(1);
        continue;
      }
    }
    Event e;
    if (m_owner->GetExpandEvent(&e) == 0) {
      m_owner->WaitForWork(ticket, 1000);
      continue;
    }
    ExpandEvent(e);
    // Every event taken is reported done, including one whose expansion stopped early on abort.
    m_owner->DoneExpandEvent(e);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): Expander<%p> down\n", __LINE__,
                 static_cast<void*>(this));
}

// Returns true without a guard. Only the change to lost and the change back are logged and
// reported: losing the folder holds sync and reports ERR_DODORUZAVE_MISS; its return clears the
// error, releases the hold and tells the guard. Returns false while the folder stays lost.
bool Expander::CheckFolder() {
  if (m_env.guard == nullptr) {
    return true;
  }
  const WatchedFolder::State s = m_env.guard->Probe();
  if (s == WatchedFolder::FOLDER_OK) {
    if (m_folder_lost) {
      m_folder_lost = false;
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] expander(%d): the watched folder '%s' is back: synchronisation "
                     "goes on\n",
                     __LINE__, ToUTF8(m_folder).c_str());
      m_owner->ResetLastError();
      m_owner->HoldSync(false);
      m_env.guard->Returned();
    }
    return true;
  }
  if (!m_folder_lost) {
    m_folder_lost = true;
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): the watched folder '%s' is %s: synchronisation waits "
                   "until it is back, and nothing is removed meanwhile\n",
                   __LINE__, ToUTF8(m_folder).c_str(), WatchedFolder::StateText(s));
    m_owner->HoldSync(true);
    m_owner->ReportError(ERR_DODORUZAVE_MISS);
  }
  return false;
}

void Expander::ExpandEvent(const Event& e) {
  if (e.isRescan()) {
    // Only a rescan of the whole folder finds removals nobody saw being
    // made. A directory's rescan is queued when the server refused the
    // removal of a directory the user removed (it had changed below it):
    // holding would keep that removal from the server for good.
    Rescan(e, e.m_path.empty() || e.m_path == L"/");
    return;
  }
  // Events inside the working directory are never expanded.
  if (InWorkingDir(e.m_path)) {
    return;
  }
  // Pushes a local create for every entry found under the event's path.
  TraverseDir(Full(e.m_path), PushEventCallback, this);
  // A directory that appears where one was synchronised (another moved in,
  // or one made again, while the old one's removal still waited: the
  // creates just pushed replace that removal) must not leave the old one's
  // entries recorded, and on the server: what is recorded below it and is
  // not there any more goes, as a rescan of the directory finds it.
  int64_t after = 0;
  std::vector<FileEventEntry> recorded;
  if (FileEventDB::listEntriesPage(e.m_path, &after, 1, recorded) == 0 && !recorded.empty()) {
    Event rescan = e;
    rescan.setRescan();
    Rescan(rescan, false);
  }
}

// Called for each walked path. It returns -1 to stop the walk, on abort or on a path outside the
// folder. It returns 0 to go on, also for a path that vanished before it could be examined. The
// pushed path is relative, from the folder's length on.
int Expander::PushEventCallback(const std::wstring& path, void* expander) {
  auto* self = static_cast<Expander*>(expander);
  if (self->abort_flag.load() != 0) {
    Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] expander(%d): PushEventCallback: user stopped\n",
                   __LINE__);
    return -1;
  }
  const std::wstring& folder = self->m_folder;
  // With folder "/data", "/data/x" passes, while "/database" fails because its character at the
  // folder's length is 'b', not '/'.
  if (path.empty() || path == L"." || path == L".." || path.size() <= folder.size() ||
      path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != L'/') {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): PushEventCallback: invalid path: %s\n", __LINE__,
                   ToUTF8(path).c_str());
    return -1;
  }
  FILE_INFO info;
  if (FSStat(path, info) != 0 || !info.isExist) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): PushEventCallback: non-existing path: %s, but continue "
                   "expanding ...\n",
                   __LINE__, ToUTF8(path).c_str());
    return 0;
  }
  Event ev;
  ev.m_type = Event::EV_CREATE;
  ev.m_path = path.substr(folder.size());
  if (InWorkingDir(ev.m_path)) {
    return 0;
  }
  ev.m_time = static_cast<time_t>(info.mtime);
  if (info.type == FT_DIR) {
    ev.setDir();
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): Expander push %s\n", __LINE__,
                   ToUTF8(ev.toString()).c_str());
  }
  self->m_owner->PushLocalEvent(ev);
  return 0;
}

void Expander::Rescan(const Event& e, bool may_hold) {
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): rescan event: %s\n", __LINE__,
                   ToUTF8(e.toString()).c_str());
  }
  // An empty path means the whole folder; trailing slashes are trimmed so "/a/" and "/a" name one
  // scope.
  std::wstring scope = e.m_path.empty() ? L"/" : e.m_path;
  while (scope.size() > 1 && scope.back() == L'/') {
    scope.pop_back();
  }
  const std::string scope8 = ToUTF8(scope);
  const auto t0 = std::chrono::steady_clock::now();
  // The folder is checked before the lists are built and again after, since comparing against a
  // missing or swapped folder would plan removals of everything.
  if (!CheckFolder()) {
    return;
  }
  // Both lists take their names from one buffer.
  StringBuffer buf(kFirstChunk);
  FileList db(buf);
  FileList local(buf);
  int rc = BuildDatabaseList(scope, db);
  // ERR_INT means a stop was requested; nothing is logged and nothing is pushed.
  if (rc == ERR_INT) {
    return;
  }
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): rescan of '%s': the event database cannot be read (%s); "
                   "nothing is pushed\n",
                   __LINE__, scope8.c_str(), GetErrorString(rc));
    return;
  }
  rc = BuildScope(scope, local);
  if (rc == ERR_INT) {
    return;
  }
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): rescan of '%s': it cannot be examined (%s); nothing is "
                   "pushed\n",
                   __LINE__, scope8.c_str(), GetErrorString(rc));
    return;
  }
  // Unmounted or swapped while it was walked: what was seen is not the
  // folder.
  if (!CheckFolder()) {
    return;
  }
  // An incomplete plan means the comparison was stopped, and nothing was pushed.
  const RescanPlan plan = CompareFileList(local, db, e.isMerge(), scope, may_hold);
  if (!plan.complete) {
    return;
  }
  size_t uploads = 0;
  size_t downloads = 0;
  for (const RescanStep& s : plan.steps) {
    // Each step adds 1 only to the counter of its own kind, since a bool converts to 0 or 1.
    uploads += s.kind == RescanStep::UPLOAD;
    downloads += s.kind == RescanStep::DOWNLOAD;
  }
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] expander(%d): rescan of '%s'%s: %zu entries on disk, %zu recorded; %zu "
                 "uploads, %zu removals, %zu downloads; %zu recorded entries left as they are; "
                 "%lld ms\n",
                 __LINE__, scope8.c_str(), e.isMerge() ? " with the server" : "",
                 local.EntryCount(), db.EntryCount(), uploads, plan.removals, downloads,
                 plan.left_alone, ms);
}

// Fills db from the event database in pages of kDatabasePage, moving the cursor `after` each time,
// and stops at the first short page. Returns ERR_INT on abort, the database's error if a page
// fails, and 0 otherwise.
int Expander::BuildDatabaseList(const std::wstring& scope, FileList& db) {
  // A scope other than the root is added first as an entry of its own, taken from its own record,
  // so its removal or change can be compared too.
  if (scope != L"/") {
    ClientFileEventInfo own;
    if (FileEventDB::getEventInfo(scope, own) == 0 && own.isExist != 0) {
      if (own.IsDir()) {
        db.AddDirectory(scope, own.fileModTime);
      } else {
        db.AddFile(scope, own.fileModTime, own.fileSize);
      }
    }
  }
  int64_t after = 0;
  bool refused = false;
  std::vector<FileEventEntry> page;
  for (;;) {
    if (abort_flag.load() != 0) {
      Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] expander(%d): BuildDatabaseList: user stopped\n",
                     __LINE__);
      return ERR_INT;
    }
    page.clear();
    const int rc = FileEventDB::listEntriesPage(scope, &after, kDatabasePage, page);
    if (rc < 0) {
      return rc;
    }
    for (const FileEventEntry& row : page) {
      const int added = row.isDir ? db.AddDirectory(row.path, row.mtime)
                                  : db.AddFile(row.path, row.mtime, row.size);
      // A row the list refuses (one name recorded as both kinds) is one
      // fewer recorded entry: it can only be uploaded, never removed.
      refused = refused || added < 0;
    }
    if (page.size() < kDatabasePage) {
      break;
    }
  }
  if (refused) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] expander(%d): BuildDatabaseList: some rows below '%s' do not fit the "
                   "tree of the others and are not compared\n",
                   __LINE__, ToUTF8(scope).c_str());
  }
  return 0;
}

// A root scope walks the whole folder; only a stop is passed on, and unreadable directories are
// instead marked unlisted in the list. Any other scope is examined with FSStat first.
int Expander::BuildScope(const std::wstring& scope, FileList& local) {
  if (scope == L"/") {
    const int rc = BuildLocalFileList(m_folder, 0, local);
    return rc == ERR_INT ? rc : 0;
  }
  FILE_INFO info;
  const int rc = FSStat(Full(scope), info);
  if (rc < 0) {
    return rc;
  }
  // A scope that no longer exists leaves the local list empty, so everything recorded there
  // compares as missing.
  if (!info.isExist) {
    return 0;  // gone: what is recorded there is missing
  }
  if (info.type == FT_FILE) {
    return local.AddFile(scope, info.mtime, info.size) < 0 ? ERR_SYS : 0;
  }
  if (info.type != FT_DIR) {
    return 0;  // links and special files are not synchronised
  }
  const int index = local.AddDirectory(scope, info.mtime);
  if (index < 0) {
    return ERR_SYS;
  }
  const int built = BuildLocalFileList(Full(scope), index, local);
  return built == ERR_INT ? built : 0;
}

// Appends the error text only for a negative code; the skipped-name and memory cases pass 0 and
// get just the reason.
void Expander::Unlisted(const std::wstring& dir, const char* why, int code) {
  Logger::LogMsg(Logger::L_WARNING, kTag,
                 "[WARNING] expander(%d): BuildLocalFileList: '%s' %s%s%s: what is recorded below "
                 "it and was not seen there stays as it is\n",
                 __LINE__, ToUTF8(dir).c_str(), why, code < 0 ? ": " : "",
                 code < 0 ? GetErrorString(code) : "");
}

// Adds the entries of `dir` under node `parent` and then recurses into its subdirectories. Any
// failure to list the directory fully marks `parent` unlisted, so the recorded entries not seen
// below it are left as they are instead of being removed. Returns ERR_INT on a stop, -1 when the
// directory cannot be opened, and 0 otherwise.
int Expander::BuildLocalFileList(const std::wstring& dir, int parent, FileList& list) {
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): BuildLocalFileList: path '%s'\n",
                   __LINE__, ToUTF8(dir).c_str());
  }
  DIR_HANDLE dh;
  FSOpenDir(dir, FS_DIR_FILL_STAT, dh);
  // The directory is read whole before any subdirectory is entered: one
  // enumeration is open at a time, however deep the tree.
  std::vector<int> subdirs;
  // Set once an entry has been read, so a failure can be told apart: opening failed, or reading
  // stopped part way.
  bool opened = false;
  bool unstored = false;
  DIR_ENTRY ent;
  int rc;
  while ((rc = FSReadDir(dh, ent)) == 1) {
    opened = true;
    if (ent.name == L"." || ent.name == L"..") {
      continue;
    }
    if (abort_flag.load() != 0) {
      Logger::LogMsg(Logger::L_INFO, kTag,
                     "[INFO] expander(%d): BuildLocalFileList: user stopped\n", __LINE__);
      return ERR_INT;
    }
    // The working directory is skipped only at the top of the folder, where parent is 0.
    if (parent == 0 && ent.name == kWorkingDirName) {
      continue;
    }
    if (ent.type == FT_FILE) {
      if (DebugOn()) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] expander(%d): BuildLocalFileList: add file '%s' (%u, %llu)\n",
                       __LINE__, ToUTF8(ent.name).c_str(), ent.mtime,
                       static_cast<unsigned long long>(ent.size));
      }
      if (list.AddFile(parent, ent.name, ent.mtime, ent.size) < 0) {
        unstored = true;
      }
    } else if (ent.type == FT_DIR) {
      const int index = list.AddDirectory(parent, ent.name, ent.mtime);
      if (index < 0) {
        Logger::LogMsg(Logger::L_ERR, kTag,
                       "[ERROR] expander(%d): BuildLocalFileList: Failed to add directory '%s'.\n",
                       __LINE__, ToUTF8(dir + L"/" + ent.name).c_str());
        unstored = true;
      } else {
        subdirs.push_back(index);
      }
    }
    // Links and special files are not synchronised: left out.
  }
  // The count of skipped names is taken before the handle is closed.
  const int skipped = dh.skipped;
  FSCloseDir(dh);
  if (rc < 0 && !opened) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] expander(%d): BuildLocalFileList: Failed to open directory '%s'\n",
                   __LINE__, ToUTF8(dir).c_str());
    list.MarkUnlisted(parent);
    Unlisted(dir, "cannot be opened", rc);
    return -1;
  }
  if (rc < 0) {
    list.MarkUnlisted(parent);
    Unlisted(dir, "cannot be read to its end", rc);
  } else if (skipped > 0) {
    list.MarkUnlisted(parent);
    Unlisted(dir, "holds names that are not UTF-8", 0);
  } else if (unstored) {
    list.MarkUnlisted(parent);
    Unlisted(dir, "holds names that cannot be stored (no memory left)", 0);
  }
  for (int index : subdirs) {
    const FileList::DirNode* sub = list.node(index);
    // A subdirectory that fails for another reason does not stop its siblings; only a stop is
    // passed up.
    if (BuildLocalFileList(dir + L"/" + sub->name, index, list) == ERR_INT) {
      return ERR_INT;
    }
  }
  return 0;
}

RescanPlan Expander::CompareFileList(const FileList& local, const FileList& db, bool merge,
                                     const std::wstring& scope, bool may_hold) {
  RescanPlan plan;
  // The stop check is passed as a predicate so the comparison can end between entries.
  CompareTrees(
      local, db, scope, merge, [this] { return abort_flag.load() != 0; }, &plan);
  if (!plan.complete) {
    Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] expander(%d): CompareFileList: user stopped\n",
                   __LINE__);
    return plan;
  }
  PushPlan(plan, scope, db.EntryCount(), may_hold);
  return plan;
}

void Expander::PushPlan(const RescanPlan& plan, const std::wstring& scope, size_t recorded,
                        bool may_hold) {
  // Removals are held only when holding is allowed, the percentage is positive, there are at least
  // kMinHeldRemovals of them, and they are more than pct percent of what is recorded. With pct 10
  // and 200 recorded, 25 removals give 2500 > 2000 and are held, provided 25 reaches
  // kMinHeldRemovals.
  const int pct = m_env.max_delete_percent;
  const bool hold = may_hold && pct > 0 && plan.removals >= kMinHeldRemovals &&
                    plan.removals * 100 > recorded * static_cast<size_t>(pct);
  std::vector<Event> held;
  // Uploads and downloads are pushed even when the removals are held.
  for (const RescanStep& s : plan.steps) {
    switch (s.kind) {
      case RescanStep::UPLOAD:
        PushUploadEvent(s.path, s.is_dir);
        break;
      case RescanStep::DOWNLOAD:
        PushDownloadEvent(s.path, s.is_dir);
        break;
      case RescanStep::REMOVE:
        if (hold) {
          Event e;
          e.m_type = Event::EV_REMOVE;
          e.m_path = s.path;
          if (s.is_dir) {
            e.setDir();
          }
          held.push_back(std::move(e));
        } else {
          PushRemoveEvent(s.path, s.is_dir);
        }
        break;
    }
  }
  if (hold) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] expander(%d): rescan of '%s' would remove %zu of %zu recorded entries "
                   "on the server (more than %d%%): none is removed until the user confirms "
                   "(command byte 5)\n",
                   __LINE__, ToUTF8(scope).c_str(), plan.removals, recorded, pct);
    // The held removals go to the task manager, and ERR_CONFLICT is reported, instead of the
    // removals being pushed.
    m_owner->HoldRemovals(std::move(held));
    m_owner->ReportError(ERR_CONFLICT);
  }
}

// An upload is pushed as a local EV_MODIFY.
void Expander::PushUploadEvent(const std::wstring& path, bool is_dir) {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = path;
  if (is_dir) {
    e.setDir();
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): PushUploadEvent: %s\n", __LINE__,
                   ToUTF8(e.toString()).c_str());
  }
  m_owner->PushLocalEvent(e);
}

// A removal is pushed as a local EV_REMOVE, flagged as a directory when it is one.
void Expander::PushRemoveEvent(const std::wstring& path, bool is_dir) {
  Event e;
  e.m_type = Event::EV_REMOVE;
  e.m_path = path;
  if (is_dir) {
    e.setDir();
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): PushRemoveEvent: %s\n", __LINE__,
                   ToUTF8(e.toString()).c_str());
  }
  m_owner->PushLocalEvent(e);
}

// A download is pushed as a server EV_MODIFY whose sync id is set to the largest 64-bit value.
void Expander::PushDownloadEvent(const std::wstring& path, bool is_dir) {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = path;
  e.setServerEvent();
  if (is_dir) {
    e.setDir();
  }
  e.m_syncID = UINT64_MAX;
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] expander(%d): PushDownloadEvent: %s\n", __LINE__,
                   ToUTF8(e.toString()).c_str());
  }
  m_owner->PushServerEvent(e);
}
