/*
 * Implements the queueing status store. SetFileSyncStat and RmFileSyncStat turn the path into
 * UTF-8 and record the change in m_queued under m_mutex. Loop, on its own thread, moves m_queued
 * into m_unwritten and writes that batch with the mutex released. m_writing marks a write in
 * flight, so WaitWritten does not report success while the changes are held in neither batch.
 * Every change of state is followed by notify_all on the one condition variable, which wakes both
 * the writer thread and any waiters.
 */
#include "client/file_status_writer.h"

#include <chrono>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/file_status_db.h"

namespace {

const char kTag[] = "fstat_db_debug";

int PathOf(const std::wstring& full_path, std::string* out) {
  // An empty path or a failed conversion is refused before anything is queued.
  if (full_path.empty() || NativeStrToUTF8(full_path, *out) != 0) {
    return ERR_INVAL;
  }
  return 0;
}

}  // namespace

FileStatusWriter::FileStatusWriter() : FileStatusWriter(Options()) {}

FileStatusWriter::FileStatusWriter(const Options& options)
    : m_options(options), m_clock(options.clock != nullptr ? options.clock : MonoClock::System()) {}

FileStatusWriter::~FileStatusWriter() {
  Stop();
}

void FileStatusWriter::Start() {
  MutexLock hold(&m_mutex);
  if (m_thread.joinable()) {
    return;
  }
  m_stop = false;
  // While the thread is joinable a second Start returns at once; once Stop has joined it, Start
  // clears m_stop and runs a new thread.
  m_thread = std::thread([this] { Loop(); });
}

void FileStatusWriter::Stop() {
  {
    MutexLock hold(&m_mutex);
    m_stop = true;
  }
  // The notify comes after the lock is released and wakes the writer from its gathering or retry
  // pause.
  m_cv.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

int FileStatusWriter::SetFileSyncStat(const std::wstring& full_path, int file_type,
                                      int sync_status) {
  std::string path;
  const int rc = PathOf(full_path, &path);
  if (rc != 0) {
    return rc;
  }
  {
    MutexLock hold(&m_mutex);
    m_queued.Set(path, file_type, sync_status);
  }
  m_cv.notify_all();
  return 0;
}

int FileStatusWriter::RmFileSyncStat(const std::wstring& full_path) {
  std::string path;
  const int rc = PathOf(full_path, &path);
  if (rc != 0) {
    return rc;
  }
  {
    MutexLock hold(&m_mutex);
    m_queued.Remove(path);
  }
  m_cv.notify_all();
  return 0;
}

bool FileStatusWriter::WaitWritten(int ms) {
  MutexLock hold(&m_mutex);
  return m_cv.wait_for(hold, std::chrono::milliseconds(ms),
                       [this]() REQUIRES(m_mutex) { return AllWrittenLocked(); });
}

void FileStatusWriter::Loop() {
  MutexLock hold(&m_mutex);
  int64_t give_up_at = -1;
  bool warned = false;
  for (;;) {
    if (m_unwritten.empty()) {
      // With nothing held back, the writer sleeps until something is queued or a stop comes, then
      // lets changes gather for gather_ms; a stop cuts the gathering short.
      m_cv.wait(hold, [this]() REQUIRES(m_mutex) { return m_stop || !m_queued.empty(); });
      if (!m_stop && m_options.gather_ms > 0) {
        m_cv.wait_for(hold, std::chrono::milliseconds(m_options.gather_ms),
                      [this]() REQUIRES(m_mutex) { return m_stop; });
      }
    } else if (!m_stop) {
      // A lock held the last batch back: look again after a pause, with
      // whatever was queued meanwhile.
      m_cv.wait_for(hold, std::chrono::milliseconds(m_options.retry_ms),
                    [this]() REQUIRES(m_mutex) { return m_stop; });
    } else {
      // While stopping with a batch held back, the pause between tries is a quarter of retry_ms
      // plus one: 126 ms for 500.
      m_cv.wait_for(hold, std::chrono::milliseconds(m_options.retry_ms / 4 + 1));
    }
    if (m_stop && give_up_at < 0) {
      // The stop deadline is fixed once, on the first pass that sees m_stop, so later tries do not
      // push it back.
      give_up_at = m_clock->NowMs() + m_options.stop_flush_ms;
    }
    // m_unwritten holds the older changes, so the queued ones are appended to it and not the other
    // way round.
    m_unwritten.Append(m_queued);
    m_queued = FileStatusBatch();
    // With nothing to write, waiters are told that all is written, and a stop ends the thread.
    if (m_unwritten.empty()) {
      m_cv.notify_all();
      if (m_stop) {
        return;
      }
      continue;
    }
    const std::vector<FileStatusChange> changes = m_unwritten.Changes();
    // m_writing keeps AllWrittenLocked false while the mutex is released, so the store calls can
    // still queue during the database write.
    m_writing = true;
    hold.unlock();
    const int rc = FileStatusDB::ApplyBatch(changes, m_options.busy_ms);
    hold.lock();
    m_writing = false;
    if (rc == 0) {
      // After a successful write the batch is cleared; anything queued during the write stays in
      // m_queued for the next pass.
      m_unwritten = FileStatusBatch();
      if (warned) {
        Logger::LogMsg(Logger::L_NOTICE, kTag,
                       "[NOTE] file-status-db(%d): status writes go through again\n", __LINE__);
        warned = false;
      }
      m_cv.notify_all();
      continue;
    }
    // The warning is logged once for each run of failures and is reset by the notice after the
    // next success.
    if (!warned) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] file-status-db(%d): status of %zu paths not written yet (%s); "
                     "trying again\n",
                     __LINE__, m_unwritten.size(), GetErrorString(rc));
      warned = true;
    }
    // Once the deadline has passed while stopping, the held batch is dropped with an error log and
    // the thread ends.
    if (m_stop && m_clock->NowMs() >= give_up_at) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] file-status-db(%d): status of %zu paths dropped at shutdown: %s\n",
                     __LINE__, m_unwritten.size(), GetErrorString(rc));
      m_unwritten = FileStatusBatch();
      m_cv.notify_all();
      return;
    }
  }
}
