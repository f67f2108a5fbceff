/*
 * Runs the server-change pull loop. The stored sync id is read once at start. Each pass then asks
 * the server for the changes since that id over a pooled connection, turns the counted records
 * into Events handed to the task manager in batches, waits until no server event is pending, and
 * only then stores the reply's sync id. Every step returns 0 or a negative ERR_* code. One table,
 * kErrorTable, turns that code into a retry wait and decides whether the user is told. Channel
 * setup, connection state and error reports are left to the ServerLink member.
 */
#include "client/syncer.h"

#include "client/clock.h"
#include "client/connection.h"
#include "client/server_event_path.h"
#include "client/sync_id_store.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"

namespace {

// A failed pull is logged once, as an error in the words of the step that
// failed; the routines that pass the failure on log debug lines, as do the
// channel and protocol layers below.
constexpr const char* kTag = "syncer_debug";

// Expands to a Logger::LogMsg call under the tag kTag; `level` is a Logger level name such as
// L_ERR.
#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

// One row per known code: whether HandleError reports it through NotifyUI, and its Action, with -1
// for a code the puller treats as unexpected.
struct ErrorRow {
  bool notify;
  int action;
};

// Index: minus the error code (ERR_OK down to ERR_DISKFULL).
constexpr ErrorRow kErrorTable[] = {
    {true, Syncer::ACTION_DONE},              // ERR_OK
    {false, Syncer::ACTION_RETRY_LONG_WAIT},  // ERR_INT
    {true, Syncer::ACTION_RETRY},             // ERR_IO
    {false, Syncer::ACTION_RETRY},            // ERR_SYS
    {false, -1},                              // ERR_INVAL
    {false, -1},                              // ERR_PROTO
    {true, Syncer::ACTION_RETRY_LONG_WAIT},   // ERR_AUTH
    {false, Syncer::ACTION_RETRY},            // ERR_SERVER
    {false, -1},                              // ERR_CONFLICT
    {true, Syncer::ACTION_RETRY},             // ERR_TIMEOUT
    {true, Syncer::ACTION_RETRY_LONG_WAIT},   // ERR_VERSION
    {false, -1},                              // ERR_NOENT
    {false, -1},                              // ERR_USER
    {false, -1},                              // ERR_PASSWORD
    {true, Syncer::ACTION_RETRY_LONG_WAIT},   // ERR_BVMDISABLE
    {false, -1},                              // ERR_QUOTA
    {false, -1},                              // ERR_DISKFULL
};
// The table has 17 rows, so this is -16: HandleError accepts codes 0 down to -16 and reads row
// -code, so ERR_IO at -2 reads row 2.
constexpr int kLowestCode = -(static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0])) - 1);

// The puller's words for the section of a record that failed.
const char* RecordFailureText(uint8_t sec) {
  // Turns the section id that the record reader reports as failed into log text; any other id, the
  // path section included, reads as a bad event path.
  switch (sec) {
    case SPROTO_ID_SEQID:
      return "fail to recv sequence id";
    case SPROTO_ID_SID:
      return "fail to recv sync id";
    case SPROTO_ID_FILETYPE:
      return "fail to recv file type";
    case SPROTO_ID_FILESTATUS:
      return "fail to recv file status";
    case SPROTO_ID_FILESIZE:
      return "fail to recv file size";
    case SPROTO_ID_FILEHASH:
      return "fail to recv file hash";
    default:
      return "Bad event path";
  }
}

}  // namespace

// A null SyncerEnv member falls back to the daemon's default. m_link is declared after m_info and
// m_clock, so it is built after them and receives the objects chosen here, never null.
Syncer::Syncer(const char* module, TaskManager* owner, ConnectionPool* pool, const SyncerEnv& env)
    : Task(owner, nullptr),
      m_module(module),
      m_pool(pool),
      m_info(env.info != nullptr ? env.info : SFSysInfo::SFSystemInfoGet(L"/tmp/client.conf")),
      m_clock(env.clock != nullptr ? env.clock : Clock::System()),
      m_sync_ids(env.sync_ids != nullptr ? env.sync_ids : SyncIdStore::EventDB()),
      m_link(kTag, module, "Syncer", m_info, m_clock) {}

