#include "client/task_manager.h"

#include <chrono>

#include "client/clock.h"
#include "client/connection_pool.h"
#include "client/file_event_db.h"
#include "client/task.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const char kTag[] = "client_task_mgr_debug";
const int kEventListCapacity = 4096;
const int kStatusSyncing = 2;  // the status store's "syncing" value

bool Counted(const Event& e) {
  return e.isValid() && e.isServerEvent() && !e.isExcep();
}

bool DebugOn() {
  return Logger::Enabled(Logger::L_DEBUG, kTag);
}

}  // namespace

TaskManager::TaskManager(int worker_count, int proto_version, const TaskManagerServices& services,
                         Clock* clock)
    : m_services(services),
      m_clock(clock != nullptr ? clock : Clock::System()),
      m_size(worker_count > 0 ? worker_count : 0),
      m_ctx(new TaskContext[m_size > 0 ? m_size : 1]),
      m_sfel(kEventListCapacity),
      m_lfel(kEventListCapacity) {
  int version = proto_version > 3 ? proto_version / 10 : proto_version;
  m_proto_version = version == 3 ? 3 : 4;
  m_task.resize(m_size);
  TaskFactory* factory = m_services.tasks;
  // Creation order fixes the task ids: expander, puller, then the workers.
  if (factory != nullptr) {
    m_expander.reset(factory->NewExpander(this));
  }
  if (m_proto_version == 3) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] client-task-mgr(%d): TaskManager: protocol version: 3\n", __LINE__);
  } else {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] client-task-mgr(%d): TaskManager: protocol version: 4.0\n", __LINE__);
  }
  if (factory != nullptr) {
    m_pool.reset(factory->NewConnectionPool(m_proto_version, m_size + 1));
    m_syncer.reset(factory->NewSyncer(this, m_proto_version));
    for (int i = 0; i < m_size; ++i) {
      m_task[i].reset(factory->NewWorker(this, &m_ctx[i], m_proto_version));
    }
  }
}

TaskManager::~TaskManager() {
  if (!m_stopped) {
    Stop();
  }
  // The workers point at the contexts: they go first.
  m_task.clear();
  m_syncer.reset();
  m_expander.reset();
  m_pool.reset();
}

void TaskManager::Start(bool rescan_with_server) {
  // The recorded failures are queued before any task runs: they are older
  // than whatever the puller, the workers and the rescan bring in, which
  // must replace them, never be replaced by them or lose their path to them.
  LoadExcepList();
  m_stopped = false;
  for (auto& w : m_task) {
    if (w) {
      w->Init();
      w->Run();
    }
  }
  if (m_syncer) {
    m_syncer->Init();
    m_syncer->Run();
  }
  IssueRescan(rescan_with_server);
  if (m_expander) {
    m_expander->Init();
    m_expander->Run();
  }
}

void TaskManager::Stop() {
  // Every task is asked before any is joined: a task blocked in a transfer
  // takes up to one poll of its channel to notice, and those waits overlap
  // instead of adding up.
  if (m_expander) {
    m_expander->RequestStop();
  }
  if (m_syncer) {
    m_syncer->RequestStop();
  }
  for (int i = 0; i < m_size; ++i) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): stopping task #%d\n",
                   __LINE__, i);
    // A worker waiting on its context wakes up.
    m_ctx[i].SetNotify();
    if (m_task[i]) {
      m_task[i]->RequestStop();
    }
  }
  WakeWorkers();
  if (m_expander) {
    m_expander->Stop();
  }
  if (m_syncer) {
    m_syncer->Stop();
  }
  for (int i = 0; i < m_size; ++i) {
    if (m_task[i]) {
      m_task[i]->Stop();
    }
  }
  // Server events come again from the puller's stored sync id; local ones
  // noticed and not carried out would be gone.
  std::vector<Event> undone;
  {
    MutexLock hold(&m_mutex);
    Event pending;
    while (m_lfel.Pop(&pending) == 0) {
      undone.push_back(pending);
    }
    for (int i = 0; i < m_size; ++i) {
      Event server;
      Event local;
      m_ctx[i].GetEvents(&server, &local);
      undone.push_back(local);
    }
    m_lfel.Clear();
    m_sfel.Clear();
    m_registry.clear();
    m_exp_event.clear();
    m_held_removals.clear();
    m_parked.clear();
    m_set_aside_rounds.clear();
    for (int i = 0; i < m_size; ++i) {
      m_ctx[i].Clear();
    }
    // Nothing is queued or held any more.
    m_pending_server_events = 0;
    m_status = IDLE;
    m_stopped = true;
  }
  // Outside the lock: the records are looked up in the event database.
  for (const Event& e : undone) {
    KeepForNextStart(e);
  }
}

