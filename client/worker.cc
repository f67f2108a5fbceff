#include "client/worker.h"

#include <string>

#include "client/black_list2.h"
#include "client/clock.h"
#include "client/connection.h"
#include "client/sys_info.h"
#include "client/task_context.h"
#include "client/task_manager.h"
#include "client/worker_black_list.h"
#include "client/worker_upload_settle.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

bool DebugOn() {
  return Logger::Enabled(Logger::L_DEBUG, kTag);
}

// The file status a done event leaves, by what the operation wants shown.
int FileStatusFor(NotifyEventType type) {
  switch (type) {
    case NOTIFY_FILTERED:
      return FSTAT_UNSUPPORT;
    case NOTIFY_SERVER_REMOVE:
    case NOTIFY_CLIENT_REMOVE:
      return FSTAT_UNKNOWN;
    default:
      return FSTAT_SYNCED;
  }
}

Event::Type ShownTypeFor(NotifyEventType type) {
  switch (type) {
    case NOTIFY_SERVER_MODIFY:
    case NOTIFY_CLIENT_MODIFY:
      return Event::EV_MODIFY;
    case NOTIFY_SERVER_REMOVE:
    case NOTIFY_CLIENT_REMOVE:
      return Event::EV_REMOVE;
    default:
      return Event::EV_EMPTY;
  }
}

}  // namespace

Worker::Worker(const char* module, const BlackList2* black_list, TaskManager* owner,
               TaskContext* ctx, const WorkerEnv& env)
    : Task(owner, ctx),
      m_module(module),
      m_pool(owner != nullptr ? owner->GetConnectionPool() : nullptr),
      m_info(env.info != nullptr ? env.info : SFSysInfo::SFSystemInfoGet(L"/tmp/client.conf")),
      m_clock(env.clock != nullptr ? env.clock : Clock::System()),
      m_ops(env.ops != nullptr ? env.ops : DaemonWorkerOps::Get()),
      m_black_list(env.black_list != nullptr ? env.black_list : black_list),
      m_link(kTag, module, "Worker (" + std::to_string(GetId()) + ")", m_info, m_clock),
      m_checker(nullptr) {}

Worker::~Worker() {
  Stop();
}

int Worker::Init() {
  // A worker started again after a stop must not find its transfers
  // cancelled.
  __atomic_store_n(&m_abort_flag, 0, __ATOMIC_SEQ_CST);
  return 0;
}

int Worker::Stop() {
  RequestStop();
  return Task::Stop();
}

void Worker::RequestStop() {
  __atomic_store_n(&m_abort_flag, 1, __ATOMIC_SEQ_CST);
  Task::RequestStop();
  if (owner() != nullptr) {
    owner()->WakeWorkers();
  }
}

int Worker::Resume() {
  m_link.ForgetNotified();
  Task::Resume();
  if (owner() != nullptr) {
    owner()->WakeWorkers();
  }
  return 0;
}

bool Worker::Aborted() const {
  return __atomic_load_n(&m_abort_flag, __ATOMIC_SEQ_CST) != 0;
}

bool Worker::IsConnected() const {
  return m_link.IsConnected();
}

void Worker::SetConnectionState(ConnectionState s) {
  m_link.SetConnectionState(s);
}

int Worker::Wait(int seconds) {
  return m_clock->Wait(this, seconds);
}

void Worker::StartEvent() {
  m_sys_err_count = 0;
  m_patch_err_count = 0;
  m_whole_content = false;
}

