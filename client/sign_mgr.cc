#include "client/sign_mgr.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>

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