void TaskManager::Pause() {
  for (auto& w : m_task) {
    if (w) {
      w->Pause();
    }
  }
  if (m_syncer) {
    m_syncer->Pause();
  }
  if (m_expander) {
    m_expander->Pause();
  }
  MutexLock hold(&m_mutex);
  SetStatus(PAUSE);
}

void TaskManager::Resume() {
  {
    MutexLock hold(&m_mutex);
    SetStatus(NothingToDo() ? IDLE : SYNCING);
  }
  for (auto& w : m_task) {
    if (w) {
      w->Resume();
    }
  }
  ResetLastError();
  if (m_syncer) {
    m_syncer->Resume();
  }
  if (m_expander) {
    m_expander->Resume();
  }
  WakeWorkers();
}

bool TaskManager::NothingToDo() const {
  // A parked event is work still owed: the status stays SYNCING.
  return m_registry.empty() && m_sfel.IsEmpty() && m_lfel.IsEmpty() && m_parked.empty();
}

int TaskManager::SetAsideDelaySec(int round) {
  int delay = kFirstSetAsideDelaySec;
  for (int i = 0; i < round && delay < kMaxSetAsideDelaySec; ++i) {
    delay *= 2;
  }
  return delay < kMaxSetAsideDelaySec ? delay : kMaxSetAsideDelaySec;
}

void TaskManager::Park(const Event& e, time_t not_before) {
  Parked& p = m_parked[e.m_path];
  p.event = e;
  // Outside the pending count whatever the caller forgot.
  p.event.setExcep();
  p.not_before = not_before;
}

void TaskManager::Unpark(const std::wstring& path) {
  auto it = m_parked.find(path);
  if (it == m_parked.end()) {
    return;
  }
  // Nothing is queued or registered for a parked path, so this appends,
  // and the event is F_EXCEP: no count changes.
  Event e = std::move(it->second.event);
  m_parked.erase(it);
  if (e.isServerEvent()) {
    m_sfel.Push(e);
  } else {
    m_lfel.Push(e);
  }
}

void TaskManager::QueueDueParked(time_t now) {
  for (auto it = m_parked.begin(); it != m_parked.end();) {
    auto next = std::next(it);
    if (it->second.not_before <= now) {
      Unpark(it->first);
    }
    it = next;
  }
}

uint64_t TaskManager::WorkTicket() {
  MutexLock hold(&m_wake_mutex);
  return m_wake_seq;
}

void TaskManager::WaitForWork(uint64_t ticket, int max_ms) {
  MutexLock hold(&m_wake_mutex);
  m_wake_cv.wait_for(hold, std::chrono::milliseconds(max_ms),
                     [&]() REQUIRES(m_wake_mutex) { return m_wake_seq != ticket; });
}

void TaskManager::WakeWorkers() {
  {
    MutexLock hold(&m_wake_mutex);
    ++m_wake_seq;
  }
  m_wake_cv.notify_all();
}

int TaskManager::IndexOf(const Task* t) const {
  if (t == nullptr) {
    return -1;
  }
  for (int i = 0; i < m_size; ++i) {
    if (m_task[i].get() == t) {
      return i;
    }
  }
  return -1;
}

