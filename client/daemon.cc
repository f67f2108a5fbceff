#include "client/daemon.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>

#include <openssl/ssl.h>
#include <sqlite3.h>

#include "client/connection_pool.h"
#include "client/daemon_task_factory.h"
#include "client/detector.h"
#include "client/excep_list.h"
#include "client/expander.h"
#include "client/file_event_db.h"
#include "client/file_status_writer.h"
#include "client/sign_mgr.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/ui_channel.h"
#include "client/watched_folder.h"
#include "client/worker_black_list.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/file_status_db.h"
#include "lib/platform/fault_env.h"
#include "lib/platform/fs.h"
#include "lib/proto_common.h"
#include "lib/sqlite_util.h"
#include "lib/temp_file.h"
#include "lib/watch_info_db.h"

volatile sig_atomic_t g_running = 1;

namespace {

constexpr char kTag[] = "client_debug";
// A signal can land after the loop looked at the running flag and before it
// blocks in read, or on another thread, and then interrupts nothing: the
// wait for a command byte is cut into slices so the flag is seen anyway.
constexpr int kCommandPollMs = 200;
// At shutdown a reader's lock on a published database may delay the exit
// this long per write, not the five minutes a running daemon waits.
constexpr int kShutdownBusyMs = 10000;

// Reads one command byte the way formatted extraction of a char does:
// leading white space is skipped. Returns the byte, 0 at end of input or on
// an error, or -1 when a signal interrupted the wait or no byte came within
// one slice.
int ReadCommandByte(int fd) {
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, kCommandPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      return -1;
    }
    unsigned char c;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        continue;
      }
      return c;
    }
    if (n < 0 && errno == EINTR) {
      return -1;
    }
    return 0;
  }
}

// Whether the event database at `path` holds any row: the folder was
// synchronised before. Read-only; a database that is not there holds none.
bool EventDBHoldsRecords(const std::wstring& path) {
  std::string native;
  if (NativeStrToUTF8(path, native) != 0 || !IsFileExist(path)) {
    return false;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SQLiteHandle db(raw);
  if (rc != SQLITE_OK) {
    return false;
  }
  SQLiteStatement st(db.get(), "SELECT 1 FROM eventinfo LIMIT 1;");
  return st.Step() == SQLITE_ROW;
}

// Marks a run that ended in order, so that the next start trusts the event
// database: a directory, made and removed with the file layer.
std::wstring CleanStopMark(const SFSysInfo& info) {
  return info.DBLocGet() + L"/clean-stop";
}

}  // namespace

void signal_handler(int /*signo*/) {
  g_running = 0;
}

void InstallSignalHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocked reads must return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

