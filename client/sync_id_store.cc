/*
 * Adapts the file event database's sync id accessors to SyncIdStore through one function-local
 * static object, built on first call.
 */
#include "client/sync_id_store.h"

#include "client/file_event_db.h"

namespace {

class EventDBSyncIdStore : public SyncIdStore {
 public:
  int Get(uint64_t* sync_id) override { return FileEventDB::getSyncId(*sync_id); }
  int Set(uint64_t sync_id) override { return FileEventDB::setSyncId(sync_id); }
};

}  // namespace

SyncIdStore* SyncIdStore::EventDB() {
  static EventDBSyncIdStore store;
  return &store;
}