int TaskManager::QueueLocal(const Event& e) {
  // A newer event ends a parked event's wait; it then replaces it here.
  Unpark(e.m_path);
  Event queued;
  if (m_lfel.Get(e.m_path, &queued) == 0 && queued.isExcep() && !e.isExcep()) {
    // The replaced event's exception record stays until this one succeeds,
    // which only clears it if it carries the flag.
    Event marked = e;
    marked.setExcep();
    return m_lfel.Push(marked);
  }
  return m_lfel.Push(e);
}

int TaskManager::QueueServer(const Event& e, Event* replaced) {
  Unpark(e.m_path);
  Event old;
  int appended = m_sfel.Push(e, &old);
  if (appended == 0 && Counted(old)) {
    --m_pending_server_events;
  }
  if (Counted(e)) {
    ++m_pending_server_events;
  }
  if (replaced != nullptr && appended == 0) {
    *replaced = old;
  }
  return appended;
}

void TaskManager::Notify(Holder* h, const Event& e) {
  int i = IndexOf(h->task);
  if (i < 0) {
    return;
  }
  Event routed = e;
  if (e.isServerEvent()) {
    // The newest server event of a held path supersedes the one before it,
    // so the path counts once.
    if (Counted(e) && !h->counted) {
      ++m_pending_server_events;
      h->counted = true;
    } else if (!Counted(e) && h->counted) {
      --m_pending_server_events;
      h->counted = false;
    }
    if (h->server_excep && !e.isExcep()) {
      EraseEventFromExcepList(e);
      h->server_excep = false;
    }
  } else if (h->local_excep) {
    routed.setExcep();
  }
  m_ctx[i].PushEvent(routed);
}

bool TaskManager::RouteToHolder(const Event& e) {
  auto it = m_registry.find(e.m_path);
  if (it == m_registry.end()) {
    return false;
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): registry found for '%s'\n",
                   __LINE__, ToUTF8(e.m_path).c_str());
  }
  Notify(&it->second, e);
  return true;
}

void TaskManager::Queued(const Event& e) {
  if (m_status == IDLE) {
    SetStatus(SYNCING);
  }
  SyncingEvent2FStatDB(e);
  WakeWorkers();
}

int TaskManager::PushLocalEvent(const Event& e) {
  if (e.isExpand()) {
    PushExpandEvent(e);
    return 0;
  }
  MutexLock hold(&m_mutex);
  if (RouteToHolder(e)) {
    return 0;
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): push local event: %s\n",
                   __LINE__, ToUTF8(e.toString()).c_str());
  }
  QueueLocal(e);
  Queued(e);
  return 0;
}

int TaskManager::PushServerEvent(const Event& e) {
  MutexLock hold(&m_mutex);
  if (RouteToHolder(e)) {
    return 0;
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): push server event: %s\n",
                   __LINE__, ToUTF8(e.toString()).c_str());
  }
  if (QueueServer(e, nullptr) == 0) {
    // The newer server event supersedes a recorded failure for the path.
    EraseEventFromExcepList(e);
  }
  Queued(e);
  return 0;
}

