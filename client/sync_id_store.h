// Where the puller keeps the sync id up to which server changes are applied.
#ifndef DODORUZAVE_CLIENT_SYNC_ID_STORE_H_
#define DODORUZAVE_CLIENT_SYNC_ID_STORE_H_

#include <cstdint>
#include <string>

class Event;

// Get and Set return 0 or a negative ERR_* code. Implementations may be
// called from any thread.
class SyncIdStore {
 public:
  virtual ~SyncIdStore() = default;
  virtual int Get(uint64_t* sync_id) = 0;
  virtual int Set(uint64_t sync_id) = 0;
  // Whether the pulled change `e` leaves nothing to do: the rows record the
  // object as existing under the very sync id of the change (the echo of
  // this client's own upload, or a change applied before), and the local
  // object at `local_path` (its full path) is still what they record. A
  // worker would conclude such an event without a transfer and find no
  // local change to queue again; the puller does not queue it. False when
  // in doubt; this one is never sure.
  virtual bool AlreadyApplied(const Event& e, const std::wstring& local_path) {
    (void)e;
    (void)local_path;
    return false;
  }

  // The file event database's sync id (FileEventDB::getSyncId, setSyncId);
  // a process-wide object that lives until exit.
  static SyncIdStore* EventDB();
};

#endif  // DODORUZAVE_CLIENT_SYNC_ID_STORE_H_
