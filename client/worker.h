// The workers: the threads that carry queued events out, one path at a
// time.
#ifndef DODORUZAVE_CLIENT_WORKER_H_
#define DODORUZAVE_CLIENT_WORKER_H_

#include <cstdint>
#include <string>

#include "client/conflict_checker.h"
#include "client/server_link.h"
#include "client/task.h"
#include "client/worker_ops.h"
#include "lib/event.h"

class BlackList2;
class Clock;
class ConnectionPool;
class SFSysInfo;
class TaskContext;
class TaskManager;
class TempFile;

// The status a path's record in the file status store is given when its
// event is done (the store's values).
enum FileSyncStatus {
  FSTAT_UNKNOWN = 0,  // the record is removed
  FSTAT_SYNCED = 1,
  FSTAT_SYNCING = 2,
  FSTAT_UNSUPPORT = 3,
};

// What a worker reads its settings from, tells time with, carries events
// out with and filters paths by; borrowed, and each must outlive the
// worker. nullptr takes the daemon's own: the process-wide configuration
// object, the real clock, the operations as built so far
// (DaemonWorkerOps), the filter rules of the worker's protocol version.
struct WorkerEnv {
  SFSysInfo* info = nullptr;
  Clock* clock = nullptr;
  WorkerOps* ops = nullptr;
  const BlackList2* black_list = nullptr;
};

// One transfer thread. It takes the next path from the task manager (with
// the path's other-side event, which the conflict checker weighs against
// it), carries the event out through the operations, and turns each result
// into an action by the error table: done, retry after 3 s, retry after
// 120 s, or set aside. An event is set aside (recorded in the exception
// list, its pending count released, queued again to be taken up only after
// a growing delay) when an attempt fails in a way the table does not expect
// or marks hopeless, or after kMaxAttempts attempts that failed for reasons
// of the event's own; failures that every event would meet alike (the
// server unreachable or refusing the account) keep the event and wait, so
// an outage does not push the whole queue back. While the worker holds a
// path, newer events for it arrive in its task context and replace the
// current one.
//
// With nothing to do (or paused) the worker sleeps until the task manager
// signals new work, a resume or a stop. A stop is prompt: the abort flag
// ends a blocked transfer, and the waits between attempts look at the
// state every 100 ms.
//
// Owns its thread and its conflict checker; the task manager, its context,
// the pool and what WorkerEnv names are borrowed. Stop, RequestStop, Pause
// and Resume come from the controlling thread; IsConnected from any
// thread; everything else runs on the worker's own thread (public so that
// the operations and tests can reach the steps).
class Worker : public Task {
 public:
  using ConnectionState = ServerLink::ConnectionState;
  using RequestChannelContext = ServerLink::RequestChannelContext;

  // The actions of the error table. ACTION_RETRY_WHOLE: retried like
  // ACTION_RETRY, and the next attempts ask the download for the whole
  // content (WorkerAttempt::whole_content), because received deltas failed
  // to apply to the local copy three times in a row.
  enum Action {
    ACTION_DONE = 0,
    ACTION_RETRY = 1,
    ACTION_RETRY_LONG_WAIT = 2,
    ACTION_ABORT = 3,
    ACTION_ABORT_EXCEPTION = 4,
    ACTION_RETRY_WHOLE = 5,
  };

  static constexpr int kRetrySec = 3;
  static constexpr int kLongRetrySec = 120;
  // Attempts at one event before it is set aside, for failures that count.
  static constexpr int kMaxAttempts = 5;
  // The longest sleep with nothing to do: a safety net only, since new
  // work wakes the worker at once; it also bounds how late a set-aside
  // event that has become due is seen.
  static constexpr int kIdleWaitMs = 1000;

  ~Worker() override;

  // Clears the abort flag of an earlier stop; 0.
  int Init() override;
  // Sets the abort flag (ending a blocked transfer), then stops and joins.
  int Stop() override;
  void RequestStop() override;
  // Forgets the last reported error, so a persisting one is shown again,
  // and wakes the worker.
  int Resume() override;
  void DoTask() override;
  bool IsConnected() const override;
  void SetConnectionState(ConnectionState s);

