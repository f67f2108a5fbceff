// The worker's error policy: what each result of an attempt leads to, and
// when an event is given up.
#include "client/worker.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

struct ErrorRow {
  bool notify;
  int action;
};

// Index: minus the error code (ERR_OK down to ERR_DISKFULL).
constexpr ErrorRow kErrorTable[] = {
    {true, Worker::ACTION_DONE},             // ERR_OK
    {false, Worker::ACTION_ABORT},           // ERR_INT
    {true, Worker::ACTION_RETRY},            // ERR_IO
    {false, Worker::ACTION_RETRY},           // ERR_SYS
    {false, -1},                             // ERR_INVAL
    {false, -1},                             // ERR_PROTO
    {true, Worker::ACTION_RETRY_LONG_WAIT},  // ERR_AUTH
    {false, Worker::ACTION_RETRY},           // ERR_SERVER
    {false, -1},                             // ERR_CONFLICT
    {true, Worker::ACTION_RETRY},            // ERR_TIMEOUT
    {true, Worker::ACTION_RETRY_LONG_WAIT},  // ERR_VERSION
    {false, -1},                             // ERR_NOENT
    {false, -1},                             // ERR_USER
    {false, -1},                             // ERR_PASSWORD
    {true, Worker::ACTION_RETRY_LONG_WAIT},  // ERR_BVMDISABLE
    {true, Worker::ACTION_ABORT_EXCEPTION},  // ERR_QUOTA
    {true, Worker::ACTION_ABORT_EXCEPTION},  // ERR_DISKFULL
};
constexpr int kLowestCode = -(static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0])) - 1);

// ERR_SYS results in a row before the event is given up.
constexpr int kMaxSysErrors = 3;
// Deltas in a row that would not apply before the whole content is asked.
constexpr unsigned kMaxPatchErrors = 2;

// Failures every event would meet alike while they last (the server out of
// reach, the account or the version refused, the service switched off):
// they say nothing about the event, so they do not use up its attempts. The
// event waits with its worker instead of the whole queue being set aside,
// and delayed, for the length of an outage.
bool SharedFailure(int code) {
  switch (code) {
    case ERR_IO:
    case ERR_TIMEOUT:
    case ERR_AUTH:
    case ERR_VERSION:
    case ERR_BVMDISABLE:
      return true;
    default:
      return false;
  }
}

}  // namespace

int Worker::HandleError(int code) {
  if (code > 0 || code < kLowestCode) {
    LOG_AT(L_CRIT, "[CRIT] %s(%d): Worker (%d): unknown error code [%d].\n", m_module, __LINE__,
           GetId(), code);
    return -1;
  }
  LOG_AT(L_INFO, "[INFO] %s(%d): Worker (%d): HandleError: %s.\n", m_module, __LINE__, GetId(),
         GetErrorString(code));
  const ErrorRow& row = kErrorTable[-code];
  const int notified = row.notify ? NotifyError(code) : 0;
  if (row.action < 0) {
    LOG_AT(L_CRIT, "[CRIT] %s(%d): Worker (%d): unexpected error code [%d].\n", m_module, __LINE__,
           GetId(), code);
    return row.action;
  }
  int action = row.action;
  if (code == ERR_SYS) {
    if (++m_sys_err_count > kMaxSysErrors) {
      action = ACTION_ABORT_EXCEPTION;
    }
    if (m_patch_err_count > kMaxPatchErrors) {
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): Worker (%d): patch error count has reached limit, event will be "
             "dropped.\n",
             m_module, __LINE__, GetId());
      // Nothing is dropped: the delta is what keeps failing, not the event.
      LOG_AT(L_NOTICE, "[NOTE] %s(%d): Worker (%d): asking for the whole content instead\n",
             m_module, __LINE__, GetId());
      action = ACTION_RETRY_WHOLE;
    }
    return action;
  }
  m_sys_err_count = 0;
  m_patch_err_count = 0;
  if ((code == ERR_IO || code == ERR_TIMEOUT) && notified) {
    action = ACTION_RETRY_LONG_WAIT;
  }
  return action;
}

bool Worker::GivesUp(int code, int action, int attempts) {
  if (action < 0 || action == ACTION_ABORT_EXCEPTION) {
    return true;
  }
  if (action == ACTION_DONE || SharedFailure(code)) {
    return false;
  }
  return attempts >= kMaxAttempts;
}

int Worker::NotifyError(int code) {
  return m_link.NotifyError(code, owner());
}
