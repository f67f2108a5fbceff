// The task manager: owner of the tasks and the event queues, and the place
// where each path is handed to one worker at a time.
#ifndef DODORUZAVE_CLIENT_TASK_MANAGER_H_
#define DODORUZAVE_CLIENT_TASK_MANAGER_H_

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/event_list.h"
#include "client/task_context.h"
#include "client/task_services.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/event.h"

class Clock;
class ConnectionPool;
class Task;

// Producers (detector, expander, puller) push local and server events;
// workers pull them one path at a time and report them done. While a worker
// holds a path (the registry), newer events for that path bypass the queues
// and go to the worker's TaskContext, so a path is never worked on by two
// workers and no event for it is lost.
//
// Pending server events: m_pending_server_events is the number of server
// events accepted (queued, or held by a worker: in its hands or in its
// context) and not yet finished, superseded, given up or set aside. Every
// way in and out changes it exactly once: a replaced event is superseded by
// its replacement, so a path held by a worker contributes at most 1 however
// many server events arrive for it, until the worker finishes the newest
// one (DoneEvent) or gives it up (DecPendingServerEvent, PushExcepEvent), or
// releases the path. Events that carry F_EXCEP are outside the count: the
// puller, which stores a new sync id only when the count is 0, must not wait
// on an event that keeps failing; such events are kept by the exception list
// instead. So at every moment
//   m_pending_server_events == (server events queued without F_EXCEP)
//                            + (registered paths whose entry is counted).
// A set-aside event waiting out its retry delay (parked: neither queued nor
// registered) always carries F_EXCEP, so it is outside the count as well.
//
// Set-aside events: a worker that gives an event up hands it back with
// PushExcepEvent and a retry delay; the event is parked, out of the queues,
// until the delay has passed (30 s, doubling with each set-aside of the
// path up to 30 min; a success of the path starts the schedule again). Any
// newer event for a parked path, from either side, ends the wait at once:
// the parked event is queued, and the newer one replaces it or joins it.
//
// Idle workers sleep in WaitForWork; everything that may give them work
// (an event queued, a path released with waiting events, Resume, Stop)
// wakes them, so a change is taken up at once, not at the next poll.
//
// Ownership: the tasks, the contexts, the queues; the services and the
// clock are not owned and must outlive the task manager. Threads: Start,
// Stop, Pause and Resume from the main thread; everything else from any
// thread. Lock order (checked where the analysis sees both): m_mutex, then
// an EventList's or a TaskContext's own lock, the exception list's, or
// m_wake_mutex (a leaf); m_ipc_lock is taken alone.
class TaskManager {
 public:
  enum Status { SYNCING = 10, IDLE = 11, PAUSE = 12 };

  // Creates the expander, the puller and `worker_count` workers through
  // services.tasks (those it does not make are absent) and starts nothing.
  // `proto_version` is the configured value: 3 selects protocol 3, 40 or 4
  // (and anything else) protocol 4. `clock` times the retry delays of
  // set-aside events; nullptr: the real clock.
  TaskManager(int worker_count, int proto_version, const TaskManagerServices& services,
              Clock* clock = nullptr);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Queues the recorded failures, then starts the workers and the puller,
  // issues the start-up rescan (comparing with the server when
  // `rescan_with_server`) and starts the expander, which so finds it at
  // once.
  void Start(bool rescan_with_server = true) EXCLUDES(m_mutex);
  // Stops and joins the expander, the puller and every worker, then empties
  // the queues, the registry and the contexts; the status becomes IDLE
  // without a notification. Every task is asked to stop before any is
  // joined, so their ways out overlap instead of adding up. A local change
  // of a file still queued or waiting in a context (or a worker's own, see
  // Worker) that the next start's rescan would not see, since the file has
  // its recorded size and time (an edit of the same size within the
  // recorded second), is recorded in the exception list first, so that the
  // next start takes it up again.
  void Stop() EXCLUDES(m_mutex);
  void Pause() EXCLUDES(m_mutex);
  void Resume() EXCLUDES(m_mutex);

  int PushLocalEvent(const Event& e) EXCLUDES(m_mutex);
  int PushServerEvent(const Event& e) EXCLUDES(m_mutex);

  // Hands worker `t` the next path: the number of events handed out (0, 1,
  // or 2 for a local and a server event of one path). The path is then
  // registered to t until DoneEvent returns 0.
  int PullEvent(Event* local, Event* server, Task* t) EXCLUDES(m_mutex);
  // 0: the path of `e` is finished and released (an event from the other
  // side waiting in the worker's context goes back into its queue); -1:
  // newer events wait in the worker's context, keep working.
  int DoneEvent(const Event& e) EXCLUDES(m_mutex);
  // The worker holding the path of `server_event` gives that event up
  // without carrying it out (the local change won, or the event is set
  // aside). The path's count ends unless a newer server event waits in the
  // worker's context, which then takes the count over; repeated calls
  // change nothing.
  void DecPendingServerEvent(const Event& server_event) EXCLUDES(m_mutex);
  int GetPendingServerEvent() EXCLUDES(m_mutex);
  // The worker holding the path of `e` drops e in favour of the other
  // side's event (the conflict check chose that one). When e carries
  // F_EXCEP its record is erased, since no success of e will clear it and a
  // restart would replay it over the outcome; newer events of e's side
  // routed to the worker then no longer inherit the flag. Nothing for an
  // event without F_EXCEP. The pending count is DecPendingServerEvent's.
  void DiscardEvent(const Event& e) EXCLUDES(m_mutex);

