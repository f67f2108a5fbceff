#include "client/watched_folder.h"

#include <utility>

#include "lib/base/errors.h"

WatchedFolder::WatchedFolder(std::wstring path) : m_path(std::move(path)) {}

WatchedFolder::State WatchedFolder::Judge(int rc, const FS_FOLDER_ID& id,
                                          const FS_FOLDER_ID* known) {
  if (rc == ERR_NOENT) {
    return FOLDER_MISSING;
  }
  if (rc == ERR_CONFLICT) {
    return FOLDER_REPLACED;  // a file, a device, ... where the folder was
  }
  if (rc < 0) {
    return FOLDER_UNREADABLE;
  }
  if (known != nullptr && *known != id) {
    return FOLDER_REPLACED;
  }
  return FOLDER_OK;
}

WatchedFolder::State WatchedFolder::Probe() {
  FS_FOLDER_ID id;
  const int rc = FSFolderId(m_path, id);
  std::lock_guard<std::mutex> hold(m_mutex);
  const State s = Judge(rc, id, m_known ? &m_id : nullptr);
  if (s == FOLDER_OK && !m_known) {
    m_known = true;
    m_id = id;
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
  return "unknown";
}
