// For the removals' tests: a watched folder with its file event database,
// seeded as a synchronisation left them, and workers with real
// connections.
#ifndef DODORUZAVE_CLIENT_WORKER_REMOVE_TEST_UTIL_H_
#define DODORUZAVE_CLIENT_WORKER_REMOVE_TEST_UTIL_H_

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/connection_pool.h"
#include "client/file_event_db.h"
#include "client/task_manager.h"
#include "client/task_services.h"
#include "client/worker.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "rsapi/md4.h"

// Makes Worker4s with `env` on a pool of plain connections, and the
// expander `expander` makes (none by default); no puller.
class RemoveTaskFactory : public TaskFactory {
 public:
  explicit RemoveTaskFactory(const WorkerEnv& env,
                             std::function<Task*(TaskManager*)> expander = nullptr)
      : m_env(env), m_expander(std::move(expander)) {}
  ConnectionPool* NewConnectionPool(int, int size) override {
    return new ConnectionPool(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), size, false);
  }
  Task* NewExpander(TaskManager* owner) override {
    return m_expander ? m_expander(owner) : nullptr;
  }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int) override {
    return new Worker4(owner, ctx, m_env);
  }

 private:
  WorkerEnv m_env;
  std::function<Task*(TaskManager*)> m_expander;
};

// The watched folder `folder` and the rows of the process-wide file event
// database (opened by the test). Relative paths begin with "/".
class SyncedTree {
 public:
  // A time in the past, so that "the same second" is a choice of the test.
  static constexpr time_t kMTime = 1700000000;

  explicit SyncedTree(const std::string& folder) : m_folder(folder) {}

  // With a folder for signatures, Record gives each file's row a signature
  // file there, named after the path (SignName).
  void SetSignDir(const std::string& dir) { m_sign_dir = dir; }
  static std::string SignName(const std::string& rel) {
    std::string name = rel;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".sig";
  }
  // The names in the signature folder, sorted.
  std::vector<std::string> Signatures() const { return DirNames(m_sign_dir); }

  std::string Full(const std::string& rel) const { return m_folder + rel; }

  bool Put(const std::string& rel, const std::string& content, time_t mtime = kMTime) const {
    FILE* f = fopen(Full(rel).c_str(), "wb");
    if (f == nullptr) {
      return false;
    }
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    struct utimbuf t = {mtime, mtime};
    return fclose(f) == 0 && ok && utime(Full(rel).c_str(), &t) == 0;
  }
  bool Dir(const std::string& rel) const { return mkdir(Full(rel).c_str(), 0755) == 0; }

  // The row a synchronisation at `sync_id` leaves for what is at `rel` now.
  int Record(const std::string& rel, uint64_t sync_id) const {
    struct stat st;
    if (lstat(Full(rel).c_str(), &st) != 0) {
      return -1;
    }
    ClientFileEventInfo r;
    r.fileType = S_ISDIR(st.st_mode) ? SFT_DIR : SFT_FILE;
    r.isExist = FS_EXIST;
    r.syncID = sync_id;
    r.path = FromUTF8(rel);
    r.baseName = r.path.substr(r.path.rfind(L'/') + 1);
    r.updateClient = L"other";
    if (!S_ISDIR(st.st_mode)) {
      unsigned char d[kMD4DigestBytes];
      if (RSCalcMD4(FromUTF8(Full(rel)), d) != 0) {
        return -1;
      }
      r.fileSize = static_cast<uint64_t>(st.st_size);
      r.fileModTime = static_cast<uint32_t>(st.st_mtime);
      r.fileCheckSum = RSMD4Hex(d);
      if (!m_sign_dir.empty()) {
        const std::string sign = m_sign_dir + "/" + SignName(rel);
        FILE* f = fopen(sign.c_str(), "wb");
        if (f == nullptr || fclose(f) != 0) {
          return -1;
        }
        r.signaturePath = FromUTF8(sign);
      }
    }
    return FileEventDB::setEventInfo(r);
  }

  // Everything below the folder but the working directory: path -> content,
  // "<dir>" for a directory, "-> target" for a link. The conflict tag of a
  // name ("_<client>_Dec-06-1405-2026") reads "_CONFLICT".
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    Walk("", &out);
    std::map<std::string, std::string> named;
    for (const auto& e : out) {
      named[Named(e.first)] = e.second;
    }
    return named;
  }

  // The path with a conflict tag read as "_CONFLICT".
  static std::string Named(const std::string& path) {
    static const std::regex kTag("_[^/]*_[A-Z][a-z]{2}-[0-9]{2}-[0-9]{4}-[0-9]{4}");
    return std::regex_replace(path, kTag, "_CONFLICT");
  }

  // The paths of the existing rows, sorted.
  static std::vector<std::string> Rows() {
    std::vector<FileEventEntry> entries;
    FileEventDB::listEntries(L"/", entries);
    std::vector<std::string> out;
    for (const FileEventEntry& e : entries) {
      out.push_back("/" + ToUTF8(e.path));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void Walk(const std::string& rel, std::map<std::string, std::string>* out) const {
    for (const std::string& n : DirNames(Full(rel.empty() ? "/" : rel))) {
      if (rel.empty() && n == ".VelmoraWorkingDirectory") {
        continue;
      }
      const std::string child = rel + "/" + n;
      struct stat st;
      if (lstat(Full(child).c_str(), &st) != 0) {
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        (*out)[child] = "<dir>";
        Walk(child, out);
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n_read = readlink(Full(child).c_str(), target, sizeof(target));
        (*out)[child] = "-> " + std::string(target, n_read > 0 ? n_read : 0);
      } else {
        FILE* f = fopen(Full(child).c_str(), "rb");
        std::string content;
        char buf[4096];
        size_t got;
        while (f != nullptr && (got = fread(buf, 1, sizeof(buf), f)) > 0) {
          content.append(buf, got);
        }
        if (f != nullptr) {
          fclose(f);
        }
        (*out)[child] = content;
      }
    }
  }

  std::string m_folder;
  std::string m_sign_dir;
};

#endif  // DODORUZAVE_CLIENT_WORKER_REMOVE_TEST_UTIL_H_
