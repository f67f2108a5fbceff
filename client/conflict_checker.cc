#include "client/conflict_checker.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "client/sys_info.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/platform/fs_noreplace.h"

namespace {

const char kTag[] = "conflict_checker_debug";

time_t WallClock() {
  return time(nullptr);
}

// The configured client name is cut to this many bytes in the tag: a host
// name never needs more, and a longer one would leave no room for the
// object's own name.
constexpr size_t kMaxClientBytes = 64;

// Bytes of one character in UTF-8.
size_t Utf8Bytes(wchar_t c) {
  const uint32_t u = static_cast<uint32_t>(c);
  return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

size_t Utf8Bytes(const std::wstring& s) {
  size_t n = 0;
  for (wchar_t c : s) {
    n += Utf8Bytes(c);
  }
  return n;
}

// The longest start of `s` that takes at most `budget` bytes in UTF-8: it
// ends at a character boundary, never inside one.
std::wstring FitBytes(const std::wstring& s, size_t budget) {
  size_t used = 0;
  size_t chars = 0;
  while (chars < s.size() && used + Utf8Bytes(s[chars]) <= budget) {
    used += Utf8Bytes(s[chars]);
    ++chars;
  }
  return s.substr(0, chars);
}

}  // namespace

ConflictChecker::ConflictChecker(FileEventDB* db)
    : m_pFileEventDB(db), m_fixed(false), m_now(&WallClock) {}

ConflictChecker::ConflictChecker(FileEventDB* db, const std::wstring& client,
                                 const std::wstring& folder, time_t (*now)())
    : m_pFileEventDB(db), m_fixed(true), m_client(client), m_folder(folder), m_now(now) {}

ConflictType ConflictChecker::checkConflict(Event& e1, Event& e2) {
  if (e1.isServerEvent() == e2.isServerEvent()) {
    Logger::LogMsg(Logger::L_WARNING, kTag, "[WARNING] conflict-checker(%d): c: e1: %s e2: %s\n",
                   __LINE__, ToUTF8(e1.toString()).c_str(), ToUTF8(e2.toString()).c_str());
    e1 = e2;
    return Svr_IgnorThisEvent;
  }

  Event client;
  ConflictType result;
  if (e1.isServerEvent()) {
    result = checkEventConflict(e1, e2);
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] conflict-checker(%d): a: e1: %s e2: %s  conflictType:%d\n", __LINE__,
                   ToUTF8(e1.toString()).c_str(), ToUTF8(e2.toString()).c_str(), result);
    client = e2;
  } else {
    result = checkEventConflict(e2, e1);
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] conflict-checker(%d): b: e1: %s e2: %s  conflictType:%d\n\n\n\n\n\n",
                   __LINE__, ToUTF8(e1.toString()).c_str(), ToUTF8(e2.toString()).c_str(), result);
    client = e1;
    e1 = e2;
  }

  // e1 now holds the server event.
  switch (result) {
    case SvrClt_SvrApply_CltRename:
    case SvrClt_Svr2DB_CltRename:
      renameConflictFile(client);
      break;
    case SvrClt_PushFile2Svr:
      e1 = client;
      break;
    default:
      break;
  }
  return result;
}

ConflictType ConflictChecker::checkEventConflict(const Event& svr, const Event& clt) {
  if (svr.m_path != clt.m_path) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] conflict-checker(%d): Events are from two different path. "
                   "svr-path:[%s] client-path:[%s]\n",
                   __LINE__, ToUTF8(svr.m_path).c_str(), ToUTF8(clt.m_path).c_str());
    return UnknownConflictType;
  }

  // A record at least as new as the server event means the server event
  // is already applied here (often the echo of this client's own upload).
  // A failed read counts as no record: the server event is then applied,
  // and the download protects a changed local file itself.
  ClientFileEventInfo info;
  if (FileEventDB::getEventInfo(svr.m_path, info) == 0 && info.syncID >= svr.m_syncID) {
    return SvrClt_PushFile2Svr;
  }

  if (clt.m_type == Event::EV_REMOVE) {
    return svr.m_type == Event::EV_REMOVE ? SvrClt_Svr2DB : SvrClt_SvrApply;
  }
  if (svr.m_type == Event::EV_REMOVE && svr.isDir() && clt.isDir() &&
      clt.m_type == Event::EV_MODIFY) {
    // A directory's own change is a name added or taken away in it, often
    // by this daemon's removals below it: nothing to push. The removal
    // keeps whatever in it the server has not seen.
    return SvrClt_SvrApply;
  }
  if (svr.m_type == Event::EV_REMOVE) {
    // The local object survives the server's removal: forget what was
    // synchronised so that it is pushed as a new object.
    if (FileEventDB::rmEventInfoV3(svr.m_path) != 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] conflict-checker(%d): Failed to apply server event\n", __LINE__);
    }
    return SvrClt_PushFile2Svr;
  }
  if (svr.isDir() && clt.isDir()) {
    return SvrClt_Svr2DB;
  }
  return SvrClt_SvrApply;
}