// Stop joins the thread first, so DoTask has ended before the members it uses are destroyed.
Syncer::~Syncer() {
  Stop();
}

int Syncer::Init() {
  // A flag left at 1 by an earlier Stop would cancel the channels of the next run at once, and a
  // restarted puller would never pull.
  __atomic_store_n(&m_abort_flag, 0, __ATOMIC_SEQ_CST);
  return 0;
}

int Syncer::Stop() {
  // The flag is raised before Task::Stop so that a read blocked on the puller's thread gives up at
  // once, and the join does not wait out the channel's timeout.
  __atomic_store_n(&m_abort_flag, 1, __ATOMIC_SEQ_CST);
  return Task::Stop();
}

void Syncer::RequestStop() {
  __atomic_store_n(&m_abort_flag, 1, __ATOMIC_SEQ_CST);
  // Raises the same abort flag as Stop, so an exchange in progress ends, before the task is asked
  // to stop.
  Task::RequestStop();
}

int Syncer::Resume() {
  // The link forgets what it reported, so NotifyUI shows an error that persists after the pause
  // once more.
  m_link.ForgetNotified();
  return Task::Resume();
}

bool Syncer::IsConnected() const {
  return m_link.IsConnected();
}

void Syncer::SetConnectionState(ConnectionState s) {
  m_link.SetConnectionState(s);
}

std::wstring Syncer::GetSession() const {
  return m_info->SessionGet();
}

// Every wait goes through the injected Clock, which also receives this task.
int Syncer::Wait(int seconds) {
  return m_clock->Wait(this, seconds);
}

void Syncer::DoTask() {
  uint64_t id = 0;
  // A sync id that cannot be read restarts from 0. Everything is pulled again and nothing is
  // skipped.
  if (m_sync_ids->Get(&id) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): Syncer: failed to get initial sync id ... starts from 0\n",
           m_module, __LINE__);
    id = 0;
  }
  m_sync_id = id;
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Syncer: start working with sync id %llu\n", m_module, __LINE__,
         static_cast<unsigned long long>(m_sync_id));
  while (true) {
    // Built afresh each pass, so no events or reply fields carry over from the previous pull.
    PullEventContext ctx;
    const State state = GetState();
    if (state == STOP) {
      LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Syncer: stop working, now sync id %llu.\n", m_module,
             __LINE__, static_cast<unsigned long long>(m_sync_id));
      return;
    }
    if (state == PAUSE) {
      // While paused, the puller checks its state once a second and does not pull.
      m_clock->SleepMs(1000);
      continue;
    }
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Syncer: pull event since %llu\n", m_module, __LINE__,
           static_cast<unsigned long long>(m_sync_id));
    ctx.from_id = m_sync_id;
    ctx.session = GetSession();
    // For example, a refused session comes back as ERR_AUTH, which HandleError maps to
    // ACTION_RETRY_LONG_WAIT, a 120 s wait.
    const int action = HandleError(PullEvent(ctx));
    // An unexpected code is logged as critical but only retried after kRetrySec; the loop ends on
    // STOP alone.
    if (action < 0) {
      LOG_AT(L_CRIT, "[CRIT] %s(%d): abort()\n", m_module, __LINE__);
      Wait(kRetrySec);
    } else if (action == ACTION_DONE) {
      // The result is not checked: after an interrupted wait the next pass sees STOP, and after a
      // failed store m_sync_id has already moved on.
      ProcessEvents(ctx);
      Wait(0);
    } else if (action == ACTION_RETRY_LONG_WAIT) {
      Wait(kLongRetrySec);
    } else {
      Wait(kRetrySec);
    }
  }
}

