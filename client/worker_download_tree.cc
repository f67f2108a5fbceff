/*
 * Decides whether a directory tree may be removed. SafeToRemoveTree hands TraverseDir a Walk
 * holding the module, both paths, the digest routine and a safe flag. Visit checks every path
 * except the tree's own against its database row through Matches. Each mismatch goes through
 * Unsafe, which logs it and clears the flag; once the flag is cleared, Visit answers 1 without
 * checking any further path.
 */
#include "client/worker_download_tree.h"

#include "client/file_event_db.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/object_kind.h"
#include "lib/platform/fs.h"

namespace {

constexpr const char* kTag = "worker_debug";

struct Walk {
  const char* module;
  const std::wstring* tree;
  const std::wstring* rel;
  const FileDigest* digest;
  bool safe = true;
};

bool Unsafe(Walk* w, const std::wstring& rel, const char* why) {
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] %s(%d): '%s' holds unsynchronised '%s' (%s)\n",
                 w->module, __LINE__, ToUTF8(*w->rel).c_str(), ToUTF8(rel).c_str(), why);
  w->safe = false;
  return false;
}

// One object of the tree against its row; false (logged) when it is not
// what the row says.
bool Matches(Walk* w, const std::wstring& full) {
  // Maps the full path to its path in the watched folder: tree "/t/x", rel "/a" and full "/t/x/b"
  // give "/a/b".
  const std::wstring rel = *w->rel + full.substr(w->tree->size());
  FILE_INFO st;
  if (FSStat(full, st) != 0 || !st.isExist) {
    return Unsafe(w, rel, "cannot be examined");
  }
  ClientFileEventInfo row;
  if (FileEventDB::getEventInfo(rel, row) != 0 || row.isExist != FS_EXIST) {
    return Unsafe(w, rel, "no record");
  }
  if (st.type == FT_DIR) {
    // Unsafe always returns false, so the result is false exactly when a mismatch was logged.
    return row.IsDir() || Unsafe(w, rel, "recorded as a file");
  }
  if (st.type != FT_FILE || !row.IsFile()) {
    return Unsafe(w, rel, "not the recorded file");
  }
  if (st.size != row.fileSize) {
    return Unsafe(w, rel, "size differs");
  }
  std::wstring md4;
  if ((*w->digest)(full, &md4) < 0) {
    return Unsafe(w, rel, "cannot be read");
  }
  return md4 == row.fileCheckSum || Unsafe(w, rel, "content differs");
}

int Visit(const std::wstring& path, void* priv) {
  Walk* w = static_cast<Walk*>(priv);
  if (!w->safe) {
    return 1;
  }
  if (path == *w->tree) {
    return 0;  // the tree's own row is the caller's business
  }
  return Matches(w, path) ? 0 : 1;
}

}  // namespace

bool SafeToRemoveTree(const char* module, const std::wstring& tree, const std::wstring& rel,
                      const FileDigest& digest) {
  Walk w{module, &tree, &rel, &digest};
  // A result of -1 means the walk itself failed rather than finding a mismatch, so it is logged
  // here.
  if (TraverseDir(tree, Visit, &w) == -1) {
    return Unsafe(&w, rel, "cannot be read");
  }
  return w.safe;
}
