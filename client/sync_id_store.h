// Where the puller keeps the sync id up to which server changes are applied.
#ifndef DODORUZAVE_CLIENT_SYNC_ID_STORE_H_
#define DODORUZAVE_CLIENT_SYNC_ID_STORE_H_

#include <cstdint>

// Get and Set return 0 or a negative ERR_* code. Implementations may be
// called from any thread.
class SyncIdStore {
 public:
  virtual ~SyncIdStore() = default;
  virtual int Get(uint64_t* sync_id) = 0;
  virtual int Set(uint64_t sync_id) = 0;

  // The file event database's sync id (FileEventDB::getSyncId, setSyncId);
  // a process-wide object that lives until exit.
  static SyncIdStore* EventDB();
};

#endif  // DODORUZAVE_CLIENT_SYNC_ID_STORE_H_