int Syncer::PullEvent(PullEventContext& ctx) {
  // Takes a connection from the pool, watched by the abort flag so that Stop can cut a wait in
  // progress.
  PooledConnection conn(m_pool, &m_abort_flag);
  if (conn.get() == nullptr) {
    // The pool is sized for every task that needs a connection; an empty
    // one is a wiring fault, retried rather than fatal.
    LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: no free connection in the pool\n", m_module,
           __LINE__);
    // Returned as ERR_SYS, which the table maps to a plain retry.
    return ERR_SYS;
  }
  Channel* ch = conn.channel();
  if (ch == nullptr) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: the connection has no channel\n", m_module, __LINE__);
    return ERR_SYS;
  }
  // A live connection is reused without a new connect request. On failure the connection is reset,
  // so the next pass sets up a fresh one.
  int rc = RequestChannel(conn.get());
  if (rc < 0) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): PullEvent: fail to establish communication channel\n",
           m_module, __LINE__);
    conn.get()->Reset();
    return rc;
  }
  rc = ProtoPullEvent(*ch, ctx);
  // Runs whatever the outcome. ProtoPullEvent zeroes ctx.alive first, so a failed exchange passes
  // 0, the value of a connection the server closes.
  conn.get()->Update(ctx.alive);
  if (rc < 0) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): PullEvent: fail to pull events. %s.\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  if (ctx.response == SPROTO_RES_OK) {
    return 0;
  }
  // A non-OK response is the server's verdict, not a stream failure, and it maps to an ERR_* code:
  // a session error becomes ERR_AUTH.
  const int code = ProtoResp2ErrorCode(ctx.response);
  LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: response: %s.\n", m_module, __LINE__,
         GetErrorString(code));
  return code;
}

int Syncer::ProtoPullEvent(Channel& ch, PullEventContext& ctx) {
  ctx.alive = 0;
  int rc = ProtoWritePullEventRequest(ch, ctx.session, ctx.from_id);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: fail to send request. %s\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadResponse(ch, SCMD_EVT_PULL, ctx.response);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: fail to recv response. %s\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  // Records follow an OK response only. The alive section below ends every reply, OK or not, and
  // is read either way.
  if (ctx.response == SPROTO_RES_OK) {
    rc = ReadEvents(ch, ctx);
    if (rc < 0) {
      LOG_AT(L_DEBUG, "[DEBUG] %s(%d): PullEvent: fail to recv events. %s\n", m_module, __LINE__,
             GetErrorString(rc));
      // Events still held are dropped. Batches handed over earlier stay queued, and since no sync
      // id is stored, the next pull brings them again.
      ctx.events.clear();
      return rc;
    }
  }
  uint32_t alive = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, alive);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): PullEvent: fail to recv channel alive. %s\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  ctx.alive = alive;
  return 0;
}

int Syncer::ReadEvents(Channel& ch, PullEventContext& ctx) {
  // The server's new sync id; when it equals from_id, nothing has changed.
  int rc = ProtoReadSection(ch, SPROTO_ID_SID, ctx.to_id);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: fail to recv sync id. %s\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  uint64_t count = 0;
  rc = ProtoReadSection(ch, SPROTO_ID_EVT_COUNT, count);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: fail to recv event count. %s\n", m_module, __LINE__,
           GetErrorString(rc));
    return rc;
  }
  // The count is the peer's word: records are appended as they arrive and
  // nothing is reserved for it. A reply that will be applied goes to the
  // task manager a batch at a time, so that no count can exhaust memory.
  const bool applies = ctx.to_id != ctx.from_id;
  // Records must be numbered 0, 1, 2 and so on. This counts every record read, skipped ones
  // included.
  uint32_t expected = 0;
  for (uint64_t i = 0; i < count; ++i) {
    rc = ReadEventRecord(ch, expected, ctx);
    if (rc < 0) {
      return rc;
    }
    ++expected;
    // A reply with an unchanged sync id is never handed over, because ProcessEvents discards it.
    // An applying reply goes over each time the held events reach kPullBatch, so the first 1000 go
    // as the 1000th is read.
    if (applies && ctx.events.size() >= kPullBatch) {
      rc = HandOverEvents(&ctx.events);
      if (rc < 0) {
        return rc;
      }
    }
  }
  return 0;
}

