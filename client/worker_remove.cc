// A server removal applied to the local folder: only what the server has
// seen is deleted.
#include "client/worker_remove.h"

#include <algorithm>

#include "client/file_event_db.h"
#include "client/local_change.h"
#include "client/task_context.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

// 1 with `rec` filled, 0 when the path has no record, ERR_SYS when the
// database fails (it logs that itself).
int ReadRecord(const std::wstring& path, ClientFileEventInfo* rec) {
  rec->Clear();
  const int rc = FileEventDB::getEventInfo(path, *rec);
  if (rc == 0) {
    return 1;
  }
  return rc == ERR_NOENT ? 0 : ERR_SYS;
}

// Whether the object at `full` has gone since it was listed. The removals
// of a tree's directories arrive as one server event each and are carried
// out side by side: another worker may have removed an entry, and its
// record, between this sweep's listing and its look at the record.
bool GoneMeanwhile(const std::wstring& full) {
  FILE_INFO now;
  return FSStat(full, now) == 0 && !now.isExist;
}

// The server's sync id of the removal being carried out, or 0 when it is
// not known (then every synchronised version is older than the removal).
uint64_t RemovalId(const WorkerAttempt& a) {
  return a.event != nullptr && a.event->isServerEvent() ? a.event->m_syncID : 0;
}

// Whether `rec` names a version the server took after the removal: the
// removal never saw it, even though it is synchronised now. A removal
// retried after what it left behind went up must not take it.
bool NewerThanRemoval(const ClientFileEventInfo& rec, uint64_t removal_id) {
  return removal_id != 0 && rec.syncID > removal_id;
}

// Whether the non-directory at `full`, as FSStat saw it in `st`, holds
// exactly the synchronised version `rec` describes, and one the removal
// (sync id `removal_id`) has seen: a live record with a sync id no newer
// than the removal's, size and time as recorded, and the recorded MD4.
// Size and time alone would take a same-size edit made within the recorded
// second for the synchronised file. 0 with *synced set; ERR_NOENT when the
// file went while it was being read; ERR_SYS when the content cannot be
// read (logged by the hash routine).
int IsSyncedFile(Worker* w, const std::wstring& full, const FILE_INFO& st,
                 const ClientFileEventInfo& rec, uint64_t removal_id, bool* synced) {
  *synced = false;
  if (rec.syncID == 0 || rec.isExist != FS_EXIST || NewerThanRemoval(rec, removal_id) ||
      LocallyModified(kTag, w->module(), st, rec, L"") || st.type != FT_FILE) {
    return 0;
  }
  std::wstring md4;
  if (w->CalculateMD4(full, md4) < 0) {
    // Another worker may have moved it aside meanwhile (a conflict copy
    // of an edit below a removed directory).
    return GoneMeanwhile(full) ? ERR_NOENT : ERR_SYS;
  }
  *synced = !LocallyModified(kTag, w->module(), st, rec, md4);
  return 0;
}

// IsSyncedFile against the record of `path`; a path without a record is
// not synchronised. 0 with *synced set; ERR_NOENT; ERR_SYS.
int MatchesRecord(Worker* w, const std::wstring& path, const std::wstring& full,
                  const FILE_INFO& st, uint64_t removal_id, bool* synced) {
  *synced = false;
  ClientFileEventInfo rec;
  const int found = ReadRecord(path, &rec);
  if (found < 0) {
    return ERR_SYS;
  }
  return found == 1 ? IsSyncedFile(w, full, st, rec, removal_id, synced) : 0;
}

// Nothing was written to the object since FSStat gave `st`: the check just
// made still holds at the moment of the deletion.
bool StillAsSeen(const std::wstring& full, const FILE_INFO& st) {
  FILE_INFO now;
  return FSStat(full, now) == 0 && now == st;
}

void KeepSurvivor(Worker* w, const std::wstring& path, bool is_dir, std::vector<Event>* survivors) {
  LOG_AT(L_INFO,
         "[INFO] %s(%d): RemoveLocal: '%s' holds what the server has not seen; it stays and "
         "goes to the server as new\n",
         w->module(), __LINE__, ToUTF8(path).c_str());
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_mode = is_dir ? Event::F_DIR : 0;
  e.m_path = path;
  survivors->push_back(e);
}