int TaskManager::PullEvent(Event* local, Event* server, Task* t) {
  *local = Event();
  *server = Event();
  MutexLock hold(&m_mutex);
  // A path registered to anything but a worker could never be notified.
  if (IndexOf(t) < 0 || m_sync_held) {
    return 0;
  }
  if (!m_parked.empty()) {
    QueueDueParked(m_clock->Now());
  }
  bool server_empty = m_sfel.IsEmpty();
  bool local_empty = m_lfel.IsEmpty();
  if (server_empty && local_empty) {
    return 0;
  }
  int n = 1;
  const std::wstring* path = nullptr;
  if (server_empty) {
    m_lfel.Pop(local);
    path = &local->m_path;
  } else if (local_empty) {
    m_sfel.Pop(server);
    path = &server->m_path;
  } else {
    m_sfel.Pop(server);
    if (server->isExcep()) {
      // A server event that failed before yields its turn to the local head.
      m_sfel.Push(*server);
      *server = Event();
      m_lfel.Pop(local);
      if (m_sfel.Pop(local->m_path, server) == 0) {
        n = 2;
      }
      path = &local->m_path;
    } else {
      if (m_lfel.Pop(server->m_path, local) == 0) {
        n = 2;
      }
      path = &server->m_path;
    }
  }
  Holder& h = m_registry[*path];
  h.task = t;
  // The server event moves from the queue into the worker's hands; the
  // count follows it. A path that was somehow still held keeps its count.
  h.counted = h.counted || Counted(*server);
  h.local_excep = local->isValid() && local->isExcep();
  h.server_excep = server->isValid() && server->isExcep();
  return n;
}

void TaskManager::SettleHolder(Holder* h) {
  if (h->counted) {
    --m_pending_server_events;
    h->counted = false;
  }
}

void TaskManager::Release(std::map<std::wstring, Holder>::iterator it, TaskContext* ctx) {
  // Takes the waiting events out (and clears the context) before the path
  // leaves the registry, then queues them again: the worker is done with
  // the path, the events in its context are not.
  Event waiting_server;
  Event waiting_local;
  if (ctx != nullptr) {
    ctx->GetEvents(&waiting_server, &waiting_local);
  }
  SettleHolder(&it->second);
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): unregistry for '%s'\n",
                   __LINE__, ToUTF8(it->first).c_str());
  }
  m_registry.erase(it);
  if (waiting_server.isValid()) {
    QueueServer(waiting_server, nullptr);
  }
  if (waiting_local.isValid()) {
    QueueLocal(waiting_local);
  }
}

int TaskManager::DoneEventCore(const Event& e) {
  auto it = m_registry.find(e.m_path);
  if (it == m_registry.end()) {
    return 0;
  }
  int i = IndexOf(it->second.task);
  TaskContext* ctx = i >= 0 ? &m_ctx[i] : nullptr;
  int s = 0;
  int l = 0;
  if (ctx != nullptr) {
    ctx->GetCounts(&s, &l);
  }
  bool finished;
  if (e.isLocalEvent()) {
    finished = s < 2 && l < 1;
  } else if (s < 1) {
    // The path's newest server event is done.
    SettleHolder(&it->second);
    finished = l < 2;
  } else {
    finished = false;
  }
  if (finished) {
    // The path succeeded: a later set-aside starts the schedule again.
    m_set_aside_rounds.erase(e.m_path);
    Release(it, ctx);
    return 0;
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] client-task-mgr(%d): Get %d server event, %d local event for '%s', "
                   "continue job\n",
                   __LINE__, s, l, ToUTF8(e.m_path).c_str());
  }
  return -1;
}

int TaskManager::DoneEvent(const Event& e) {
  MutexLock hold(&m_mutex);
  const int queued = m_sfel.Size() + m_lfel.Size();
  int rc = DoneEventCore(e);
  if (m_status == SYNCING && NothingToDo()) {
    SetStatus(IDLE);
  }
  if (m_sfel.Size() + m_lfel.Size() > queued) {
    WakeWorkers();  // the path's waiting events went back to the queues
  }
  return rc;
}

void TaskManager::DecPendingServerEvent(const Event& server_event) {
  MutexLock hold(&m_mutex);
  auto it = m_registry.find(server_event.m_path);
  if (it == m_registry.end()) {
    return;
  }
  int i = IndexOf(it->second.task);
  if (i >= 0 && m_ctx[i].GetServerEventCount() > 0) {
    return;  // the newer server event in the context carries the count on
  }
  SettleHolder(&it->second);
}

