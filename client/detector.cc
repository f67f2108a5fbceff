#include "client/detector.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "client/task_manager.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const char kTag[] = "detector_debug";

// A name for the log: as it is when it is UTF-8, else with its bytes above
// 0x7F written as \xNN, so the log itself stays UTF-8.
std::string Printable(const std::string& name) {
  std::wstring unused;
  if (UTF8ToNativeStr(name, unused) == 0) {
    return name;
  }
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

const wchar_t Detector::kWorkingDirName[] = L".VelmoraWorkingDirectory";

Detector::Detector(TaskManager* owner) : Task(owner, nullptr) {
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): Detector<%p> constructed\n",
                 __LINE__, static_cast<void*>(this));
}

Detector::~Detector() {
  // The base destructor would join without waking the blocked read.
  Stop();
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): Detector<%p> destructed\n",
                 __LINE__, static_cast<void*>(this));
}

int Detector::SetWatch(const std::wstring& path) {
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): Detector watch path: %s\n",
                 __LINE__, ToUTF8(path).c_str());
  std::string root;
  std::string excluded;
  if (NativeStrToUTF8(path, root) != 0 || NativeStrToUTF8(kWorkingDirName, excluded) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] detector-win(%d): Failed to createFile to watch. error:[%ld]\n",
                   __LINE__, static_cast<long>(EINVAL));
    return -1;
  }
  if (m_hDir.Open(root, excluded) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] detector-win(%d): Failed to createFile to watch. error:[%ld]\n",
                   __LINE__, static_cast<long>(m_hDir.OpenErrno()));
    return -1;
  }
  ReportRefusedWatches();
  m_watch_path = path;
  // A leading dot is what hides a directory here.
  FSMKDir(m_watch_path + L"/" + kWorkingDirName, false);
  return 0;
}

int Detector::Stop() {
  m_hDir.Stop();
  return Task::Stop();
}

void Detector::DoTask() {
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): detect start!\n", __LINE__);
  std::vector<DirWatcher::Record> batch;
  while (m_hDir.Read(batch) == 0) {
    const State state = GetState();
    if (state == STOP) {
      break;
    }
    if (state == PAUSE) {
      // A paused detector drops what it reads. The pause command pauses only
      // the task manager's own tasks, so the detector goes on queueing the
      // changes made meanwhile for the workers to take up on resume. Short
      // steps keep Stop prompt.
      for (int i = 0; i < 10 && GetState() == PAUSE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    ReportRefusedWatches();
    HandleBatch(batch);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): Detector<%p> stop working\n",
                 __LINE__, static_cast<void*>(this));
}

void Detector::HandleBatch(const std::vector<DirWatcher::Record>& batch) {
  if (batch.empty()) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] detector-win(%d): Event queue overflow, rescan watch\n", __LINE__);
    m_owner->IssueRescan(false);
    return;
  }
  for (const DirWatcher::Record& record : batch) {
    PrintEvent(record);
    Event event;
    if (Translate(event, record) == 0 && !isRenameOldEvent) {
      Deliver(event);
    }
    if (GetState() != RUN) {
      break;
    }
  }
}

void Detector::Deliver(const Event& event) {
  if (event.m_type != Event::EV_RENAME) {
    Event e = event;
    e.m_path = L"/" + event.m_path;
    m_owner->PushLocalEvent(e);
    PrintTransEvent(e);
    return;
  }
  Event removed = event;
  removed.m_type = Event::EV_REMOVE;
  removed.m_path = L"/" + event.m_path;
  removed.m_opt.clear();
  m_owner->PushLocalEvent(removed);
  PrintTransEvent(removed);
  // A directory moved into place is expanded into its contents.
  Event created = event;
  created.m_type = Event::EV_CREATE;
  created.m_path = L"/" + event.m_opt;
  created.m_opt.clear();
  if (created.isDir()) {
    created.setExpand();
  }
  m_owner->PushLocalEvent(created);
  PrintTransEvent(created);
}

