// Times the daemon's start-up rescan of an unchanged folder: from the start
// of the process to the moment its rescan has pushed nothing and its status
// is idle, and the daemon's peak memory (VmHWM) by then. Usage:
//   rescan_bench <daemon> <filter file> <files> <empty folder to work in>
// The folder gets <files> files, 100 to a directory, recorded as
// synchronised in the daemon's event database, each with a signature file
// in the signature folder as an upload or a download leaves it.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/file_event_db.h"
#include "lib/base/utf8.h"

namespace {

const time_t kTime = 1700000000;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// The folder's files, and their rows in one transaction.
bool Build(const std::string& root, long files) {
  const std::string w = root + "/w";
  const std::string db = root + "/db";
  const std::string sign = db + "/sign";
  for (const std::string& d : {w, db, sign, root + "/log", root + "/conf"}) {
    if (mkdir(d.c_str(), 0700) != 0) {
      perror(d.c_str());
      return false;
    }
  }
  if (FileEventDB::initialize(FromUTF8(db + "/event-db.sqlite")) != 0) {
    return false;
  }
  FileEventDB::destroy();
  sqlite3* h = nullptr;
  if (sqlite3_open((db + "/event-db.sqlite").c_str(), &h) != SQLITE_OK) {
    return false;
  }
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO eventinfo (fileType, isExist, syncID, pDirID, fileSize, "
                     "fileModTime, fileCheckSum, baseName, path, updateClient, signPath) VALUES "
                     "(?, 1, ?, 0, ?, ?, '', ?, ?, 'bench', ?)",
                     -1, &st, nullptr);
  auto row = [&](int type, long id, const std::string& name, const std::string& path, int size,
                 const std::string& sig) {
    sqlite3_bind_int(st, 1, type);
    sqlite3_bind_int64(st, 2, id);
    sqlite3_bind_int(st, 3, size);
    sqlite3_bind_int64(st, 4, kTime);
    sqlite3_bind_text(st, 5, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, path.c_str(), -1, SQLITE_TRANSIENT);
    if (sig.empty()) {
      sqlite3_bind_null(st, 7);
    } else {
      sqlite3_bind_text(st, 7, sig.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  struct timeval tv[2] = {{kTime, 0}, {kTime, 0}};
  for (long i = 0; i < files; ++i) {
    const std::string dname = "d" + std::to_string(i / 100);
    const std::string fname = "file-" + std::to_string(i) + ".txt";
    if (i % 100 == 0) {
      mkdir((w + "/" + dname).c_str(), 0700);
      row(1, i + 1, dname, dname, 0, "");
    }
    const std::string rel = dname + "/" + fname;
    const std::string content = "bench " + std::to_string(i) + "\n";
    if (!Write(w + "/" + rel, content) || utimes((w + "/" + rel).c_str(), tv) != 0) {
      perror(rel.c_str());
      return false;
    }
    // A signature's own bytes do not matter to the check; its name does.
    const std::string sig = sign + "/s" + std::to_string(i);
    if (!Write(sig, "rs\x01\x36")) {
      perror(sig.c_str());
      return false;
    }
    row(0, files + i + 1, fname, rel, static_cast<int>(content.size()), sig);
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <daemon> <filter file> <files> <empty folder>\n", argv[0]);
    return 2;
  }
  const std::string daemon = argv[1];
  const std::string filter = argv[2];
  const long files = strtol(argv[3], nullptr, 10);
  const std::string root = argv[4];
  if (files <= 0 || !Build(root, files)) {
    return 1;
  }
  Write(root + "/conf/filter", Read(filter));
  Write(root + "/log/dodoruzave_c.debug", "client_task_mgr_debug = 6\nexpander_debug = 6\n");
  // Port 9 on the loopback: nothing answers, so the puller adds nothing.
  const std::string conf = root + "/client.conf";
  Write(conf, "watch = \"" + root + "/w\"\ndb_loc = \"" + root +
                  "/db\"\nserver = 127.0.0.1\nport = 9\nsession = bench\n");
  chmod(conf.c_str(), 0600);
  // A warm cache: the tree and the database are read once before.
  system(("cat " + root + "/db/event-db.sqlite > /dev/null; find " + root +
          "/w -type f -exec cat {} + > /dev/null")
             .c_str());

  int pipefd[2];
  if (pipe(pipefd) != 0) {
    return 1;
  }
  const std::string log = root + "/log/dodoruzave_c.log";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[0], STDIN_FILENO);
    const int out = open((root + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(daemon.c_str(), daemon.c_str(), conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[0]);
  double seconds = -1;
  std::string summary;
  for (int i = 0; i < 60000; ++i) {
    const std::string text = Read(log);
    const size_t done = text.find(" entries on disk, ");
    if (done != std::string::npos && text.find("TaskManager: now 11", done) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const size_t from = text.rfind('\n', done) + 1;
      summary = text.substr(from, text.find('\n', done) - from);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const long peak = PeakKiB(pid);
  const char terminate = 1;
  if (write(pipefd[1], &terminate, 1) != 1) {
    kill(pid, SIGTERM);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[1]);
  if (seconds < 0) {
    fprintf(stderr, "the rescan did not finish; see %s\n", log.c_str());
    return 1;
  }
  printf("files: %ld\n", files);
  printf("start to idle after the rescan: %.3f s\n", seconds);
  printf("peak memory of the daemon (VmHWM): %.1f MiB\n", peak / 1024.0);
  printf("%s\n", summary.c_str());
  return 0;
}