void TaskManager::DiscardEvent(const Event& e) {
  if (!e.isExcep()) {
    return;
  }
  MutexLock hold(&m_mutex);
  auto it = m_registry.find(e.m_path);
  if (it != m_registry.end()) {
    (e.isServerEvent() ? it->second.server_excep : it->second.local_excep) = false;
  }
  EraseEventFromExcepList(e);
}

int TaskManager::GetPendingServerEvent() {
  MutexLock hold(&m_mutex);
  return m_pending_server_events;
}

int TaskManager::PushExcepEvent(const Event& e, int* retry_in_sec) {
  MutexLock hold(&m_mutex);
  if (retry_in_sec != nullptr) {
    *retry_in_sec = 0;
  }
  auto it = m_registry.find(e.m_path);
  int i = it != m_registry.end() ? IndexOf(it->second.task) : -1;
  TaskContext* ctx = i >= 0 ? &m_ctx[i] : nullptr;
  if (e.isServerEvent() && ctx != nullptr) {
    int s = ctx->GetServerEventCount();
    if (s != 0) {
      if (DebugOn()) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] client-task-mgr(%d): Get %d server event, %d local event for "
                       "'%s', continue job, drop EXCEP\n",
                       __LINE__, s, ctx->GetLocalEventCount(), ToUTF8(e.m_path).c_str());
      }
      // The newer server event supersedes the failure: its success would
      // not clear a record of the dropped one, which a restart would replay.
      EraseEventFromExcepList(e);
      return -1;
    }
  }
  if (retry_in_sec != nullptr) {
    int& round = m_set_aside_rounds[e.m_path];
    const int delay = SetAsideDelaySec(round);
    if (delay < kMaxSetAsideDelaySec) {
      ++round;
    }
    Park(e, m_clock->Now() + delay);
    *retry_in_sec = delay;
  } else if (e.isServerEvent()) {
    QueueServer(e, nullptr);
  } else {
    QueueLocal(e);
  }
  if (it != m_registry.end()) {
    // Newer events for the path were waiting in the context; they are
    // queued after (and so replace) the failed one, whose wait they end.
    Release(it, ctx);
  }
  if (retry_in_sec != nullptr && m_parked.count(e.m_path) == 0) {
    *retry_in_sec = 0;
  }
  if (m_status == IDLE) {
    SetStatus(SYNCING);
  }
  WakeWorkers();
  return 0;
}

void TaskManager::KeepForNextStart(const Event& e) {
  if (!e.isValid() || !e.isLocalEvent() || e.isExpand() || e.isDir() ||
      e.m_type == Event::EV_REMOVE || m_services.watched_folder.empty()) {
    return;
  }
  // What the next start's rescan finds by itself needs no record.
  FILE_INFO now;
  ClientFileEventInfo row;
  if (FSStat(m_services.watched_folder + e.m_path, now) != 0 || !now.isExist ||
      now.type != FT_FILE || FileEventDB::getEventInfo(e.m_path, row) != 0 ||
      row.isExist != FS_EXIST || !row.IsFile() || row.fileSize != now.size ||
      row.fileModTime != now.mtime) {
    return;
  }
  Event kept = e;
  kept.setExcep();
  AddEventToExcepList(kept);
}

void TaskManager::AddEventToExcepList(const Event& e) {
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] client-task-mgr(%d): AddEventToExcepList load event %s\n", __LINE__,
                 ToUTF8(e.toString()).c_str());
  if (m_services.excep_list != nullptr) {
    m_services.excep_list->Add(e);
  }
}

void TaskManager::EraseEventFromExcepList(const Event& e) {
  Logger::LogMsg(Logger::L_INFO, kTag,
                 "[INFO] client-task-mgr(%d): EraseEventFromExcepList load event %s\n", __LINE__,
                 ToUTF8(e.toString()).c_str());
  if (m_services.excep_list != nullptr) {
    m_services.excep_list->Erase(e);
  }
}