  // Carries `e` out once through the operation its origin and type select;
  // the operation's result.
  int ProcessEvent(Event& e);
  // Concludes `e` after it was carried out: tells the user, and, unless
  // newer events for the path wait (-1), releases the path and records its
  // file status (0).
  int DoneEvent(const Event& e);
  // The action for an attempt's result: an Action, or -1 for a code the
  // worker does not expect (logged as critical). Reports the codes the
  // table marks through NotifyError, and keeps the ERR_SYS and delta
  // failure runs.
  int HandleError(int code);
  // Whether the event is set aside now, after `attempts` attempts of which
  // the last gave `code` and `action`.
  static bool GivesUp(int code, int action, int attempts);
  // Reports `code` to the user once (ServerLink::NotifyError); 1 when
  // reported.
  int NotifyError(int code);
  // Tells the user that the file at `path` was synchronised (nothing for
  // NOTIFY_NONE and NOTIFY_FILTERED).
  void NotifyEvent(NotifyEventType type, const std::wstring& path);

  // The connection pattern of every server operation: borrow a connection
  // (its channel then watches the abort flag), RequestChannel on it, run the
  // exchange, Update it with the keep-alive the server returned (or Reset it
  // after a failure); it goes back to the pool when the object goes.
  PooledConnection BorrowConnection();
  int RequestChannel(Connection* conn);
  int ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx);
  int EstablishConnection(Connection* conn);
  // True once Stop or RequestStop was called: long work gives up.
  bool Aborted() const;

  // 0 when the filter lets the path through, otherwise the filter's
  // reason. `full_path_bytes` is the UTF-8 length of the full local path.
  int TestDirectory(const std::wstring& path, uint64_t full_path_bytes) const;
  int TestFile(const std::wstring& path, uint64_t size, uint64_t full_path_bytes) const;
  // Names this platform cannot store: none here (0).
  int CheckFileByPlatform(const std::wstring& path) const;
  // The watched folder followed by the relative path.
  std::wstring GetFullPath(const std::wstring& path) const;
  std::wstring GetSession() const;

  // The rsync routines with the worker's log texts; paths are full local
  // paths, outputs go to the temporary file's path. 0, or the rsync
  // layer's negative code (logged).
  int CalculateSignature(const std::wstring& file, const TempFile& signature);
  int CalculateDelta(const std::wstring& signature, const std::wstring& file,
                     const TempFile& delta);
  // `md4` receives 32 lower-case hexadecimal digits (emptied first).
  int CalculateMD4(const std::wstring& file, std::wstring& md4);
  // Both of the above of one content, in one read of the file.
  int CalculateMD4AndSignature(const std::wstring& file, std::wstring& md4,
                               const TempFile& signature);

  const char* module() const { return m_module; }
  // The settings the worker reads (the signature folder, the client name).
  SFSysInfo* info() const { return m_info; }
  ConflictChecker& conflict_checker() { return m_checker; }
  unsigned patch_err_count() const { return m_patch_err_count; }

 protected:
  // `module` ("worker-v4", "worker-v3") names the worker in log texts;
  // `black_list` is the filter of its protocol version, used unless env
  // names another.
  Worker(const char* module, const BlackList2* black_list, TaskManager* owner, TaskContext* ctx,
         const WorkerEnv& env);

 private:
  // The loop's steps.
  int TakeContextEvents(Event* current, Event* other);
  bool GiveUp(const Event& e, int code, int attempts);
  void StartEvent();
  int Wait(int seconds);

  const char* const m_module;
  ConnectionPool* const m_pool;
  SFSysInfo* const m_info;
  Clock* const m_clock;
  WorkerOps* const m_ops;
  const BlackList2* const m_black_list;
  ServerLink m_link;
  ConflictChecker m_checker;
  // Written with an atomic store by Stop; channels read it while they wait.
  int m_abort_flag = 0;

  // The worker's own thread only.
  int m_sys_err_count = 0;
  unsigned m_patch_err_count = 0;
  bool m_whole_content = false;
  NotifyEventType m_notify_event_type = NOTIFY_NONE;
  int m_notify_file_status = -1;
};

// The worker for protocol version 4.
class Worker4 : public Worker {
 public:
  Worker4(TaskManager* owner, TaskContext* ctx, const WorkerEnv& env = WorkerEnv());
  ~Worker4() override;
  // Loads the rule file into the version-4 workers' filter: 0 or -1.
  static int LoadBlackList(const std::wstring& path);
};

// The worker for protocol version 3: the same loop; only the module name in
// its log texts (and, once built, the upload exchange) differs.
class Worker3 : public Worker {
 public:
  Worker3(TaskManager* owner, TaskContext* ctx, const WorkerEnv& env = WorkerEnv());
  ~Worker3() override;
  static int LoadBlackList(const std::wstring& path);
};

#endif  // DODORUZAVE_CLIENT_WORKER_H_
