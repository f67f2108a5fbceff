#include "client/sign_mgr.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <unordered_map>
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

// Rows read from the event database at a time by the start-up check.
constexpr size_t kReconcilePageRows = 4096;

// Directly in `folder`: "<folder>/<name>".
bool InFolder(const std::wstring& folder, const std::wstring& path) {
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
  // The folder's files and links by name, each marked once a row names it:
  // one listing stands for a look at every row's file, and names are short.
  std::unordered_map<std::string, bool> listed;
  DIR_HANDLE dh;
  FSOpenDir(m_SignFolderPath, 0, dh);
  DIR_ENTRY entry;
  int rc;
  while ((rc = FSReadDir(dh, entry)) == 1) {
    if (entry.name != L"." && entry.name != L".." &&
        (entry.type == FT_FILE || entry.type == FT_SLINK)) {
      listed.emplace(ToUTF8(entry.name), false);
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

  // Rows name their files as the folder was spelt when they were written;
  // one spelt otherwise (through a link, say) is resolved and looked at.
  const std::string folder = ToUTF8(m_SignFolderPath);
  const std::string real_folder = ToUTF8(Canonical(m_SignFolderPath));
  auto listed_name =
      [&](const std::string& sign) -> std::unordered_map<std::string, bool>::iterator {
    const size_t slash = sign.rfind('/');
    if (slash == std::string::npos) {
      return listed.end();
    }
    const std::string dir = sign.substr(0, slash);
    return dir == folder || dir == real_folder ? listed.find(sign.substr(slash + 1)) : listed.end();
  };
  std::vector<std::pair<std::string, std::string>> missing;
  int64_t after = 0;
  std::vector<std::pair<std::string, std::string>> page;
  do {
    page.clear();
    rc = FileEventDB::listSignPathsPage(&after, kReconcilePageRows, page);
    for (size_t i = 0; rc >= 0 && i < page.size(); ++i) {
      const std::string& sign = page[i].second;
      auto it = listed_name(sign);
      if (it == listed.end()) {
        const std::wstring wsign = FromUTF8(sign);
        if (IsFileExist(wsign)) {
          it = listed_name(ToUTF8(Canonical(wsign)));
          if (it != listed.end()) {
            it->second = true;
          }
          continue;
        }
        missing.push_back(std::move(page[i]));
        continue;
      }
      it->second = true;
    }
  } while (rc >= 0 && !page.empty());
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] sign-mgr(%d): start-up check: cannot read the event database: %s; "
                   "no signature removed\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }

  // The file went (a crash after the removal, a hand) while the row stayed:
  // without a name the next transfer is whole instead of a delta against
  // whatever might one day take that name.
  int cleared = 0;
  for (const auto& [path, sign] : missing) {
    ClientFileEventInfo row;
    if (FileEventDB::getEventInfo(FromUTF8(path), row) < 0 || row.signaturePath != FromUTF8(sign)) {
      continue;
    }
    row.signaturePath.clear();
    if (FileEventDB::setEventInfo(row) >= 0) {
      ++cleared;
    }
  }
  int removed = 0;
  for (const auto& [name, named] : listed) {
    if (!named && removeSignatureFile(m_SignFolderPath + L"/" + FromUTF8(name)) == 0) {
      ++removed;
    }
  }
  if (removed > 0 || cleared > 0) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] sign-mgr(%d): start-up check: removed %d signature file(s) that no row "
                   "names; %d row(s) named a missing signature and are sent whole next time\n",
                   __LINE__, removed, cleared);
  }
  return removed;
}