int Detector::Translate(Event& event, const DirWatcher::Record& record) {
  isRenameOldEvent = false;
  const int action = record.action;
  if (action < DirWatcher::WATCH_ADDED || action > DirWatcher::WATCH_RENAMED_NEW) {
    event.m_type = Event::EV_EMPTY;
    return -1;
  }
  static const Event::Type kTypes[] = {Event::EV_EMPTY,  Event::EV_CREATE, Event::EV_REMOVE,
                                       Event::EV_MODIFY, Event::EV_RENAME, Event::EV_RENAME};
  event.m_type = kTypes[action];
  isRenameOldEvent = action == DirWatcher::WATCH_RENAMED_OLD;

  std::wstring name;
  if (UTF8ToNativeStr(record.name, name) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] detector(%d): skipping '%s': the name is not valid UTF-8\n", __LINE__,
                   Printable(record.name).c_str());
    if (action == DirWatcher::WATCH_RENAMED_OLD) {
      // What follows under a valid name appears from nowhere: a creation.
      m_lastEvent = Event();
    } else if (action == DirWatcher::WATCH_RENAMED_NEW && m_lastEvent.m_type == Event::EV_RENAME) {
      // Renamed to a name that cannot be synchronised: for the server the
      // old path is gone.
      event = Event();
      event.m_type = Event::EV_REMOVE;
      event.m_path = m_lastEvent.m_path;
      event.m_mode = record.is_dir ? Event::F_DIR : 0;
      event.m_time = time(nullptr);
      m_lastEvent = Event();
      return 0;
    }
    event.m_type = Event::EV_EMPTY;
    return -1;
  }
  const std::wstring full = m_watch_path + L"/" + name;

  // The working directory, and nothing else whose name merely begins the
  // same way. "\" is an ordinary character of a name here, not a separator.
  // Exact code units, as the server's paths are checked: a user's folder
  // whose name differs only in case is synchronised both ways.
  const size_t wlen = std::wstring(kWorkingDirName).size();
  if (name.compare(0, wlen, kWorkingDirName) == 0 && (name.size() == wlen || name[wlen] == L'/')) {
    if (action == DirWatcher::WATCH_RENAMED_NEW) {
      // Moved into the working directory (as the daemon removes a
      // directory): the old half pairs with nothing that is synchronised.
      m_lastEvent = Event();
    }
    if (name.size() == wlen) {
      if (action == DirWatcher::WATCH_REMOVED || action == DirWatcher::WATCH_RENAMED_OLD) {
        RecreateWorkingDir();
      }
      isRenameOldEvent = false;
      event.m_type = Event::EV_EMPTY;
      return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): ignoring changes to %s\n",
                   __LINE__, record.name.c_str());
    isRenameOldEvent = false;
    return -1;
  }

  event.m_path = name;
  event.m_mode = 0;
  event.m_time = time(nullptr);

  if (action == DirWatcher::WATCH_RENAMED_NEW) {
    if (m_lastEvent.m_type == Event::EV_EMPTY) {
      event.m_type = Event::EV_CREATE;  // moved in from outside the tree
    } else {
      event.m_opt = name;
      event.m_path = m_lastEvent.m_path;
      m_lastEvent = Event();
    }
  } else if (action == DirWatcher::WATCH_RENAMED_OLD) {
    cpEvent(event);
    // Never delivered by itself: the new half decides the type.
    return 0;
  }

  FILE_INFO info;
  if (FSStat(full, info) == 0 && info.isExist) {
    if (info.type == FT_DIR) {
      event.setDir();
      // A directory that arrives is expanded into its contents, for the
      // kernel reports nothing of what it brought along: one created or
      // moved in, and also the new half of a rename whose old half paired
      // with nothing (its name was not UTF-8, or it was the working
      // directory). A completed rename is expanded as it is delivered.
      if (event.m_type == Event::EV_CREATE) {
        event.setExpand();
      }
    }
    return 0;
  }
  // A rename whose new name is gone already (renamed on, or deleted) still
  // took the old path away: its removal must reach the server. The old
  // path's row tells its type.
  const bool renamed = event.m_type == Event::EV_RENAME;
  ClientFileEventInfo row;
  if (FileEventDB::getEventInfo(L"/" + (renamed ? event.m_path : name), row) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] detector-win(%d): Translate: can't find file type of deleted item %s\n",
                   __LINE__, record.name.c_str());
    if (event.m_type != Event::EV_REMOVE && !renamed) {
      return -1;
    }
    // Still pushed: the path may be on its way up, its row not yet written.
    // The removal does nothing for a path that has no row when it runs.
    if (record.is_dir) {
      event.setDir();
    }
    return 0;
  }
  if (row.IsDir()) {
    event.setDir();
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] detector-win(%d): Translate: File type of deleted item %s is %d\n",
                 __LINE__, record.name.c_str(), row.fileType);
  return 0;
}

void Detector::cpEvent(const Event& event) {
  m_lastEvent = Event();
  m_lastEvent.m_type = event.m_type;
  m_lastEvent.m_path = event.m_path;
  m_lastEvent.m_mode = event.m_mode;
  m_lastEvent.m_time = event.m_time;
  m_lastEvent.m_opt = event.m_opt;
}

void Detector::RecreateWorkingDir() {
  FSMKDir(m_watch_path + L"/" + kWorkingDirName, false);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] detector-win(%d): recreating working directory ...\n", __LINE__);
}

void Detector::ReportRefusedWatches() {
  const size_t refused = m_hDir.TakeRefusedCount();
  if (refused == 0) {
    return;
  }
  Logger::LogMsg(Logger::L_ERR, kTag,
                 "[ERROR] detector(%d): the limit fs.inotify.max_user_watches is reached: %zu "
                 "directories are watched, %zu are not; changes in those are not seen until the "
                 "limit is raised\n",
                 __LINE__, m_hDir.WatchedCount(), refused);
}

void Detector::PrintEvent(const DirWatcher::Record& record) {
  if (!Logger::Enabled(Logger::L_DEBUG, kTag)) {
    return;
  }
  static const char* const kLabels[] = {"unknown",    "[add]",         "[removed]",
                                        "[modified]", "[rename from]", "[renamed to]"};
  const int a = record.action;
  const char* label = a >= 1 && a <= 5 ? kLabels[a] : kLabels[0];
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): %s: '%s'\n", __LINE__, label,
                 Printable(record.name).c_str());
}

void Detector::PrintTransEvent(const Event& event) {
  const char* label = "unknown";
  switch (event.m_type) {
    case Event::EV_CREATE:
      label = "[add]";
      break;
    case Event::EV_REMOVE:
      label = "[remove]";
      break;
    case Event::EV_MODIFY:
      label = "[modified]";
      break;
    case Event::EV_RENAME:
      label = "[rename]";
      break;
    default:
      break;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] detector-win(%d): Translated event: %s\n",
                 __LINE__, label);
}
