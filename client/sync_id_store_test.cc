/*
 * Checks which pulled server changes the event-database store counts as already applied. It uses
 * real event database rows and a working folder whose files carry one fixed modification time.
 * Each case pairs a pulled Event with its local path under that folder and the expected verdict.
 */
#include "client/sync_id_store.h"

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"

namespace {

// One timestamp, used both as the recorded modification time of file rows and as the time stamped
// on the files on disk, so that a file left as written matches its row.
constexpr uint32_t kT0 = 1700000000;

ClientFileEventInfo Row(const std::wstring& path, int type, int exists, uint64_t sync_id,
                        uint64_t size = 0) {
  ClientFileEventInfo r;
  r.path = path;
  r.fileType = type;
  r.isExist = exists;
  r.syncID = sync_id;
  r.fileSize = size;
  // Directories record no modification time, so only file rows carry kT0.
  r.fileModTime = type == SFT_FILE ? kT0 : 0;
  r.updateClient = L"pc1";
  return r;
}

Event Pulled(Event::Type type, const std::wstring& path, uint64_t sync_id, bool dir = false) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = sync_id;
  // Every pulled event is marked as coming from the server; directories also carry F_DIR.
  e.m_mode = Event::F_SERVER | (dir ? Event::F_DIR : 0);
  return e;
}

// A pulled change is passed over only when it leaves nothing to do: the
// rows hold exactly it, as the worker's echo check would find, and the
// local object is still what they record, so the worker would find no local
// change to queue again either. Anything else goes to the workers.
TEST(SyncIdStoreTest, OnlyAChangeTheRowsAndTheFolderHoldIsAlreadyApplied) {
  TestDir dir;
  const std::string w = dir.Sub("w");
  ASSERT_EQ(0, mkdir(w.c_str(), 0755));
  ASSERT_EQ(0, mkdir((w + "/d").c_str(), 0755));
  // Writes the file, then sets its access and modification times to kT0, because writing alone
  // would leave the current time and no row would match it.
  auto file = [&](const std::string& rel, const std::string& content) {
    ASSERT_TRUE(WriteTextFile(w + rel, content));
    struct utimbuf t = {kT0, kT0};
    ASSERT_EQ(0, utime((w + rel).c_str(), &t));
  };
  file("/mine", "mine");
  // Ten bytes on disk against a recorded size of 4, so this file counts as edited since its row
  // was written.
  file("/edited", "now longer");
  file("/d/newer", "new");
  ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(dir.Sub("event-db.sqlite"))));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/mine", SFT_FILE, FS_EXIST, 6, 4)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/edited", SFT_FILE, FS_EXIST, 6, 4)));
  // A row that claims an existing file for which no file is written, so the file counts as removed
  // since.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/removed", SFT_FILE, FS_EXIST, 6, 4)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/gone", SFT_FILE, FS_DEL, 7)));
  // The directory row holds id 3, while the file below it holds 9; the cases expect the directory
  // to count as applied only at 9.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/d", SFT_DIR, FS_EXIST, 3)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/d/newer", SFT_FILE, FS_EXIST, 9, 3)));
  ASSERT_EQ(0, FileEventDB::setEventInfo(Row(L"/rmdir", SFT_DIR, FS_EXIST, 4)));
  const struct {
    const char* label;
    Event e;
    bool applied;
  } cases[] = {
      {"the recorded version, the file as recorded", Pulled(Event::EV_CREATE, L"/mine", 6), true},
      {"a newer version", Pulled(Event::EV_CREATE, L"/mine", 8), false},
      {"an older version", Pulled(Event::EV_CREATE, L"/mine", 5), false},
      {"the recorded version, the file edited since", Pulled(Event::EV_CREATE, L"/edited", 6),
       false},
      {"the recorded version, the file removed since", Pulled(Event::EV_CREATE, L"/removed", 6),
       false},
      {"the version of a tombstone", Pulled(Event::EV_CREATE, L"/gone", 7), false},
      {"a removal under the recorded id", Pulled(Event::EV_REMOVE, L"/mine", 6), false},
      {"no row", Pulled(Event::EV_CREATE, L"/none", 6), false},
      {"a directory, by the newest id below it", Pulled(Event::EV_CREATE, L"/d", 9, true), true},
      {"a directory's own older id", Pulled(Event::EV_CREATE, L"/d", 3, true), false},
      {"a directory removed since", Pulled(Event::EV_CREATE, L"/rmdir", 4, true), false},
  };
  SyncIdStore* store = SyncIdStore::EventDB();
  for (const auto& c : cases) {
    // The local path is the working folder's wide form followed by the event's server path.
    EXPECT_EQ(c.applied, store->AlreadyApplied(c.e, FromUTF8(w) + c.e.m_path)) << c.label;
  }
  // Closes the event database opened by initialize, so no other test finds it open.
  FileEventDB::destroy();
}

}  // namespace