// The names in the directory, without "." and "..": the directory's
// FSReadDir result (0, or its failure: ERR_NOENT when it went meanwhile).
int ListNames(const std::wstring& full, std::vector<std::wstring>* names) {
  DIR_HANDLE dh;
  FSOpenDir(full, 0, dh);
  DIR_ENTRY entry;
  int rc;
  while ((rc = FSReadDir(dh, entry)) == 1) {
    if (entry.name != L"." && entry.name != L"..") {
      names->push_back(entry.name);
    }
  }
  FSCloseDir(dh);
  return rc;
}

int SweepEntry(WorkerAttempt& a, const std::wstring& path, const std::wstring& full,
               std::vector<Event>* survivors);

// 1 when the directory went, 0 when it stays (with whatever stays below
// it), or the failure that stops the sweep.
int SweepDirectory(WorkerAttempt& a, const std::wstring& path, const std::wstring& full,
                   std::vector<Event>* survivors) {
  Worker* w = a.worker;
  std::vector<std::wstring> names;
  int rc = ListNames(full, &names);
  if (rc == ERR_NOENT) {
    return 1;
  }
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveDirectory: cannot list '%s'. %s\n", w->module(), __LINE__,
           ToUTF8(path).c_str(), GetErrorString(rc));
    return ERR_SYS;
  }
  bool emptied = true;
  for (const std::wstring& name : names) {
    if (w->Aborted()) {
      return ERR_INT;
    }
    rc = SweepEntry(a, path + L"/" + name, full + L"/" + name, survivors);
    if (rc < 0) {
      return rc;
    }
    emptied = emptied && rc == 1;
  }
  ClientFileEventInfo rec;
  const int found = ReadRecord(path, &rec);
  if (found < 0) {
    return ERR_SYS;
  }
  if (emptied && found == 1 && rec.IsDir() && rec.isExist == FS_EXIST && rec.syncID != 0) {
    // Refused for a directory that is not empty: what arrived since the
    // listing keeps it.
    rc = FSRemoveEntry(full, true);
    if (rc == 0) {
      FileEventDB::rmEventInfoV3(path);
      return 1;
    }
    if (rc != ERR_CONFLICT) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveDirectory: failed to remove directory '%s'.\n",
             w->module(), __LINE__, ToUTF8(path).c_str());
      return ERR_SYS;
    }
  }
  if (GoneMeanwhile(full)) {
    return 1;  // not a survivor: kept, it would keep its parents too
  }
  KeepSurvivor(w, path, true, survivors);
  return 0;
}

// 1 when the entry went, 0 when it stays, or the failure that stops the
// sweep.
int SweepEntry(WorkerAttempt& a, const std::wstring& path, const std::wstring& full,
               std::vector<Event>* survivors) {
  Worker* w = a.worker;
  FILE_INFO st;
  if (FSStat(full, st) < 0) {
    LOG_AT(L_WARNING, "[WARNING] %s(%d): RemoveLocal: File '%s' cannot be removed\n", w->module(),
           __LINE__, ToUTF8(path).c_str());
    return ERR_SYS;
  }
  if (!st.isExist) {
    return 1;
  }
  if (st.type == FT_DIR) {
    return SweepDirectory(a, path, full, survivors);
  }
  bool synced = false;
  const int rc_match = MatchesRecord(w, path, full, st, RemovalId(a), &synced);
  if (rc_match == ERR_NOENT) {
    return 1;
  }
  if (rc_match < 0) {
    return ERR_SYS;
  }
  if (!synced || !StillAsSeen(full, st)) {
    if (GoneMeanwhile(full)) {
      return 1;
    }
    KeepSurvivor(w, path, false, survivors);
    return 0;
  }
  const int rc = FSRemoveEntry(full, false);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveLocal: Failed to remove path '%s'\n", w->module(),
           __LINE__, ToUTF8(path).c_str());
    return ERR_SYS;
  }
  // At once, so that the change detector's echo of the deletion finds no
  // record to send to the server; the directory's own removal takes
  // whatever is left.
  FileEventDB::rmEventInfoV3(path);
  return 1;
}