  // A failed event goes back to its queue, marked F_EXCEP by the worker,
  // and its path is released (events waiting in the worker's context are
  // queued too). -1: it is a server event and a newer server event for the
  // path waits in the worker's context; it is dropped (its failure record
  // too: the newer event supersedes it) and the path stays with the worker.
  //
  // Without `retry_in_sec` (the start-up replay) the event may be taken up
  // at once. With it (a worker gave the event up) the event is parked for
  // the path's next delay of the set-aside schedule, which is written to
  // *retry_in_sec (0 when events waiting in the worker's context were
  // queued with it, which ends the wait at once).
  int PushExcepEvent(const Event& e, int* retry_in_sec = nullptr) EXCLUDES(m_mutex);
  // The set-aside schedule: the delay before the `round`-th (0-based)
  // retry of a path's set-aside event.
  static int SetAsideDelaySec(int round);
  static constexpr int kFirstSetAsideDelaySec = 30;
  static constexpr int kMaxSetAsideDelaySec = 30 * 60;
  void AddEventToExcepList(const Event& e);
  // Records a local change of a file that a stop leaves undone, when the
  // file has its recorded size and time (flagged F_EXCEP, so that its
  // success at the next start erases the record); other events are ignored.
  void KeepForNextStart(const Event& e) EXCLUDES(m_mutex);
  void EraseEventFromExcepList(const Event& e);
  void LoadExcepList() EXCLUDES(m_mutex);

  // A ticket for WaitForWork, taken before a worker looks for work.
  uint64_t WorkTicket() EXCLUDES(m_wake_mutex);
  // Sleeps until something that may give the workers work has happened
  // since `ticket` was taken (at once if it already has), or `max_ms`
  // passed. Spurious returns are allowed: the caller looks again.
  void WaitForWork(uint64_t ticket, int max_ms) EXCLUDES(m_wake_mutex);
  // Wakes every WaitForWork. Called by the task manager itself wherever
  // work appears, and by a worker asked to stop or resume.
  void WakeWorkers() EXCLUDES(m_wake_mutex);

  // Wakes the expander (through WakeWorkers, which it waits on too).
  void PushExpandEvent(const Event& e) EXCLUDES(m_mutex);
  // 1: the oldest directory event is moved into `e`; 0: none (EV_EMPTY).
  int GetExpandEvent(Event* e) EXCLUDES(m_mutex);
  void DoneExpandEvent(const Event& e) EXCLUDES(m_mutex);
  // Replaces every queued expand request with one rescan of "/"; a queued
  // rescan that also compared with the server keeps doing so.
  void IssueRescan(bool with_server) EXCLUDES(m_mutex);

  // Removals a rescan found too many of: they wait here, out of the queues,
  // until the user confirms them (ReleaseHeldRemovals queues them as local
  // events and returns how many). A later hold replaces the earlier one;
  // Stop drops them, so a restart asks again.
  void HoldRemovals(std::vector<Event> removals) EXCLUDES(m_mutex);
  int ReleaseHeldRemovals() EXCLUDES(m_mutex);
  int HeldRemovalCount() EXCLUDES(m_mutex);

  // While held, no worker is handed an event (the watched folder is away);
  // events are still queued. Independent of Pause and Resume.
  void HoldSync(bool hold) EXCLUDES(m_mutex);
  bool SyncHeld() EXCLUDES(m_mutex);

  Status GetStatus() EXCLUDES(m_mutex);
  void ReportError(int code) EXCLUDES(m_mutex);
  void ResetLastError() EXCLUDES(m_mutex);
  int GetLastError() EXCLUDES(m_mutex);

  void NotifyEvent(const Event& e) EXCLUDES(m_ipc_lock);
  // 0, or -1 when the status store refused the write (logged).
  int UpdateFileStatusDatabase(const std::wstring& path, bool is_dir, int status);
  int SyncingEvent2FStatDB(const Event& e);
  // The watched folder followed by the event path.
  std::wstring FullPath(const std::wstring& path) const;

  int GetProtoVersion() const { return m_proto_version; }
  // The shared connections: one per worker and one for the puller, so no
  // task ever finds the pool empty. nullptr when the factory makes none.
  ConnectionPool* GetConnectionPool() const { return m_pool.get(); }
  int GetWorkerCount() const { return m_size; }
  Task* GetWorker(int i) const { return m_task[i].get(); }
  TaskContext* GetContext(int i) { return &m_ctx[i]; }