void SleepWhileRunning(int ms) {
  constexpr int kStepMs = 50;
  for (int left = ms; left > 0 && g_running; left -= kStepMs) {
    const int step = left < kStepMs ? left : kStepMs;
    struct timespec ts = {0, static_cast<long>(step) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

void RunCommandLoop(int fd, bool native, const CommandHandlers& h) {
  while (g_running) {
    if (h.tick) {
      h.tick();
    }
    if (native) {
      h.sleep_ms(1000);
      continue;
    }
    const int cmd = ReadCommandByte(fd);
    if (cmd < 0) {
      continue;  // no byte yet: look at the flag again
    }
    switch (cmd) {
      case 1: {
        const int rc = h.terminate();
        if (rc < 0) {
          Logger::LogMsg(Logger::L_ERR, kTag,
                         "[ERROR] client(%d): Send terminate connection to msg mgr failed: %d\n",
                         __LINE__, rc);
        }
        return;
      }
      case 2:
        h.resume();
        continue;
      case 3:
        h.pause();
        continue;
      case 4:
        h.reload();
        continue;
      case 5: {
        const int n = h.confirm_removals ? h.confirm_removals() : 0;
        Logger::LogMsg(Logger::L_INFO, kTag,
                       "[INFO] client(%d): the user confirms the held removals: %d queued\n",
                       __LINE__, n);
        continue;
      }
      default:
        Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] client(%d): unknown command: [%d] \n",
                       __LINE__, cmd);
        h.sleep_ms(1000);
        break;
    }
  }
}

int initialize(SFSysInfo& info) {
  ProtoInit(static_cast<uint8_t>(info.ProtoVersionGet()));
  // OpenSSL 3 locks for itself; only the error strings need loading.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  const std::wstring watch = info.FolderLocGet();
  const std::wstring& db = info.DBLocGet();
  if (info.DBInsideWatch()) {
    Logger::LogMsg(Logger::L_CRIT, kTag,
                   "[CRIT] client(%d): database folder %s or its log folder lies inside the "
                   "watched folder %s; refusing to synchronise the daemon's own stores\n",
                   __LINE__, ToUTF8(db).c_str(), ToUTF8(watch).c_str());
    return -1;
  }

  // A first run makes the folder. A folder that is gone while the event
  // database remembers what it held is not made anew: empty, it would read
  // as everything deleted. The daemon then starts without it and
  // synchronises once it is back (the expander waits for it).
  const bool awaited = !IsFileExist(watch) && EventDBHoldsRecords(info.CFEDBLocGet());
  if (!awaited) {
    FSMKDir(watch, true);
  }
  std::string watch_utf8;
  if (NativeStrToUTF8(watch, watch_utf8) != 0 || (!awaited && chdir(watch_utf8.c_str()) != 0)) {
    // Nothing could be watched, and relative file operations would act on
    // the start directory: refuse rather than run on as if synchronising.
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] client(%d): cannot enter watched folder %s: %d\n",
                   __LINE__, ToUTF8(watch).c_str(), errno);
    return -1;
  }
  FSMKDir(db, true);

  // A first start has no log folder yet; without it the log would be lost.
  FSMKDir(db + L"/../log", true);
  // The text check above cannot see symbolic links; the folders exist now.
  std::wstring real_watch;
  std::wstring real_db;
  std::wstring real_log;
  if (FSRealPath(watch, real_watch) == 0 && FSRealPath(db, real_db) == 0 &&
      FSRealPath(db + L"/../log", real_log) == 0 &&
      (PathInside(real_db, real_watch) || PathInside(real_log, real_watch))) {
    Logger::LogMsg(Logger::L_CRIT, kTag,
                   "[CRIT] client(%d): database folder %s or its log folder lies inside the "
                   "watched folder %s; refusing to synchronise the daemon's own stores\n",
                   __LINE__, ToUTF8(real_db).c_str(), ToUTF8(real_watch).c_str());
    fprintf(stderr,
            "dodoruzave-daemon: database folder %s or its log folder lies inside the watched "
            "folder %s\n",
            ToUTF8(real_db).c_str(), ToUTF8(real_watch).c_str());
    return -1;
  }
  if (Logger::Initialize(Logger::FILE_LOGGER, db + L"/../log/dodoruzave_c.log",
                         db + L"/../log/dodoruzave_c.debug", 20) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] client(%d): cannot open the log in %s/../log\n",
                   __LINE__, ToUTF8(db).c_str());
  }
  info.LogClientInfo();

  FSInit(watch);

  std::string filter_error;
  if (LoadWorkerBlackLists(FilterFilePath(db), &filter_error) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] client(%d): Failed to load filter\n", __LINE__);
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] client(%d): %s\n", __LINE__, filter_error.c_str());
    // The log may be a file nobody watches yet: say it where it is seen.
    fprintf(stderr, "dodoruzave-daemon: %s\n", filter_error.c_str());
    return -1;
  }

  InstallSignalHandlers();

  // Temporary files and removals staged by an earlier run that ended without
  // cleaning up would pile up in the user's folder: nothing in the working
  // directory outlives a run. FSRemove takes links as links, so nothing they
  // point at is touched.
  const std::wstring working = watch + L"/" + Detector::kWorkingDirName;
  if (FSRemove(working, false) != 0 || FSMKDir(working, false) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] client(%d): cannot empty the working directory %s\n", __LINE__,
                   ToUTF8(working).c_str());
  }
  TempFile::initialize(working);
  // The notification channel is the process entry's: it opens once the
  // log is.
  SignMgr::initialize(info.SignLocGet());
  // Records left syncing by a run that ended abruptly say synced again.
  FileStatusDB::initialize(info.CFSTATDBLocGet());
  FileStatusDB::updateAllSyncingEntry();
  WatchInfoDB::initialize(info.CWINFODBLocGet());
  WatchInfoDB::setWatchPath(watch);
  WatchInfoDB::updateDaemonStatus(1);
  FileEventDB::initialize(info.CFEDBLocGet());
  // Before any transfer: signatures and rows agree again after a crash.
  SignMgr::Reconcile();

  return 0;
}

void destroy() {
  // No record may say syncing, nor the daemon running, once it is gone.
  if (FileStatusDB::updateAllSyncingEntry(kShutdownBusyMs) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] client(%d): FileStatus: failed to remove syncing entries\n", __LINE__);
  }
  WatchInfoDB::updateDaemonStatus(0, kShutdownBusyMs);
  FileEventDB::destroy();
  Logger::Destroy();
}

