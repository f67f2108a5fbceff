/*
 * Decides whether the path being watched still shows the directory that was synchronised, by
 * comparing the device and inode that FSFolderId reports against an identity remembered in memory
 * and, when an id file is given, on disk. Adopt runs once at start and may load the kept identity
 * from that file. Probe then reads the current identity, classifies it through Judge, and on the
 * first OK sighting with nothing known records it and writes it out through Keep. Adopt and Probe
 * share m_known and m_id under m_mutex.
 */
#include "client/watched_folder.h"

#include <cstdio>
#include <utility>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"

namespace {

const char kTag[] = "client_debug";
const wchar_t kWorkingDirName[] = L".VelmoraWorkingDirectory";

// The kept identity: "dev ino". False when there is none to read.
bool ReadId(const std::wstring& file, FS_FOLDER_ID* id) {
  std::string path;
  if (file.empty() || NativeStrToUTF8(file, path) != 0) {
    return false;
  }
  std::string text;
  if (ReadRegularFile(path, kOpenNoFollow, 64, &text) != 0) {
    return false;
  }
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  // Both numbers must parse: "2049 131" gives dev 2049 and ino 131, while a lone number or other
  // text returns false and leaves id untouched.
  if (sscanf(text.c_str(), "%llu %llu", &dev, &ino) != 2) {
    return false;
  }
  id->dev = dev;
  id->ino = ino;
  return true;
}

}  // namespace

WatchedFolder::WatchedFolder(std::wstring path, std::wstring id_file)
    : m_path(std::move(path)), m_id_file(std::move(id_file)) {}

void WatchedFolder::Adopt(bool synchronised_before) {
  FS_FOLDER_ID kept;
  // On a first run, or when nothing was kept, m_known stays false and the first OK Probe takes
  // whatever directory is there.
  if (!synchronised_before || !ReadId(m_id_file, &kept)) {
    return;
  }
  FS_FOLDER_ID now;
  // The kept identity is adopted when the identity cannot be read now, when it matches, or when
  // the differing directory is empty, so that an empty mount point probes as REPLACED.
  if (FSFolderId(m_path, now) == 0 && now != kept && HoldsEntries(m_path)) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] client(%d): the watched folder %s is another directory than the "
                   "last run's but holds entries: it is taken as the folder\n",
                   __LINE__, ToUTF8(m_path).c_str());
    return;  // the first Probe takes it and keeps it
  }
  MutexLock hold(&m_mutex);
  m_known = true;
  m_id = kept;
}

bool WatchedFolder::HoldsEntries(const std::wstring& path) {
  DIR_HANDLE dh;
  FSOpenDir(path, 0, dh);
  DIR_ENTRY e;
  while (FSReadDir(dh, e) == 1) {
    // An entry that is only the working directory does not count, so a folder holding just that is
    // treated as empty.
    if (e.name != L"." && e.name != L".." && e.name != kWorkingDirName) {
      return true;
    }
  }
  return false;
}

void WatchedFolder::Keep(const FS_FOLDER_ID& id) {
  std::string path;
  if (m_id_file.empty() || NativeStrToUTF8(m_id_file, path) != 0) {
    return;
  }
  // The text goes to a synced sibling file with a ".new" suffix and is then renamed over the id
  // file, so a reader does not meet a partly written identity.
  const std::string temp = path + ".new";
  char text[64];
  const int n = snprintf(text, sizeof(text), "%llu %llu\n", static_cast<unsigned long long>(id.dev),
                         static_cast<unsigned long long>(id.ino));
  const bool ok = WriteRegularFileSynced(temp, kOpenNoFollow, std::string(text, n)) == 0;
  // A failure is only logged; the identity is still held in memory for this run.
  if (!ok || FSRename(FromUTF8(temp), m_id_file) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] client(%d): cannot keep the identity of the watched folder in %s\n",
                   __LINE__, path.c_str());
  }
}

WatchedFolder::State WatchedFolder::Judge(int rc, const FS_FOLDER_ID& id,
                                          const FS_FOLDER_ID* known) {
  // The error codes are checked before any comparison, because `id` carries nothing useful when
  // FSFolderId failed.
  if (rc == ERR_NOENT) {
    return FOLDER_MISSING;
  }
  if (rc == ERR_CONFLICT) {
    return FOLDER_REPLACED;  // a file, a device, ... where the folder was
  }
  if (rc < 0) {
    return FOLDER_UNREADABLE;
  }
  // With no identity known yet, any readable directory is OK.
  if (known != nullptr && *known != id) {
    return FOLDER_REPLACED;
  }
  return FOLDER_OK;
}

WatchedFolder::State WatchedFolder::Probe() {
  FS_FOLDER_ID id;
  const int rc = FSFolderId(m_path, id);
  MutexLock hold(&m_mutex);
  const State s = Judge(rc, id, m_known ? &m_id : nullptr);
  // m_id is written only while m_known is false, so a later, different directory stays REPLACED
  // until the first one returns.
  if (s == FOLDER_OK && !m_known) {
    m_known = true;
    m_id = id;
    Keep(id);
  }
  return s;
}

const char* WatchedFolder::StateText(State s) {
  switch (s) {
    case FOLDER_OK:
      return "there";
    case FOLDER_MISSING:
      return "missing";
    case FOLDER_UNREADABLE:
      return "unreadable";
    case FOLDER_REPLACED:
      return "no longer the folder that was synchronised";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}