// A server removal of a non-directory: 0 when it was deleted or kept (a
// conflict copy then joins `survivors`), 1 when its record names a version
// newer than the removal (file and record stay as they are), or the
// failure.
int RemoveLocalFile(WorkerAttempt& a, const std::wstring& path, const std::wstring& full,
                    const FILE_INFO& st, std::vector<Event>* survivors) {
  Worker* w = a.worker;
  const std::string path8 = ToUTF8(path);
  ClientFileEventInfo rec;
  const int found = ReadRecord(path, &rec);
  if (found < 0) {
    return ERR_SYS;
  }
  const uint64_t removal_id = RemovalId(a);
  if (found == 1 && rec.isExist == FS_EXIST && NewerThanRemoval(rec, removal_id)) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): RemoveLocal: '%s' went to the server (sync id %llu) after its removal "
           "there (sync id %llu); it stays\n",
           w->module(), __LINE__, path8.c_str(), static_cast<unsigned long long>(rec.syncID),
           static_cast<unsigned long long>(removal_id));
    return 1;
  }
  bool synced = false;
  const int rc = found == 1 ? IsSyncedFile(w, full, st, rec, removal_id, &synced) : 0;
  if (rc == ERR_NOENT) {
    return 0;  // moved aside by another worker: nothing is left to remove
  }
  if (rc < 0) {
    return ERR_SYS;
  }
  if (synced) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Removing local '%s'\n", w->module(), __LINE__, path8.c_str());
    if (!StillAsSeen(full, st)) {
      LOG_AT(L_INFO, "[INFO] %s(%d): RemoveLocal: '%s' changed while it was checked\n", w->module(),
             __LINE__, path8.c_str());
      return ERR_INT;
    }
    if (FSRemoveEntry(full, false) < 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveLocal: Failed to remove path '%s'\n", w->module(),
             __LINE__, path8.c_str());
      return ERR_SYS;
    }
    return 0;
  }
  LOG_AT(L_INFO,
         "[INFO] %s(%d): RemoveLocal: Detect local modification to '%s', resolve conflict\n",
         w->module(), __LINE__, path8.c_str());
  const TaskContext* ctx = w->context();
  if (ctx != nullptr && ctx->GetLocalEventCount() > 0) {
    LOG_AT(L_INFO, "[INFO] %s(%d): RemoveLocal: Still local events, keep the file\n", w->module(),
           __LINE__);
    return 0;
  }
  std::wstring moved;
  if (w->conflict_checker().renameConflictFile(full, &moved) != 0) {
    return ERR_SYS;
  }
  // The copy lies beside the original: its relative path is the
  // original's directory and the new name.
  const std::wstring name = moved.substr(moved.rfind(L'/') + 1);
  Event copy;
  copy.m_type = Event::EV_CREATE;
  copy.m_path = path.substr(0, path.rfind(L'/') + 1) + name;
  survivors->push_back(copy);
  return 0;
}

}  // namespace

int RemoveDirectoryW(WorkerAttempt& attempt, const std::wstring& path,
                     std::vector<Event>* survivors) {
  const int rc = SweepDirectory(attempt, path, attempt.worker->GetFullPath(path), survivors);
  return rc < 0 ? rc : 0;
}

int RemoveLocal(WorkerAttempt& attempt, const std::wstring& path) {
  Worker* w = attempt.worker;
  const std::wstring full = w->GetFullPath(path);
  const std::string path8 = ToUTF8(path);
  FILE_INFO st;
  if (FSStat(full, st) < 0) {
    LOG_AT(L_WARNING, "[WARNING] %s(%d): RemoveLocal: File '%s' cannot be removed\n", w->module(),
           __LINE__, path8.c_str());
    return ERR_SYS;
  }
  if (!st.isExist) {
    LOG_AT(L_INFO, "[INFO] %s(%d): RemoveLocal: '%s' has already been removed\n", w->module(),
           __LINE__, path8.c_str());
    FileEventDB::rmEventInfoV3(path);
    return 0;
  }
  std::vector<Event> survivors;
  int rc;
  if (st.type == FT_DIR) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Removing local '%s'\n", w->module(), __LINE__, path8.c_str());
    rc = RemoveDirectoryW(attempt, path, &survivors);
    if (rc < 0 && rc != ERR_INT) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveDirectory: Failed to remove '%s'\n", w->module(),
             __LINE__, path8.c_str());
    }
  } else {
    rc = RemoveLocalFile(attempt, path, full, st, &survivors);
  }
  if (rc < 0) {
    return rc;
  }
  if (rc == 1) {
    return 0;
  }
  if (FileEventDB::rmEventInfoV3(path) != 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveLocal: Failed to remove database record for '%s'\n",
           w->module(), __LINE__, path8.c_str());
    return ERR_SYS;
  }
  // Only now, with the records gone, are the survivors new to the upload;
  // a directory before what lies in it.
  std::sort(survivors.begin(), survivors.end(),
            [](const Event& x, const Event& y) { return x.m_path < y.m_path; });
  if (w->owner() != nullptr) {
    for (const Event& e : survivors) {
      w->owner()->PushLocalEvent(e);
    }
  }
  attempt.notify = NOTIFY_SERVER_REMOVE;
  return 0;
}