int DaemonMain(const std::string& conf_path_utf8) {
  setlocale(LC_ALL, "");
  std::wstring conf_path;
  if (UTF8ToNativeStr(conf_path_utf8, conf_path) != 0) {
    fprintf(stderr, "configuration path is not valid UTF-8\n");
    return -1;
  }

  // Tests fail chosen file system calls of the daemon through DZ_FAULT;
  // release builds do not read it.
  if (FSArmFaultsFromEnv() < 0) {
    return -1;
  }
  SFSysInfo* info = SFSysInfo::SFSystemInfoGet(conf_path);
  if (initialize(*info) < 0) {
    return -1;
  }

  // The channel and the status writer outlive the task manager, which
  // reports to them from every thread.
  UiChannel::Options ui_options;
  ui_options.port = info->UIPortGet();
  UiChannel ui(ui_options);
  ui.Initialize(ToUTF8(info->SessionGet()));
  FileStatusWriter status_writer;
  status_writer.Start();
  // Whether this is still the folder that was synchronised; the expander
  // looks, this thread watches it afresh each time it comes back.
  WatchedFolder folder(info->FolderLocGet(), info->DBLocGet() + L"/folder-id");
  folder.Adopt(EventDBHoldsRecords(info->CFEDBLocGet()));
  // Taken now, so that a folder swapped from here on is told apart.
  const bool folder_there = folder.Probe() == WatchedFolder::FOLDER_OK;
  ExpanderEnv expander;
  expander.folder = info->FolderLocGet();
  expander.guard = &folder;
  expander.max_delete_percent = info->MaxDeletePercentGet();
  // After a run that ended in order, what is missing from the folder was
  // deleted by the user and is removed on the server; otherwise (a first
  // run, a crash, a power loss) the database may be ahead of the disk, and
  // what is missing is downloaded again instead.
  const bool clean_stop = IsFileExist(CleanStopMark(*info));
  FSRemove(CleanStopMark(*info), false);

  // The factory outlives the task manager, which makes its tasks and pool
  // through it.
  DaemonTaskFactory factory(SyncerEnv(), expander);
  // Outlives the task manager too: failures are recorded until its workers
  // are stopped.
  ExcepList excep_list(info->EXCEPLISTLocGet());
  TaskManagerServices services;
  services.tasks = &factory;
  services.excep_list = &excep_list;
  services.watched_folder = info->FolderLocGet();
  services.file_status = &status_writer;
  services.notifier = &ui;
  auto tm =
      std::make_unique<TaskManager>(info->WorkerCountGet(), info->ProtoVersionGet(), services);
  ui.SetErrorSource([&tm] { return tm->GetLastError(); });
  auto detector = std::make_unique<Detector>(tm.get());
  // The whole tree is watched before the task manager's start-up rescan, so
  // nothing changed in between goes unseen.
  detector->SetWatch(info->FolderLocGet());
  if (!folder_there) {
    // No worker may take an event (a recorded failure, say) and make the
    // folder anew before the expander has looked.
    tm->HoldSync(true);
  }
  tm->Start(!clean_stop);
  detector->Run();

  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] client(%d): main thread starts receiving events\n",
                 __LINE__);

  CommandHandlers handlers;
  handlers.resume = [&tm] { tm->Resume(); };
  // A pause is not announced: the user interface asked for it. One that
  // connects while it lasts is told, and a resume is announced.
  handlers.pause = [&tm, &ui] {
    tm->Pause();
    ui.NoteStatus(TaskManager::PAUSE);
  };
  handlers.reload = [&tm, info, conf_path] {
    info->ReloadIP(conf_path);
    // Live connections would keep every task on the old server for as long
    // as it answers.
    if (ConnectionPool* pool = tm->GetConnectionPool()) {
      pool->ExpireAll();
    }
    tm->Resume();
  };
  bool told_ui = false;
  handlers.terminate = [&ui, &told_ui] {
    told_ui = true;
    return ui.Terminate_connection();
  };
  handlers.sleep_ms = SleepWhileRunning;
  handlers.confirm_removals = [&tm] { return tm->ReleaseHeldRemovals(); };
  int seen_returns = folder.Returns();
  handlers.tick = [&] {
    if (folder.Returns() == seen_returns) {
      return;
    }
    seen_returns = folder.Returns();
    // The folder is back, or there for the first time: a watch set up
    // before saw none of it (an unmounted volume takes its watches along).
    // Watched first, then rescanned, so nothing in between goes unseen.
    detector->Stop();
    detector = std::make_unique<Detector>(tm.get());
    if (detector->SetWatch(info->FolderLocGet()) == 0) {
      std::string watch_utf8;
      if (NativeStrToUTF8(info->FolderLocGet(), watch_utf8) != 0 ||
          chdir(watch_utf8.c_str()) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kTag,
                       "[WARNING] client(%d): cannot enter watched folder %s: %d\n", __LINE__,
                       ToUTF8(info->FolderLocGet()).c_str(), errno);
      }
    }
    detector->Run();
    tm->IssueRescan(true);
  };
  RunCommandLoop(STDIN_FILENO, info->IsNativeClient(), handlers);
  // However the loop ended (a signal, too), the user interface hears it.
  if (!told_ui) {
    const int rc = ui.Terminate_connection();
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] client(%d): Send terminate connection to msg mgr failed: %d\n",
                     __LINE__, rc);
    }
  }

  tm->Stop();
  detector->Stop();
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] client(%d): main thread down\n", __LINE__);
  // The detector points at the task manager: it goes first.
  detector.reset();
  ui.SetErrorSource(nullptr);
  tm.reset();
  status_writer.Stop();
  ui.Destroy();
  // Every worker is joined and every row committed.
  FSMKDir(CleanStopMark(*info), false);
  destroy();
  return 0;
}
