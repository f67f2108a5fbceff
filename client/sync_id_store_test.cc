#include "client/sync_id_store.h"

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"

namespace {

ClientFileEventInfo Row(const std::wstring& path, int type, int exists, uint64_t sync_id) {
  ClientFileEventInfo r;
  r.path = path;
  r.fileType = type;
  r.isExist = exists;
  r.syncID = sync_id;
  r.updateClient = L"pc1";
  return r;
}

Event Pulled(Event::Type type, const std::wstring& path, uint64_t sync_id, bool dir = false) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = sync_id;
  e.m_mode = Event::F_SERVER | (dir ? Event::F_DIR : 0);
  return e;
}

// A pulled change is passed over only when the rows hold exactly it, as the
// worker's echo check would find; anything else goes to the workers.
TEST(SyncIdStoreTest, OnlyAChangeTheRowsHoldIsAlreadyApplied) {
  TestDir dir;
  ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(dir.Sub("event-db.sqlite"))));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/mine", SFT_FILE, FS_EXIST, 6)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/gone", SFT_FILE, FS_DEL, 7)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/d", SFT_DIR, FS_EXIST, 3)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/d/newer", SFT_FILE, FS_EXIST, 9)));
  const struct {
    const char* label;
    Event e;
    bool applied;
  } cases[] = {
      {"the recorded version", Pulled(Event::EV_CREATE, L"/mine", 6), true},
      {"a newer version", Pulled(Event::EV_CREATE, L"/mine", 8), false},
      {"an older version", Pulled(Event::EV_CREATE, L"/mine", 5), false},
      {"the version of a tombstone", Pulled(Event::EV_CREATE, L"/gone", 7), false},
      {"a removal under the recorded id", Pulled(Event::EV_REMOVE, L"/mine", 6), false},
      {"no row", Pulled(Event::EV_CREATE, L"/none", 6), false},
      {"a directory, by the newest id below it", Pulled(Event::EV_CREATE, L"/d", 9, true), true},
      {"a directory's own older id", Pulled(Event::EV_CREATE, L"/d", 3, true), false},
  };
  SyncIdStore* store = SyncIdStore::EventDB();
  for (const auto& c : cases) {
    EXPECT_EQ(c.applied, store->AlreadyApplied(c.e)) << c.label;
  }
  FileEventDB::destroy();
}

}  // namespace
