#include "client/sync_id_store.h"

#include "client/file_event_db.h"
#include "client/local_change.h"
#include "lib/event.h"
#include "lib/platform/fs.h"

namespace {

class EventDBSyncIdStore : public SyncIdStore {
 public:
  int Get(uint64_t* sync_id) override { return FileEventDB::getSyncId(*sync_id); }
  int Set(uint64_t sync_id) override { return FileEventDB::setSyncId(sync_id); }
  // As the worker's echo check: the live row's sync id, a directory's the
  // largest of its subtree; then as its look for a local change to queue
  // again (a removal held back, an edit): the object there, as recorded.
  bool AlreadyApplied(const Event& e, const std::wstring& local_path) override {
    if (e.m_type == Event::EV_REMOVE) {
      return false;
    }
    ClientFileEventInfo row;
    if (FileEventDB::getEventInfo(e.m_path, row) != 0 || row.isExist != FS_EXIST ||
        row.syncID != e.m_syncID) {
      return false;
    }
    FILE_INFO now;
    return FSStat(local_path, now) == 0 && now.isExist &&
           !LocallyModified("syncer_debug", "syncer", now, row, std::wstring());
  }
};

}  // namespace

SyncIdStore* SyncIdStore::EventDB() {
  static EventDBSyncIdStore store;
  return &store;
}
