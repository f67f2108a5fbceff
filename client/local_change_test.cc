/*
 * A table test of LocallyModified: each row pairs a snapshot with a record and an optional hash,
 * and states whether the object counts as modified.
 */
#include "client/local_change.h"

#include <gtest/gtest.h>

namespace {

// Clear runs first so that fields not set here keep their cleared values; isExist and syncID are
// fixed and are not read by the check.
ClientFileEventInfo Record(int type, uint64_t size, uint32_t mtime, const wchar_t* hash) {
  ClientFileEventInfo r;
  r.Clear();
  r.fileType = type;
  r.isExist = 1;
  r.syncID = 7;
  r.fileSize = size;
  r.fileModTime = mtime;
  r.fileCheckSum = hash;
  return r;
}

// Every snapshot names the same path, because only its kind, size and time decide the answer.
FILE_INFO Snapshot(FILE_TYPE type, uint64_t size, uint32_t mtime) {
  FILE_INFO s;
  s.path = L"/w/a";
  s.type = type;
  s.size = size;
  s.mtime = mtime;
  s.isExist = true;
  return s;
}

// The directory row with mtime 300 against 100 shows that directories are judged by kind alone;
// the link row has matching size and time and still counts as modified.
TEST(LocallyModifiedTest, Table) {
  const struct {
    const char* label;
    FILE_INFO snapshot;
    ClientFileEventInfo record;
    const wchar_t* hash;
    bool modified;
  } cases[] = {
      {"same size and time, weak", Snapshot(FT_FILE, 5, 100), Record(SFT_FILE, 5, 100, L"aa"), L"",
       false},
      {"same size and time, same hash", Snapshot(FT_FILE, 5, 100), Record(SFT_FILE, 5, 100, L"aa"),
       L"aa", false},
      {"same size and time, other hash", Snapshot(FT_FILE, 5, 100), Record(SFT_FILE, 5, 100, L"aa"),
       L"bb", true},
      {"size differs", Snapshot(FT_FILE, 6, 100), Record(SFT_FILE, 5, 100, L"aa"), L"", true},
      {"time differs", Snapshot(FT_FILE, 5, 101), Record(SFT_FILE, 5, 100, L"aa"), L"", true},
      {"file became a directory", Snapshot(FT_DIR, 0, 100), Record(SFT_FILE, 5, 100, L"aa"), L"",
       true},
      {"directory became a file", Snapshot(FT_FILE, 0, 100), Record(SFT_DIR, 0, 100, L""), L"",
       true},
      {"directory stays a directory", Snapshot(FT_DIR, 0, 300), Record(SFT_DIR, 0, 100, L""), L"",
       false},
      {"link where a file was", Snapshot(FT_SLINK, 5, 100), Record(SFT_FILE, 5, 100, L"aa"), L"",
       true},
  };
  // Each row's label is printed when it fails, so one loop covers the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(c.modified,
              LocallyModified("worker_debug", "worker-v4", c.snapshot, c.record, c.hash))
        << c.label;
  }
}

}  // namespace