int Syncer::ReadEventRecord(Channel& ch, uint32_t expected, PullEventContext& ctx) {
  EventRecord rec;
  uint8_t failed_sec = 0;
  // A failure inside the record's sections breaks the frame; failed_sec names the section for the
  // log line.
  int rc = ProtoReadEventRecordBytes(ch, rec, failed_sec);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: %s. %s\n", m_module, __LINE__,
           RecordFailureText(failed_sec), GetErrorString(rc));
    return rc;
  }
  // For example, a first record numbered 1 logs "Expect 0 but read 1" and fails the whole pull
  // with ERR_PROTO.
  if (rec.seqid != expected) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: Bad sequence id. Expect %u but read %u\n", m_module,
           __LINE__, expected, rec.seqid);
    return ERR_PROTO;
  }
  // From here on the frame is intact: a bad record is skipped, not fatal.
  const unsigned long long sid = rec.sync_id;
  Event ev;
  // An unacceptable path is logged and 0 is returned: the record has been read whole but is left
  // out, and later records still apply.
  const int verdict = CheckServerEventPath(rec.path, &ev.m_path);
  if (verdict != SPATH_OK) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: skip event %u (sync id %llu), path %s: '%s'\n",
           m_module, __LINE__, rec.seqid, sid, ServerPathVerdictText(verdict),
           PrintableBytes(rec.path).c_str());
    return 0;
  }
  // Only an existing file carries a hash. A NUL byte, or text that does not convert to the native
  // string, skips the record.
  if (rec.IsExistingFile() &&
      (rec.hash.find('\0') != std::string::npos || UTF8ToNativeStr(rec.hash, ev.m_hash) != 0)) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): ReadEvents: skip event %u (sync id %llu), bad hash '%s': %s\n",
           m_module, __LINE__, rec.seqid, sid, PrintableBytes(rec.hash).c_str(),
           ToUTF8(ev.m_path).c_str());
    return 0;
  }
  // Any status other than FS_EXIST becomes a removal, and any type other than SFT_DIR a file.
  ev.m_type = rec.status == FS_EXIST ? Event::EV_CREATE : Event::EV_REMOVE;
  ev.m_mode = Event::F_SERVER | (rec.type == SFT_DIR ? Event::F_DIR : 0);
  ev.m_syncID = rec.sync_id;
  ev.m_size = rec.size;
  ev.m_time = 0;
  ctx.events.push_back(std::move(ev));
  return 0;
}

void Syncer::PushEvents(const std::vector<Event>& events) {
  TaskManager* tm = owner();
  for (const Event& e : events) {
    // Checked first so that the toString text of each event is built only when debug lines are
    // logged.
    if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
      LOG_AT(L_DEBUG, "[DEBUG] %s(%d): ProcessEvents: PushServerEvent: %s\n", m_module, __LINE__,
             ToUTF8(e.toString()).c_str());
    }
    tm->PushServerEvent(e);
  }
}

int Syncer::HandOverEvents(std::vector<Event>* events) {
  PushEvents(*events);
  // Cleared after pushing, so the reader starts its next batch empty.
  events->clear();
  TaskManager* tm = owner();
  // The server waits meanwhile with the rest of the reply; a wait longer
  // than its patience ends the pull, and the next one brings the rest.
  for (int pending = tm->GetPendingServerEvent(); pending >= kMaxPendingServerEvents;
       pending = tm->GetPendingServerEvent()) {
    // A stop ends the reading with ERR_INT, which the table maps to a long wait without a report.
    if (GetState() == STOP) {
      return ERR_INT;
    }
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): ReadEvents: %d server events pending, reading on at %d.\n",
           m_module, __LINE__, pending, kMaxPendingServerEvents - 1);
    m_clock->SleepMs(1000);
  }
  return 0;
}