void TaskManager::LoadExcepList() {
  if (m_services.excep_list == nullptr) {
    return;
  }
  for (const Event& e : m_services.excep_list->Load()) {
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] client-task-mgr(%d): LoadExcepList load event %s\n", __LINE__,
                   ToUTF8(e.toString()).c_str());
    PushExcepEvent(e);
  }
}

void TaskManager::PushExpandEvent(const Event& e) {
  if (!e.isValid() || !e.isDir()) {
    return;
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): PushExpandEvent: %s\n",
                   __LINE__, ToUTF8(e.toString()).c_str());
  }
  {
    MutexLock hold(&m_mutex);
    m_exp_event.push_back(e);
  }
  WakeWorkers();
}

int TaskManager::GetExpandEvent(Event* e) {
  MutexLock hold(&m_mutex);
  if (m_exp_event.empty()) {
    *e = Event();
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): GetExpandEvent: none\n",
                   __LINE__);
    return 0;
  }
  *e = std::move(m_exp_event.front());
  m_exp_event.pop_front();
  // A paused daemon stays paused until Resume works out its status.
  if (m_status != PAUSE) {
    SetStatus(SYNCING);
  }
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): GetExpandEvent: %s\n",
                   __LINE__, ToUTF8(e->toString()).c_str());
  }
  return 1;
}

void TaskManager::DoneExpandEvent(const Event& e) {
  if (DebugOn()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] client-task-mgr(%d): DoneExpandEvent: %s\n",
                   __LINE__, ToUTF8(e.toString()).c_str());
  }
  MutexLock hold(&m_mutex);
  if (m_status != PAUSE && NothingToDo()) {
    SetStatus(IDLE);
  }
}

void TaskManager::IssueRescan(bool with_server) {
  Event rescan;
  rescan.m_type = Event::EV_CREATE;
  rescan.m_path = L"/";
  rescan.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
  if (with_server) {
    rescan.setMerge();
  }
  MutexLock hold(&m_mutex);
  for (const Event& queued : m_exp_event) {
    // The start-up rescan's comparison with the server must not be
    // cancelled by a later local-only rescan.
    if (queued.isRescan() && queued.isMerge()) {
      rescan.setMerge();
    }
  }
  m_exp_event.clear();
  m_exp_event.push_back(rescan);
  WakeWorkers();
}

void TaskManager::HoldRemovals(std::vector<Event> removals) {
  MutexLock hold(&m_mutex);
  m_held_removals = std::move(removals);
}

int TaskManager::ReleaseHeldRemovals() {
  std::vector<Event> removals;
  {
    MutexLock hold(&m_mutex);
    removals.swap(m_held_removals);
  }
  for (const Event& e : removals) {
    PushLocalEvent(e);
  }
  return static_cast<int>(removals.size());
}

int TaskManager::HeldRemovalCount() {
  MutexLock hold(&m_mutex);
  return static_cast<int>(m_held_removals.size());
}

void TaskManager::HoldSync(bool hold_sync) {
  {
    MutexLock hold(&m_mutex);
    m_sync_held = hold_sync;
  }
  WakeWorkers();
}

bool TaskManager::SyncHeld() {
  MutexLock hold(&m_mutex);
  return m_sync_held;
}

void TaskManager::SetStatus(Status s) {
  if (s == m_status) {
    return;
  }
  m_status = s;
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] client-task-mgr(%d): TaskManager: now %d\n",
                 __LINE__, static_cast<int>(s));
  if (s != PAUSE && m_services.notifier != nullptr) {
    m_services.notifier->WriteEvent(s);
  }
}

TaskManager::Status TaskManager::GetStatus() {
  MutexLock hold(&m_mutex);
  return m_status;
}

