/*
 * Keeps the signature files of one folder, held in a static path that every operation reads, in
 * step with the file event database's rows. Id operations build "<folder>/<id>.sig" and check or
 * remove that one file. Every removal goes through removeSignatureFile, which refuses anything but
 * a file or symbolic link. DropReplaced removes a signature a commit stopped naming. Reconcile,
 * run at start-up once the database is open, clears rows whose file is gone and then removes
 * folder files no row names.
 */
#include "client/sign_mgr.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <set>
#include <sstream>
#include <vector>

#include "client/file_event_db.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const char kTag[] = "sign_mgr_debug";

// "<folder>/<id>.sig", the id in plain decimal whatever the global locale.
std::wstring FileName(const std::wstring& folder, uint64_t id) {
  std::wostringstream name;
  // The classic locale keeps the number free of digit grouping, so id 1234567 always gives
  // "1234567.sig" and never a grouped spelling.
  name.imbue(std::locale::classic());
  name << folder << L"/" << id << L".sig";
  return name.str();
}

// The path with its links, "." and ".." resolved; as given when it cannot
// be resolved. Rows and the folder's listing are compared in this form, so
// that a folder named differently by an earlier run is still recognised.
std::wstring Canonical(const std::wstring& path) {
  std::wstring real;
  return FSRealPath(path, real) == 0 ? real : path;
}

// Directly in `folder`: "<folder>/<name>".
bool InFolder(const std::wstring& folder, const std::wstring& path) {
  // This is a plain string test with no resolving: for folder "/s", "/s/a" passes, while "/s/",
  // "/sx/a" and "/s/sub/a" fail.
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == L'/' && path.find(L'/', folder.size() + 1) == std::wstring::npos;
}

}  // namespace

std::wstring SignMgr::m_SignFolderPath;

int SignMgr::initialize(const std::wstring& folder) {
  if (folder.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] sign-mgr(%d): Sign folder does not specify.\n",
                   __LINE__);
    m_SignFolderPath.clear();
    return ERR_INVAL;
  }
  m_SignFolderPath = folder;
  // The result is not checked; initialize reports success either way.
  FSMKDir(m_SignFolderPath, true);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] sign-mgr(%d): Sign Manager has been initialized with location %s\n",
                 __LINE__, ToUTF8(m_SignFolderPath).c_str());
  return 0;
}

int SignMgr::getSignFilePath(uint64_t id, std::wstring& path) {
  path.clear();
  if (m_SignFolderPath.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] sign-mgr(%d): Sign folder does not specify.\n",
                   __LINE__);
    return -1;
  }
  const std::wstring file = FileName(m_SignFolderPath, id);
  if (!IsFileExist(file)) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] sign-mgr(%d): The signature file does not exist. file name:[%s]\n",
                   __LINE__, ToUTF8(file).c_str());
    return -1;
  }
  path = file;
  return 0;
}

int SignMgr::rmSignFile(uint64_t id) {
  if (m_SignFolderPath.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] sign-mgr(%d): Sign folder does not specify.\n",
                   __LINE__);
    return -1;
  }
  const int rc = removeSignatureFile(FileName(m_SignFolderPath, id));
  if (rc < 0) {
    // errno is saved before the logging call can change it.
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] sign-mgr(%d): delete sign file error.\n error:[%s]", __LINE__,
                   strerror(err));
  }
  return rc;
}

int SignMgr::removeSignatureFile(const std::wstring& path) {
  _FILE_INFO_tag info;
  if (path.empty() || FSStat(path, info) < 0) {
    return -1;
  }
  if (!info.isExist) {
    return 0;
  }
  if (info.type != FT_FILE && info.type != FT_SLINK) {
    // errno is set so that rmSignFile's log can name why nothing was removed.
    errno = info.type == FT_DIR ? EISDIR : EINVAL;
    return -1;
  }
  int err = 0;
  const int rc = FSRemove(path, false, &err);
  errno = err;  // rmSignFile tells the cause
  return rc;
}

int SignMgr::DropReplaced(const std::wstring& before, const std::wstring& now) {
  if (before.empty() || before == now || m_SignFolderPath.empty() ||
      !InFolder(m_SignFolderPath, before)) {
    return 0;
  }
  const int rc = removeSignatureFile(before);
  if (rc < 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] sign-mgr(%d): cannot remove the replaced signature %s: %s\n",
                   __LINE__, ToUTF8(before).c_str(), strerror(err));
  }
  return rc;
}

int SignMgr::Reconcile() {
  if (m_SignFolderPath.empty()) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] sign-mgr(%d): Sign folder does not specify.\n",
                   __LINE__);
    return ERR_INVAL;
  }
  std::vector<std::pair<std::wstring, std::wstring>> signs;
  int rc = FileEventDB::listSignPaths(signs);
  std::set<std::wstring> named;
  int cleared = 0;
  // The loop stops at the first database error. Rows cleared before it stay cleared, but the
  // function then returns that error before any file is removed.
  for (size_t i = 0; rc >= 0 && i < signs.size(); ++i) {
    if (IsFileExist(signs[i].second)) {
      named.insert(Canonical(signs[i].second));
      continue;
    }
    // The file went (a crash after the removal, a hand) while the row
    // stayed: without a name the next transfer is whole instead of a delta
    // against whatever might one day take that name.
    ClientFileEventInfo row;
    rc = FileEventDB::getEventInfo(signs[i].first, row);
    // The row is read again and cleared only if it still names the same missing file, so a row
    // that changed since the listing keeps its new name.
    if (rc < 0 || row.signaturePath != signs[i].second) {
      continue;
    }
    row.signaturePath.clear();
    rc = FileEventDB::setEventInfo(row);
    if (rc >= 0) {
      ++cleared;
    }
  }
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] sign-mgr(%d): start-up check: cannot read the event database: %s; "
                   "no signature removed\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }

  // Both sides are compared resolved: a row naming "<alias>/x.sig", where alias links to the
  // folder, matches the listing entry x.sig and keeps it.
  const std::wstring real_folder = Canonical(m_SignFolderPath);
  std::vector<std::wstring> orphans;
  DIR_HANDLE dh;
  FSOpenDir(m_SignFolderPath, 0, dh);
  DIR_ENTRY entry;
  // Orphans are only collected here; nothing is removed until the whole listing has succeeded.
  while ((rc = FSReadDir(dh, entry)) == 1) {
    if (entry.name == L"." || entry.name == L".." ||
        (entry.type != FT_FILE && entry.type != FT_SLINK)) {
      continue;
    }
    if (named.count(real_folder + L"/" + entry.name) == 0) {
      orphans.push_back(m_SignFolderPath + L"/" + entry.name);
    }
  }
  FSCloseDir(dh);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] sign-mgr(%d): start-up check: cannot list %s: %s; no signature "
                   "removed\n",
                   __LINE__, ToUTF8(m_SignFolderPath).c_str(), GetErrorString(rc));
    return rc;
  }
  int removed = 0;
  for (const std::wstring& orphan : orphans) {
    // Removal failures are skipped and not counted; such a file is met again at the next start.
    if (removeSignatureFile(orphan) == 0) {
      ++removed;
    }
  }
  if (removed > 0 || cleared > 0) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] sign-mgr(%d): start-up check: removed %d signature file(s) that no row "
                   "names; %d row(s) named a missing signature and are sent whole next time\n",
                   __LINE__, removed, cleared);
  }
  // The count covers removed files only; cleared rows are logged but not returned.
  return removed;
}
