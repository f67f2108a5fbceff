// Times writes and reads of the file event database on a fresh file and
// prints rows per second. Usage: event_db_bench [rows] (10000 by default).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "client/file_event_db.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

ClientFileEventInfo BenchRow(long i) {
  ClientFileEventInfo r;
  r.fileType = SFT_FILE;
  r.isExist = FS_EXIST;
  r.syncID = static_cast<uint64_t>(i + 1);
  r.fileSize = 4096;
  r.fileModTime = 1700000000u;
  r.baseName = L"file" + std::to_wstring(i) + L".txt";
  r.path = L"/bench/dir" + std::to_wstring(i % 100) + L"/" + r.baseName;
  r.fileCheckSum = L"0123456789abcdef0123456789abcdef";
  r.updateClient = L"bench@host";
  return r;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A zero duration prints a rate of 0 instead of dividing by zero.
void Report(const char* what, long rows, double secs) {
  printf("%-13s %7ld rows in %8.3f s: %10.0f rows/s\n", what, rows, secs,
         secs > 0 ? rows / secs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // strtol gives 0 for a non-number, and the next check rejects that with the usage line.
  const long rows = argc > 1 ? strtol(argv[1], nullptr, 10) : 10000;
  if (rows <= 0) {
    fprintf(stderr, "usage: %s [rows]\n", argv[0]);
    return 2;
  }
  const char* base = getenv("TMPDIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/dz-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards dir holds the name of the
  // directory it created.
  if (mkdtemp(dir.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::wstring wdir = FromUTF8(dir);
  int rc = FileEventDB::initialize(wdir + L"/event-db.sqlite");
  if (rc != 0) {
    fprintf(stderr, "cannot open the database in %s: %d\n", dir.c_str(), rc);
    FSRemove(wdir);
    return 1;
  }

  printf("file event database, %ld rows, one transaction per call\n", rows);
  auto start = std::chrono::steady_clock::now();
  // The loop stops at the first failing write. A nonzero rc then also skips every read and makes
  // the run fail below.
  for (long i = 0; i < rows && rc == 0; ++i) {
    rc = FileEventDB::setEventInfo(BenchRow(i));
  }
  const double setSecs = Seconds(start);

  long found = 0;
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < rows && rc == 0; ++i) {
    ClientFileEventInfo info;
    // A row counts only when it is found and carries the syncID written for it.
    if (FileEventDB::getEventInfo(BenchRow(i).path, info) == 0 && info.syncID == uint64_t(i + 1)) {
      ++found;
    }
  }
  const double getSecs = Seconds(start);

  // The database is closed and the directory removed before anything is reported, on success and
  // on failure alike.
  FileEventDB::destroy();
  FSRemove(wdir);
  if (rc != 0 || found != rows) {
    fprintf(stderr, "failed: result %d, %ld of %ld rows read back\n", rc, found, rows);
    return 1;
  }
  Report("setEventInfo", rows, setSecs);
  Report("getEventInfo", rows, getSecs);
  return 0;
}