void TaskManager::ReportError(int code) {
  MutexLock hold(&m_mutex);
  if (code == m_last_err) {
    return;
  }
  if (code == ERR_IO) {
    // One connection's I/O error is not shown while another still works.
    if (m_syncer && m_syncer->IsConnected()) {
      Logger::LogMsg(Logger::L_DEBUG, kTag,
                     "[DEBUG] client-task-mgr(%d): ReportError: syncer is still connected\n",
                     __LINE__);
      return;
    }
    for (int i = 0; i < m_size; ++i) {
      if (m_task[i] && m_task[i]->IsConnected()) {
        Logger::LogMsg(Logger::L_DEBUG, kTag,
                       "[DEBUG] client-task-mgr(%d): ReportError: worker (%d) is still connected\n",
                       __LINE__, i);
        return;
      }
    }
  }
  m_last_err = code;
  if (m_services.notifier != nullptr) {
    m_services.notifier->WriteEvent(code);
  }
}

void TaskManager::ResetLastError() {
  MutexLock hold(&m_mutex);
  m_last_err = 0;
}

int TaskManager::GetLastError() {
  MutexLock hold(&m_mutex);
  return m_last_err;
}

void TaskManager::NotifyEvent(const Event& e) {
  MutexLock hold(&m_ipc_lock);
  if (m_services.notifier != nullptr) {
    m_services.notifier->WriteFileEvent(e);
  }
}

std::wstring TaskManager::FullPath(const std::wstring& path) const {
  std::wstring full = m_services.watched_folder;
  // The event path brings its own leading "/".
  while (!full.empty() && full.back() == L'/') {
    full.pop_back();
  }
  return full + path;
}

int TaskManager::SyncingEvent2FStatDB(const Event& e) {
  std::wstring full = FullPath(e.m_path);
  std::string full8 = ToUTF8(full);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] client-task-mgr(%d): syncing event to fstatdb. path:[%s]\n", __LINE__,
                 full8.c_str());
  if (m_services.file_status == nullptr) {
    return 0;
  }
  if (m_services.file_status->SetFileSyncStat(full, e.isDir() ? 1 : 0, kStatusSyncing) < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] client-task-mgr(%d): failed to set syncing event into FStatDB.\n"
                   "  path:[%s]\n",
                   __LINE__, full8.c_str());
    return -1;
  }
  return 0;
}

int TaskManager::UpdateFileStatusDatabase(const std::wstring& path, bool is_dir, int status) {
  std::wstring full = FullPath(path);
  std::string full8 = ToUTF8(full);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] client-task-mgr(%d): updating status (%d) of '%s'\n", __LINE__, status,
                 full8.c_str());
  FileStatusStore* store = m_services.file_status;
  if (store == nullptr) {
    return 0;
  }
  if (status != 0) {
    if (store->SetFileSyncStat(full, is_dir ? 1 : 0, status) < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] client-task-mgr(%d): failed to set synced event (%s) to FStatDB.\n",
                     __LINE__, full8.c_str());
      return -1;
    }
  } else if (store->RmFileSyncStat(full) < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] client-task-mgr(%d): failed to remove event (%s) from FStatDB.\n",
                   __LINE__, full8.c_str());
    return -1;
  }
  return 0;
}

TaskManager::Snapshot TaskManager::GetSnapshot() {
  MutexLock hold(&m_mutex);
  Snapshot snap;
  snap.local_queued = m_lfel.Size();
  snap.server_queued = m_sfel.Size();
  // Every writer of the lists runs under m_mutex, which is held here.
  for (auto it = m_sfel.cbegin(); it != m_sfel.cend(); ++it) {
    if (Counted(*it)) {
      ++snap.server_queued_counted;
    }
  }
  snap.registered = static_cast<int>(m_registry.size());
  for (const auto& entry : m_registry) {
    if (entry.second.counted) {
      ++snap.registered_counted;
    }
  }
  snap.expand_queued = static_cast<int>(m_exp_event.size());
  snap.pending = m_pending_server_events;
  snap.parked = static_cast<int>(m_parked.size());
  for (const auto& entry : m_parked) {
    if (snap.next_retry == 0 || entry.second.not_before < snap.next_retry) {
      snap.next_retry = entry.second.not_before;
    }
  }
  return snap;
}
