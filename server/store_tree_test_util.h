// Test-only: whether the trees under a store's root agree with its rows.
#ifndef DODORUZAVE_SERVER_STORE_TREE_TEST_UTIL_H_
#define DODORUZAVE_SERVER_STORE_TREE_TEST_UTIL_H_

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "lib/base/test_util.h"
#include "server/server_store.h"

// "" when files/ under `root` holds exactly the live objects of `rows`
// (directories as directories, files with their row's size and digest,
// nothing else, no link) and content/ one version per live file; else the
// first disagreement found. `digest` gives a file's digest as the rows
// record it.
inline std::string StoreTreeMismatch(const std::string& root, const std::vector<ServerObject>& rows,
                                     const std::function<std::string(const std::string&)>& digest) {
  namespace fs = std::filesystem;
  std::map<std::string, const ServerObject*> live;
  size_t files = 0;
  for (const ServerObject& r : rows) {
    if (r.exists) {
      live[r.path] = &r;
      files += r.type == 0 ? 1 : 0;
    }
  }
  std::error_code ec;
  const fs::path base = root + "/files";
  std::map<std::string, fs::file_status> found;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    found["/" + it->path().lexically_relative(base).string()] = it->symlink_status();
  }
  if (ec) {
    return "cannot walk files/: " + ec.message();
  }
  for (const auto& [path, st] : found) {
    auto it = live.find(path);
    if (it == live.end()) {
      return "files" + path + " has no live row";
    }
    const ServerObject& row = *it->second;
    if (row.type == 1 && !fs::is_directory(st)) {
      return "files" + path + " is not a directory";
    }
    if (row.type == 0) {
      if (!fs::is_regular_file(st)) {
        return "files" + path + " is not a regular file";
      }
      const std::string file = base.string() + path;
      if (fs::file_size(file) != row.size || digest(file) != row.hash) {
        return "files" + path + " is not the content its row describes";
      }
    }
  }
  for (const auto& [path, row] : live) {
    if (found.count(path) == 0) {
      return "live " + path + " is missing from files/";
    }
  }
  size_t versions = 0;
  for (auto it = fs::directory_iterator(root + "/content", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++versions;
  }
  if (versions != files) {
    return "content/ holds " + std::to_string(versions) + " versions for " + std::to_string(files) +
           " live files";
  }
  return "";
}

#endif  // DODORUZAVE_SERVER_STORE_TREE_TEST_UTIL_H_
