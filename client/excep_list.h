// The exception list: events that failed and are to be tried again, kept in
// the file "excep.list" in the database folder so that a restart replays
// them.
#ifndef DODORUZAVE_CLIENT_EXCEP_LIST_H_
#define DODORUZAVE_CLIENT_EXCEP_LIST_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/task_services.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

// Records are kept per origin and path: a local and a server failure of one
// path are two records. `second` is true for the server side. A record is
// the event as it is replayed: type, flags, sync id and path; size, time,
// hash and rename destination are not kept.
using ExcepKey = std::pair<std::wstring, bool>;
using ExcepMap = std::map<ExcepKey, Event>;

inline ExcepKey ExcepKeyOf(const Event& e) {
  return ExcepKey(e.m_path, e.isServerEvent());
}

// ---- The file's lines (no I/O).
//
// One line per record, in key order, each ended by "\n":
//   type SP mode SP sync-id SP path
// in decimal, the path in UTF-8 up to the end of the line (spaces and all).
// Other tools read the file by exactly this layout. When a retry is due is
// not kept here: the task manager times it, and a restart retries at once.

constexpr size_t kExcepMaxPathChars = 1023;  // wide characters
constexpr size_t kExcepMaxPathBytes = 1023;  // bytes of UTF-8

// The line of `e` without its end of line: 0; ERR_INVAL (nothing written)
// when the path cannot be carried on one line: empty, not beginning with
// "/", longer than the limits above, not Unicode, or holding a line feed, a
// carriage return or a zero character. Also ERR_INVAL for an EV_EMPTY type.
int FormatExcepLine(const Event& e, std::string* line);

// Reads one line without its "\n"; a carriage return before it (a file
// written in text mode elsewhere) is not part of the path, and leading
// white space is skipped. 0 with `e` holding the four fields (the rest
// empty); ERR_INVAL when the line is malformed: anything FormatExcepLine
// would not have written (a type outside EV_CREATE..EV_RENAME, a number out
// of range, a missing field, a path it refuses, such as one that does not
// begin with "/"), the empty line included. `e` is only written on success.
int ParseExcepLine(const std::string& line, Event* e);

// Reads a whole file. A malformed line costs only itself: its number
// (1-based) goes to `bad_lines` and the others are read. A later line for a
// key replaces an earlier one.
void ParseExcepList(const std::string& text, ExcepMap* records, std::vector<int>* bad_lines);

// The file's text for `records` (each through FormatExcepLine; a record it
// refuses is left out, which a map built by ParseExcepList and
// ExcepList::Record never holds).
std::string FormatExcepList(const ExcepMap& records);

// ---- The file.
//
// The file is the only state: every operation reads it, changes it and
// writes it back whole, under one process-wide mutex, so operations from
// several threads (and several instances on one file) follow one another.
// A rewrite goes to "<file>.tmp" in the same folder, is synced, and is
// renamed over the file, which then syncs the folder: a crash leaves the
// old list or the new one, never part of one. A leftover temporary file is
// removed by Load. An operation that changes nothing writes nothing.
//
// A file that exists but cannot be read (not a regular file, too large, an
// I/O error) is never replaced: a rewrite from an empty list would lose its
// records. A file with malformed lines is rewritten without them as soon as
// it is read, so each is reported once.
//
// Failures are logged here, under "excep_list_debug". Ownership: the path.
// Threads: any. Erase runs under the task manager's mutex too, so nothing
// here calls back into the task manager (lock order: the task manager's
// mutex, then m_mutex).
class ExcepList : public ExcepListStore {
 public:
  explicit ExcepList(const std::wstring& path);
  ExcepList(const ExcepList&) = delete;
  ExcepList& operator=(const ExcepList&) = delete;

  // ExcepListStore, over Record, Remove and the records' events.
  void Add(const Event& e) override { Record(e); }
  void Erase(const Event& e) override { Remove(e); }
  // Every record's event in key order (path, then local before server),
  // each marked F_EXCEP: a record is a failure whatever flags it was
  // written with, and an unmarked server event would hold up the puller.
  // Empty when the file is missing, or unreadable (logged).
  std::vector<Event> Load() override EXCLUDES(m_mutex);

  // Records `e` under its origin and path, replacing that key's event. 0;
  // ERR_INVAL when the path cannot be written (logged, file untouched);
  // ERR_IO when the file cannot be read or rewritten (logged, the old file
  // stays).
  int Record(const Event& e) EXCLUDES(m_mutex);
  // Removes the record of e's origin and path. 0, also when there is none;
  // ERR_IO as for Record.
  int Remove(const Event& e) EXCLUDES(m_mutex);

  const std::wstring& path() const { return m_path; }
  std::wstring TempPath() const { return m_path + L".tmp"; }

  // Fault switch: a rewrite stops after `bytes` bytes of the temporary file
  // and fails, as a crash or a full disk would leave it. -1: off.
  void SetWriteLimit(long bytes) { m_write_limit = bytes; }

 private:
  // 0 with `records` filled (empty for a missing file) and `rewrite` set
  // when malformed lines were dropped; ERR_IO.
  int ReadLocked(ExcepMap* records, bool* rewrite) REQUIRES(m_mutex);
  // 0 or ERR_IO; the temporary file never stays.
  int WriteLocked(const ExcepMap& records) REQUIRES(m_mutex);

  const std::wstring m_path;
  long m_write_limit = -1;
  // Guards the file, which is all the state there is.
  static Mutex m_mutex;
};

#endif  // DODORUZAVE_CLIENT_EXCEP_LIST_H_
