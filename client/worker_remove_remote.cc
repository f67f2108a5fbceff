// A local removal applied to the server, and its exchange.
#include <algorithm>
#include <ctime>

#include "client/connection.h"
#include "client/file_event_db.h"
#include "client/server_link.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "client/worker_remove.h"
#include "client/worker_remove_rescan.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/fs.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

// The connection pattern of every server operation around the exchange.
int RemoveObject(Worker* w, RemoveContext& ctx) {
  PooledConnection conn = w->BorrowConnection();
  if (conn.channel() == nullptr) {
    // The pool holds one connection per task; an empty one is a wiring
    // fault, retried rather than fatal.
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveRemote: no connection to use\n", w->module(), __LINE__);
    return ERR_SYS;
  }
  int rc = w->RequestChannel(conn.get());
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveRemote: Failed to establish communication channel. %s\n",
           w->module(), __LINE__, GetErrorString(rc));
    conn.get()->Reset();
    return rc;
  }
  rc = ProtoRemoveObject(*conn.channel(), ctx, w->module());
  conn.get()->Update(ctx.response.alive);
  return rc;
}

// The server holds a change below the directory that this client has not
// seen: a rescan sorts out what below it still has to go, unless one was
// queued a short while ago, in which case the removal waits.
int RescanDirectory(Worker* w, const std::wstring& path) {
  const std::string path8 = ToUTF8(path);
  if (!RemoveRescans().Take(path, time(nullptr))) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): RemoveRemote: '%s' was rescanned a short while ago; the removal waits "
           "for the server's change to arrive\n",
           w->module(), __LINE__, path8.c_str());
    return ERR_SERVER;
  }
  Event rescan;
  rescan.m_type = Event::EV_CREATE;
  rescan.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
  rescan.m_path = path;
  LOG_AT(L_INFO, "[INFO] %s(%d): RemoveRemote: rescan directory '%s'\n", w->module(), __LINE__,
         path8.c_str());
  if (w->owner() != nullptr) {
    w->owner()->PushLocalEvent(rescan);
  }
  return 0;
}

}  // namespace

int ProtoRemoveObject(Channel& ch, RemoveContext& ctx, const char* module,
                      SectionFailure* failure) {
  const SectionLog log = {kTag, module};
  ctx.response.alive = 0;
  SectionWriter w(ch, log);
  w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_REMOVE, 0, ctx.request.session); },
         "RemoveRequest: failed to send basic request. %s.\n");
  w.Step([&] { return ProtoWriteObjectId(ch, ctx.request.obj); },
         "RemoveRequest: failed to send object id. %s.\n");
  w.Flush("RemoveRequest: failed to send data. %s.\n");
  SectionReader r(w);
  int code = 0;
  uint32_t alive = 0;
  r.Response(SCMD_EVT_REMOVE, code, "RemoveResponse: failed to recv response code. %s.\n");
  // The keep-alive follows whatever the code.
  r.Section(SPROTO_ID_ALIVE, alive, "RemoveResponse: failed to recv channel alive. %s.\n");
  if (r.ok()) {
    ctx.response.code = code;
    ctx.response.alive = alive;
  }
  return r.Done(failure);
}

int RemoveRemote(WorkerAttempt& attempt, const std::wstring& path) {
  Worker* w = attempt.worker;
  const std::string path8 = ToUTF8(path);
  FILE_INFO st;
  const int seen = FSStat(w->GetFullPath(path), st);
  if (seen < 0) {
    // Only an object known to be gone is removed on the server: one that
    // cannot be examined may well be there. A path the file layer refuses
    // (a symbolic link on the way) stays refused however soon it is tried
    // again, so that event is set aside at once rather than retried in a row.
    LOG_AT(L_WARNING,
           "[WARNING] %s(%d): RemoveRemote: cannot tell whether '%s' is still there; nothing "
           "removed\n",
           w->module(), __LINE__, path8.c_str());
    return seen == ERR_INVAL ? ERR_INVAL : ERR_SYS;
  }
  if (st.isExist) {
    LOG_AT(L_WARNING, "[WARNING] %s(%d): RemoveRemote: File '%s' cannot be removed\n", w->module(),
           __LINE__, path8.c_str());
    RemoveRescans().Forget(path);
    return 0;
  }
  ClientFileEventInfo rec;
  const int found = FileEventDB::getEventInfo(path, rec);
  if (found == ERR_NOENT) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveRemote: File '%s' cannot be removed (no record)\n",
           w->module(), __LINE__, path8.c_str());
    RemoveRescans().Forget(path);
    return 0;
  }
  if (found < 0) {
    return ERR_SYS;
  }
  if (rec.isExist == FS_DEL) {
    LOG_AT(L_INFO, "[INFO] %s(%d): RemoveRemote: file '%s' has already been removed.\n",
           w->module(), __LINE__, path8.c_str());
    return 0;
  }
  return RemoveRecordedObject(attempt, path, rec);
}

int RemoveRecordedObject(WorkerAttempt& attempt, const std::wstring& path,
                         const ClientFileEventInfo& rec) {
  Worker* w = attempt.worker;
  const std::string path8 = ToUTF8(path);
  uint64_t known = rec.syncID;
  if (rec.IsDir()) {
    // A directory's record gives the newest sync id recorded below it,
    // which may be this client's own upload, newer than another client's
    // change below it that the puller has not brought yet. The server
    // would take that change along; only what has been pulled is seen.
    uint64_t pulled = 0;
    if (FileEventDB::getSyncId(pulled) < 0) {
      return ERR_SYS;
    }
    known = std::min(known, pulled);
  }
  RemoveContext ctx;
  ctx.request.session = w->GetSession();
  ctx.request.obj.sync_id = known;
  ctx.request.obj.path = path;
  const int rc = RemoveObject(w, ctx);
  if (rc < 0) {
    LOG_AT(L_INFO, "[INFO] %s(%d): RemoveRemote: failed to remove object (%s). %s.\n", w->module(),
           __LINE__, path8.c_str(), GetErrorString(rc));
    return rc;
  }
  switch (ctx.response.code) {
    case SPROTO_RES_OK:
      break;
    case SPROTO_RES_NOENT:
      LOG_AT(L_INFO,
             "[INFO] %s(%d): RemoveRemote: Fake event on '%s' ... how did you do that? remove "
             "local entry anyway.\n",
             w->module(), __LINE__, path8.c_str());
      break;
    case SPROTO_RES_WAIT:
      LOG_AT(L_INFO,
             "[INFO] %s(%d): RemoveRemote: Object '%s' on the server is modified, abort anyway\n",
             w->module(), __LINE__, path8.c_str());
      if (rec.IsDir()) {
        return RescanDirectory(w, path);
      }
      // The server's version of the file arrives through the puller.
      break;
    default: {
      const int code = ProtoResp2ErrorCode(ctx.response.code);
      LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveRemote: Failed to remove '%s'. %s\n", w->module(),
             __LINE__, path8.c_str(), GetErrorString(code));
      return code;
    }
  }
  RemoveRescans().Forget(path);
  const int db = FileEventDB::rmEventInfoV3(path);
  if (db != 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): RemoveRemote: Failed to update local event database. Error code = %d\n",
           w->module(), __LINE__, db);
    return ERR_SYS;
  }
  attempt.notify = NOTIFY_CLIENT_REMOVE;
  return 0;
}