int Syncer::ProcessEvents(PullEventContext& ctx) {
  // Nothing to apply: the records read are discarded, the stored id stays, and the puller waits
  // kIdleSec.
  if (ctx.to_id == ctx.from_id) {
    return Wait(kIdleSec);
  }
  // Only the last, partial batch is left here; full batches were pushed while the reply was read.
  PushEvents(ctx.events);
  // The id is stored only once every pending server event is done. A stop meanwhile returns -1 and
  // keeps the old id stored, so those changes are pulled again.
  if (WaitForWorkers() < 0) {
    LOG_AT(L_NOTICE,
           "[NOTE] %s(%d): ProcessEvents: interrupted while waiting events being done ...\n",
           m_module, __LINE__);
    return -1;
  }
  // m_sync_id moves on before the store, so a failed Set still leaves later passes pulling from
  // the new id.
  m_sync_id = ctx.to_id;
  const int rc = m_sync_ids->Set(m_sync_id);
  if (rc < 0) {
    // The pass goes on from the new id; only a restart would pull these
    // changes once more, which the workers treat as already applied.
    LOG_AT(L_ERR, "[ERROR] %s(%d): ProcessEvents: failed to store sync id %llu. %s\n", m_module,
           __LINE__, static_cast<unsigned long long>(m_sync_id), GetErrorString(rc));
    return rc;
  }
  return 0;
}

int Syncer::WaitForWorkers() {
  SetConnectionState(ServerLink::IDLE);
  TaskManager* tm = owner();
  while (true) {
    const int pending = tm->GetPendingServerEvent();
    // Waits until no server event is pending at all, not only the events of this pass.
    if (pending < 1) {
      return 0;
    }
    if (GetState() == STOP) {
      LOG_AT(L_WARNING, "[WARNING] %s(%d): Program stopped while syncing files ...\n", m_module,
             __LINE__);
      return -1;
    }
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Wait for workers (still %d pending server events).\n",
           m_module, __LINE__, pending);
    m_clock->SleepMs(1000);
  }
}

// RequestChannel, ProtoRequestChannel and EstablishConnection hand the work to ServerLink, which
// keeps the connection state.
int Syncer::RequestChannel(Connection* conn) {
  return m_link.RequestChannel(conn);
}

int Syncer::ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx) {
  return m_link.ProtoRequestChannel(ch, ctx);
}

int Syncer::EstablishConnection(Connection* conn) {
  return m_link.EstablishConnection(conn);
}

int Syncer::HandleError(int code) {
  // Positive codes and codes below the table are rejected before indexing, so kErrorTable[-code]
  // stays in range.
  if (code > 0 || code < kLowestCode) {
    LOG_AT(L_CRIT, "[CRIT] %s(%d): Syncer: unknown error code [%d].\n", m_module, __LINE__, code);
    return -1;
  }
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): Syncer: HandleError: %s.\n", m_module, __LINE__,
         GetErrorString(code));
  const ErrorRow& row = kErrorTable[-code];
  // Reports only rows marked notify. NotifyUI gives 1 only when the link did report, so repeated
  // codes and an I/O run still short of its report time give 0.
  const int notified = row.notify ? NotifyUI(code) : 0;
  if (row.action < 0) {
    LOG_AT(L_CRIT, "[CRIT] %s(%d): Syncer: unexpected error code [%d].\n", m_module, __LINE__,
           code);
    return row.action;
  }
  // An I/O error or timeout turns into the long wait only once it has been reported, after an I/O
  // run of kIoErrorReportSec (30 s). Until then it retries every 3 s.
  if ((code == ERR_IO || code == ERR_TIMEOUT) && notified) {
    return ACTION_RETRY_LONG_WAIT;
  }
  return row.action;
}

int Syncer::NotifyUI(int code) {
  return m_link.NotifyError(code, owner());
}