  // One consistent look at the queues, for tests and diagnostics.
  struct Snapshot {
    int local_queued = 0;
    int server_queued = 0;
    int server_queued_counted = 0;  // server events queued without F_EXCEP
    int registered = 0;
    int registered_counted = 0;
    int expand_queued = 0;
    int pending = 0;
    int parked = 0;         // set-aside events waiting out their delay
    time_t next_retry = 0;  // the earliest end of such a wait; 0: none
  };
  Snapshot GetSnapshot() EXCLUDES(m_mutex);

 private:
  struct Holder {
    Task* task = nullptr;
    // The path contributes one to the pending count: a server event without
    // F_EXCEP is in the worker's hands or context.
    bool counted = false;
    // The worker took a failed (F_EXCEP) local or server event for the path:
    // its record stays until a success with the flag clears it, so a newer
    // local event inherits the flag, and a newer server event supersedes the
    // record at once (it would otherwise be replayed after a restart).
    bool local_excep = false;
    bool server_excep = false;
  };

  int IndexOf(const Task* t) const;
  void Notify(Holder* h, const Event& e) REQUIRES(m_mutex);
  // Hands `e` to the worker holding its path: true; false when no worker
  // holds it.
  bool RouteToHolder(const Event& e) REQUIRES(m_mutex);
  // After `e` was queued: the status, the status store and the workers.
  void Queued(const Event& e) REQUIRES(m_mutex);
  int DoneEventCore(const Event& e) REQUIRES(m_mutex);
  void Release(std::map<std::wstring, Holder>::iterator it, TaskContext* ctx) REQUIRES(m_mutex);
  int QueueLocal(const Event& e) REQUIRES(m_mutex);
  int QueueServer(const Event& e, Event* replaced) REQUIRES(m_mutex);
  // Holds a set-aside event out of the queues until `not_before`.
  void Park(const Event& e, time_t not_before) REQUIRES(m_mutex);
  // Queues the event parked for `path`, if any: its wait is over.
  void Unpark(const std::wstring& path) REQUIRES(m_mutex);
  void QueueDueParked(time_t now) REQUIRES(m_mutex);
  void SettleHolder(Holder* h) REQUIRES(m_mutex);
  bool NothingToDo() const REQUIRES(m_mutex);
  // A change is told to the user interface, except PAUSE, which it asked for.
  void SetStatus(Status s) REQUIRES(m_mutex);

  // A set-aside event and when it may be taken up again.
  struct Parked {
    Event event;
    time_t not_before = 0;
  };

  const TaskManagerServices m_services;
  Clock* const m_clock;
  const int m_size;
  int m_proto_version = 4;
  // Declared before the tasks: they borrow it, so it must outlive them.
  std::unique_ptr<ConnectionPool> m_pool;
  std::vector<std::unique_ptr<Task>> m_task;
  std::unique_ptr<TaskContext[]> m_ctx;
  std::unique_ptr<Task> m_syncer;
  std::unique_ptr<Task> m_expander;
  Mutex m_mutex ACQUIRED_BEFORE(m_wake_mutex, EventList::m_mutex, TaskContext::m_lock);
  // Keeps the file events written to the user interface whole.
  Mutex m_ipc_lock;
  Status m_status GUARDED_BY(m_mutex) = IDLE;
  int m_last_err GUARDED_BY(m_mutex) = 0;
  std::map<std::wstring, Holder> m_registry GUARDED_BY(m_mutex);
  int m_pending_server_events GUARDED_BY(m_mutex) = 0;
  // Set by Stop, cleared by Start (main thread only): the destructor need
  // not stop what is already stopped.
  bool m_stopped = false;
  // Each list has its own lock too; m_mutex makes a look at both, and at
  // the registry, one.
  EventList m_sfel GUARDED_BY(m_mutex);
  EventList m_lfel GUARDED_BY(m_mutex);
  std::deque<Event> m_exp_event GUARDED_BY(m_mutex);
  std::vector<Event> m_held_removals GUARDED_BY(m_mutex);
  bool m_sync_held GUARDED_BY(m_mutex) = false;
  std::map<std::wstring, Parked> m_parked GUARDED_BY(m_mutex);
  // Per path, how often its event was set aside since the path last
  // succeeded: the next delay's place in the schedule.
  std::map<std::wstring, int> m_set_aside_rounds GUARDED_BY(m_mutex);

  Mutex m_wake_mutex;
  std::condition_variable_any m_wake_cv;
  // Counts the wake-ups; a ticket is its value when taken.
  uint64_t m_wake_seq GUARDED_BY(m_wake_mutex) = 0;
};

#endif  // DODORUZAVE_CLIENT_TASK_MANAGER_H_