void Worker::DoTask() {
  TaskManager* tm = owner();
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d) up\n", m_module, __LINE__, GetId());
  bool fresh = true;
  Event current;
  Event other;
  int attempts = 0;
  UploadSettle settle;
  while (true) {
    // Taken before looking for work: work queued after the look still
    // wakes the wait below.
    const uint64_t ticket = tm->WorkTicket();
    const State state = GetState();
    if (state == STOP) {
      // An event not concluded is taken up again at the next start; the
      // task manager keeps what waits behind it.
      if (!fresh) {
        tm->KeepForNextStart(current);
      }
      LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d) down\n", m_module, __LINE__, GetId());
      return;
    }
    if (state == PAUSE) {
      tm->WaitForWork(ticket, kIdleWaitMs);
      continue;
    }
    if (fresh) {
      // The local event lands in `current`, the server event in `other`.
      if (tm->PullEvent(&current, &other, this) == 0) {
        SetConnectionState(ServerLink::IDLE);
        tm->WaitForWork(ticket, kIdleWaitMs);
        continue;
      }
      if (!current.isValid()) {
        current.swap(other);
      }
      StartEvent();
      attempts = 0;
    } else if (TakeContextEvents(&current, &other) > 0) {
      // A newer event: the failures so far were another event's.
      StartEvent();
      attempts = 0;
    }
    if (other.isValid()) {
      if (DebugOn()) {
        LOG_AT(L_DEBUG, "[DEBUG] %s(%d): checking conflict: e1: %s, e2: %s...\n", m_module,
               __LINE__, ToUTF8(current.toString()).c_str(), ToUTF8(other.toString()).c_str());
      }
      const Event server = current.isServerEvent() ? current : other;
      const Event local = current.isServerEvent() ? other : current;
      if (m_checker.checkConflict(current, other) == SvrClt_PushFile2Svr) {
        LOG_AT(L_DEBUG, "[DEBUG] %s(%d): decreasing pending event count\n", m_module, __LINE__);
        tm->DecPendingServerEvent(server);
      }
      // The side the check did not choose is finished here; a failure
      // record of it would outlive it and be replayed after a restart.
      tm->DiscardEvent(current.isServerEvent() ? local : server);
      other = Event();
    }

    // Until the event is concluded, the next round takes up what arrived
    // for the path meanwhile, or this event again.
    fresh = false;
    while (GetState() == RUN) {
      ++attempts;
      const int code = ProcessEvent(current);
      const int settle_ms = settle.After(current, code);
      const int action = HandleError(code);
      if (action < 0) {
        LOG_AT(L_CRIT, "[CRIT] %s(%d): abort()\n", m_module, __LINE__);
      }
      if (action == ACTION_DONE) {
        fresh = DoneEvent(current) == 0;
        break;
      }
      if (GetState() != RUN) {
        break;  // an attempt cut short by a stop or pause is not its failure
      }
      if (GivesUp(code, action, attempts)) {
        fresh = GiveUp(current, code, attempts);
        break;
      }
      if (action == ACTION_ABORT) {
        // A file that kept changing while its upload was prepared is given
        // time to settle instead of being read again at once.
        UploadSettle::Wait(m_clock, *this, settle_ms);
        break;
      }
      if (action == ACTION_RETRY_WHOLE) {
        m_whole_content = true;
      }
      if (Wait(action == ACTION_RETRY_LONG_WAIT ? kLongRetrySec : kRetrySec) < 0) {
        break;
      }
    }
  }
}

int Worker::TakeContextEvents(Event* current, Event* other) {
  Event server;
  Event local;
  const int n = context() != nullptr ? context()->GetEvents(&server, &local) : 0;
  const bool is_server = current->isServerEvent();
  Event& same = is_server ? server : local;
  Event& opposite = is_server ? local : server;
  if (same.isValid()) {
    current->swap(same);
  }
  other->swap(opposite);
  if (current->isLocalEvent() && other->isValid()) {
    current->swap(*other);
  }
  return n;
}

bool Worker::GiveUp(const Event& failed, int code, int attempts) {
  TaskManager* tm = owner();
  const std::string path = ToUTF8(failed.m_path);
  if (context() != nullptr && !context()->IsEmpty()) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d): newer events wait for '%s'; taking them up\n",
           m_module, __LINE__, GetId(), path.c_str());
    return false;
  }
  Event e = failed;
  e.setExcep();
  // Recorded even when the event already carries the flag: it may have
  // inherited it from the event it replaced (a change, then a removal), and
  // the record must name the newest, or a restart replays the older one.
  // The store writes nothing when the record is already this event.
  tm->AddEventToExcepList(e);
  if (e.isServerEvent()) {
    tm->DecPendingServerEvent(e);
  }
  int retry_in = 0;
  if (tm->PushExcepEvent(e, &retry_in) < 0) {
    // A newer server event for the path arrived meanwhile and replaces it.
    return false;
  }
  LOG_AT(L_WARNING,
         "[WARNING] %s(%d): Worker (%d): set '%s' aside after %d attempt(s): %s; next try in %d "
         "s, each later one waits twice as long up to %d s\n",
         m_module, __LINE__, GetId(), path.c_str(), attempts, GetErrorString(code), retry_in,
         TaskManager::kMaxSetAsideDelaySec);
  // The user hears of it once, whatever the table says about single
  // attempts; a code without a text of its own is shown as a system error.
  NotifyError(code <= ERR_IO && code >= ERR_DODORUZAVE_MISS ? code : ERR_SYS);
  StartEvent();
  return true;
}

