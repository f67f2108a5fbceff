#include "client/sync_id_store.h"

#include "client/file_event_db.h"
#include "lib/event.h"

namespace {

class EventDBSyncIdStore : public SyncIdStore {
 public:
  int Get(uint64_t* sync_id) override { return FileEventDB::getSyncId(*sync_id); }
  int Set(uint64_t sync_id) override { return FileEventDB::setSyncId(sync_id); }
  // As the worker's echo check: the live row's sync id, a directory's the
  // largest of its subtree.
  bool AlreadyApplied(const Event& e) override {
    if (e.m_type == Event::EV_REMOVE) {
      return false;
    }
    ClientFileEventInfo row;
    return FileEventDB::getEventInfo(e.m_path, row) == 0 && row.isExist == FS_EXIST &&
           row.syncID == e.m_syncID;
  }
};

}  // namespace

SyncIdStore* SyncIdStore::EventDB() {
  static EventDBSyncIdStore store;
  return &store;
}
