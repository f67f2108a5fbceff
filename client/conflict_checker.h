// Decides what a worker does when a server change and a local change of one
// path meet, and moves local objects that would otherwise be lost aside to
// conflict names.
#ifndef DODORUZAVE_CLIENT_CONFLICT_CHECKER_H_
#define DODORUZAVE_CLIENT_CONFLICT_CHECKER_H_

#include <cstddef>
#include <ctime>
#include <string>

class Event;
class FileEventDB;

enum ConflictType {
  UnknownConflictType = -1,        // the events concern two different paths
  Svr_IgnorThisEvent = 0,          // same origin: the newer event replaced the current one
  Svr_ApplySvrFile = 1,            // apply the server event
  SvrClt_SvrApply_CltRename = 10,  // move the local object aside, apply the server event
  SvrClt_Svr2DB_CltRename = 11,    // move the local object aside, record the server event
  SvrClt_SvrApply = 12,            // apply the server event
  SvrClt_Svr2DB = 13,              // both sides agree: only record the server event
  SvrClt_PushFile2Svr = 20,        // push the local object; the server event is given up
};

// Each worker owns one. Holds no state between calls; its settings are
// fixed at construction. The file event database is reached through its
// class-wide operations (the pointer is kept for callers that pass one and
// not otherwise used). One thread per instance.
class ConflictChecker {
 public:
  // Client name and watched folder come from the process-wide configuration
  // (which start-up creates before any worker) at each rename; the time is
  // the wall clock.
  explicit ConflictChecker(FileEventDB* db);
  // Fixed client name, watched folder and clock, for tests and for callers
  // that hold their own settings.
  ConflictChecker(FileEventDB* db, const std::wstring& client, const std::wstring& folder,
                  time_t (*now)());
  ConflictChecker(const ConflictChecker&) = delete;
  ConflictChecker& operator=(const ConflictChecker&) = delete;

  // `e1` and `e2` are events of one path. Rewrites `e1` into the one event
  // to carry out and returns the decision; for SvrClt_PushFile2Svr the
  // caller gives up the server event.
  ConflictType checkConflict(Event& e1, Event& e2);
  // The decision proper. May drop the path's record (server removal against
  // a local change, which is then pushed as new).
  ConflictType checkEventConflict(const Event& svr, const Event& clt);

  // Moves the object at the full local path, within its own directory, to
  // the first free conflict name; never replaces anything. 0, or ERR_SYS
  // (logged). `new_path`, when given, receives the name taken.
  int renameConflictFile(const std::wstring& full_path, std::wstring* new_path = nullptr);
  // The same for the event's path below the watched folder.
  int renameConflictFile(const Event& e, std::wstring* new_path = nullptr);

  // The conflict name of `full_path` for `tag` ("_client_Dec-06-1405-2026"),
  // and with attempt > 0 the addition "_<attempt>": before the extension
  // when the name has one (its last "." not before the last "/"), at the end
  // otherwise. The last component takes at most kMaxNameBytes in UTF-8:
  // where it would take more, the stem is shortened at a character
  // boundary; the extension is kept whole unless it takes more than half of
  // the room beside tag and counter and more than the whole stem leaves,
  // and is then shortened as well. Tag and counter are always whole, so
  // every attempt gives another name.
  static std::wstring ConflictName(const std::wstring& full_path, const std::wstring& tag,
                                   int attempt);
  // "_<client>_<Mon>-<dd>-<HHMM>-<yyyy>" in local time, English month
  // abbreviations whatever the locale; a "/" in the client name becomes "_",
  // and the name is cut to its first 64 bytes (UTF-8), so that the tag
  // leaves room for the object's own name.
  static std::wstring ConflictTag(const std::wstring& client, time_t when);

  // Bytes one name may take on the file systems the watched folder lives on
  // (NAME_MAX).
  static constexpr size_t kMaxNameBytes = 255;

  // Attempts after the first before a rename gives up; far beyond any real
  // count of conflicts of one name within one minute.
  static constexpr int kMaxAttempts = 10000;

 private:
  [[maybe_unused]] FileEventDB* m_pFileEventDB;
  bool m_fixed;  // the three below are used instead of the configuration
  std::wstring m_client;
  std::wstring m_folder;
  time_t (*m_now)();
};

#endif  // DODORUZAVE_CLIENT_CONFLICT_CHECKER_H_