int Worker::ProcessEvent(Event& e) {
  m_notify_event_type = NOTIFY_NONE;
  if (DebugOn()) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d): processEvent %s...\n", m_module, __LINE__,
           GetId(), ToUTF8(e.toString()).c_str());
  }
  WorkerAttempt attempt;
  attempt.worker = this;
  attempt.event = &e;
  attempt.whole_content = m_whole_content;
  int rc;
  if (e.isServerEvent()) {
    rc = e.m_type == Event::EV_REMOVE ? m_ops->RemoveLocal(attempt, e.m_path)
                                      : m_ops->DownloadRemote(attempt, e.m_syncID, e.m_path);
  } else {
    rc = e.m_type == Event::EV_REMOVE ? m_ops->RemoveRemote(attempt, e.m_path)
                                      : m_ops->UploadLocal(attempt, e.m_path);
  }
  m_notify_event_type = attempt.notify;
  if (attempt.patch_failed) {
    ++m_patch_err_count;
  }
  return rc;
}

int Worker::DoneEvent(const Event& e) {
  TaskManager* tm = owner();
  m_notify_file_status = FileStatusFor(m_notify_event_type);
  if (m_notify_event_type > NOTIFY_FILTERED) {
    NotifyEvent(m_notify_event_type, e.m_path);
    m_notify_event_type = NOTIFY_NONE;
  }
  if (context() != nullptr && !context()->IsEmpty()) {
    return -1;
  }
  if (e.isExcep()) {
    tm->EraseEventFromExcepList(e);
  }
  const std::string path = ToUTF8(e.m_path);
  if (tm->DoneEvent(e) == 0) {
    if (m_notify_file_status != -1) {
      tm->UpdateFileStatusDatabase(e.m_path, e.isDir(), m_notify_file_status);
      m_notify_file_status = -1;
    }
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d): processing event '%s' done\n", m_module, __LINE__,
           GetId(), path.c_str());
    return 0;
  }
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Worker (%d): processing event '%s' not yet done.\n", m_module,
         __LINE__, GetId(), path.c_str());
  return -1;
}

void Worker::NotifyEvent(NotifyEventType type, const std::wstring& path) {
  Event shown;
  shown.m_type = ShownTypeFor(type);
  shown.m_path = path;
  LOG_AT(L_NOTICE, "[NOTE] %s(%d): event type = %d, path = %s\n", m_module, __LINE__,
         static_cast<int>(shown.m_type), ToUTF8(path).c_str());
  if (shown.isValid()) {
    owner()->NotifyEvent(shown);
  }
}

PooledConnection Worker::BorrowConnection() {
  return PooledConnection(m_pool, &m_abort_flag);
}

int Worker::RequestChannel(Connection* conn) {
  return m_link.RequestChannel(conn);
}

int Worker::ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx) {
  return m_link.ProtoRequestChannel(ch, ctx);
}

int Worker::EstablishConnection(Connection* conn) {
  return m_link.EstablishConnection(conn);
}

int Worker::TestDirectory(const std::wstring& path, uint64_t full_path_bytes) const {
  int rc = m_black_list->TestFullPathSize(full_path_bytes);
  if (rc != 0) {
    return rc;
  }
  return m_black_list->TestDirectoryPath(path);
}

int Worker::TestFile(const std::wstring& path, uint64_t size, uint64_t full_path_bytes) const {
  int rc = m_black_list->TestFullPathSize(full_path_bytes);
  if (rc == 0) {
    rc = m_black_list->TestFileSize(size);
  }
  if (rc == 0) {
    rc = m_black_list->TestFilePath(path);
  }
  return rc;
}

int Worker::CheckFileByPlatform(const std::wstring&) const {
  return 0;
}

std::wstring Worker::GetFullPath(const std::wstring& path) const {
  return m_info->FolderLocGet() + path;
}

std::wstring Worker::GetSession() const {
  return m_info->SessionGet();
}

Worker4::Worker4(TaskManager* owner, TaskContext* ctx, const WorkerEnv& env)
    : Worker("worker-v4", &WorkerBlackList<4>::Get(), owner, ctx, env) {}

Worker4::~Worker4() {
  // The loop must end before this object stops being a Worker4.
  Stop();
}

int Worker4::LoadBlackList(const std::wstring& path) {
  return WorkerBlackList<4>::LoadBlackList(path);
}

Worker3::Worker3(TaskManager* owner, TaskContext* ctx, const WorkerEnv& env)
    : Worker("worker-v3", &WorkerBlackList<3>::Get(), owner, ctx, env) {}

Worker3::~Worker3() {
  Stop();
}

int Worker3::LoadBlackList(const std::wstring& path) {
  return WorkerBlackList<3>::LoadBlackList(path);
}