std::wstring ConflictChecker::ConflictTag(const std::wstring& client, time_t when) {
  // Fixed English abbreviations: the name must not depend on the locale the
  // daemon happens to run under.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) {
    memset(&local, 0, sizeof(local));
  }
  char text[64];
  snprintf(text, sizeof(text), "%s-%02d-%02d%02d-%04d", kMonths[local.tm_mon % 12], local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_year + 1900);
  // The copy must stay in its own directory whatever the configured name
  // holds.
  std::wstring name = FitBytes(client, kMaxClientBytes);
  for (wchar_t& c : name) {
    if (c == L'/') {
      c = L'_';
    }
  }
  return L"_" + name + L"_" + FromUTF8(text);
}

std::wstring ConflictChecker::ConflictName(const std::wstring& full_path, const std::wstring& tag,
                                           int attempt) {
  std::wstring addition = tag;
  if (attempt > 0) {
    addition += L"_" + std::to_wstring(attempt);
  }
  const size_t slash = full_path.rfind(L'/');
  const size_t name_at = slash == std::wstring::npos ? 0 : slash + 1;
  size_t dot = full_path.rfind(L'.');
  if (dot == std::wstring::npos || dot < name_at) {
    dot = full_path.size();
  }
  std::wstring stem = full_path.substr(name_at, dot - name_at);
  std::wstring ext = full_path.substr(dot);

  // A name longer than the file system takes could never be created, and
  // the object could never be set aside: the stem gives way first, at a
  // character boundary. An extension is kept whole unless it would take
  // more than half of the room besides a stem that must shrink anyway.
  const size_t add_bytes = Utf8Bytes(addition);
  const size_t room = add_bytes < kMaxNameBytes ? kMaxNameBytes - add_bytes : 0;
  const size_t stem_bytes = Utf8Bytes(stem);
  const size_t ext_bytes = Utf8Bytes(ext);
  if (stem_bytes + ext_bytes > room) {
    const size_t ext_room = std::max(room > stem_bytes ? room - stem_bytes : 0, room / 2);
    ext = FitBytes(ext, std::min(ext_bytes, ext_room));
    stem = FitBytes(stem, room - Utf8Bytes(ext));
  }
  return full_path.substr(0, name_at) + stem + addition + ext;
}

int ConflictChecker::renameConflictFile(const std::wstring& full_path, std::wstring* new_path) {
  const std::wstring client = m_fixed ? m_client : SFSysInfo::SFSystemInfoGet(L"")->ClientGet();
  const std::wstring tag = ConflictTag(client, m_now());
  std::wstring to;
  int err = 0;
  int rc = ERR_CONFLICT;
  // A taken name, also one taken between two attempts, is never replaced:
  // the next number is tried instead.
  for (int attempt = 0; attempt <= kMaxAttempts && rc == ERR_CONFLICT; ++attempt) {
    to = ConflictName(full_path, tag, attempt);
    rc = FSRenameNoReplace(full_path, to, &err);
  }
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] conflict-checker(%d): rename failed. From:[%s] To:[%s] error:[%s]\n",
                   __LINE__, ToUTF8(full_path).c_str(), ToUTF8(to).c_str(), strerror(err));
    return ERR_SYS;
  }
  if (new_path != nullptr) {
    *new_path = to;
  }
  return 0;
}

int ConflictChecker::renameConflictFile(const Event& e, std::wstring* new_path) {
  const std::wstring folder = m_fixed ? m_folder : SFSysInfo::SFSystemInfoGet(L"")->FolderLocGet();
  return renameConflictFile(folder + e.m_path, new_path);
}
