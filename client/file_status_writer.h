// The task manager's file status store: status writes are queued and a
// thread of their own writes them to the file status database in batches.
#ifndef DODORUZAVE_CLIENT_FILE_STATUS_WRITER_H_
#define DODORUZAVE_CLIENT_FILE_STATUS_WRITER_H_

#include <condition_variable>
#include <string>
#include <thread>

#include "client/task_services.h"
#include "lib/base/mono_clock.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/file_status_batch.h"

// Other processes read the database and may hold its lock for as long as
// they like (a file manager extension, sqlite3 in a terminal). The task
// manager calls SetFileSyncStat and RmFileSyncStat with its mutex held, so
// they only queue: nothing waits for the database there. The writer thread
// takes everything queued as one batch and writes it in one transaction,
// waiting at most `busy_ms` for a lock. Each transaction costs the disk
// several flushes (journal, database, folder), more than a worker's whole
// transfer of a small file: so after the first change of a batch the writer
// lets further changes gather for `gather_ms` (a path's syncing and synced
// states then often meet in one entry), and never more often than that. A
// stop ends the gathering at once; a batch that could not be written
// is kept, joined by what was queued meanwhile (one entry per path), and
// tried again every `retry_ms`.
//
// FileStatusDB::initialize must have run. Start and Stop are called by the
// owner (the process entry), the store operations from any thread. The
// owner keeps the writer until the task manager that uses it is gone.
class FileStatusWriter : public FileStatusStore {
 public:
  struct Options {
    int busy_ms = 200;
    int retry_ms = 500;
    int gather_ms = 100;
    // How long Stop keeps trying to write what is still queued.
    int stop_flush_ms = 5000;
    MonoClock* clock = nullptr;  // nullptr: the system's
  };

  FileStatusWriter();
  explicit FileStatusWriter(const Options& options);
  ~FileStatusWriter() override;
  FileStatusWriter(const FileStatusWriter&) = delete;
  FileStatusWriter& operator=(const FileStatusWriter&) = delete;

  void Start() EXCLUDES(m_mutex);
  // Writes what is queued, trying for up to stop_flush_ms while a lock is
  // held (then drops it, logged), and ends the thread. Writes queued after
  // Stop are written by no one.
  void Stop() EXCLUDES(m_mutex);

  // 0 once queued; ERR_INVAL for a path that is not Unicode.
  int SetFileSyncStat(const std::wstring& full_path, int file_type, int sync_status) override
      EXCLUDES(m_mutex);
  int RmFileSyncStat(const std::wstring& full_path) override EXCLUDES(m_mutex);

  // Waits up to `ms` until everything queued so far is written; true then.
  bool WaitWritten(int ms) EXCLUDES(m_mutex);

 private:
  void Loop() EXCLUDES(m_mutex);
  bool AllWrittenLocked() const REQUIRES(m_mutex) {
    return m_queued.empty() && m_unwritten.empty() && !m_writing;
  }

  const Options m_options;
  MonoClock* const m_clock;
  Mutex m_mutex;
  std::condition_variable_any m_cv;
  FileStatusBatch m_queued GUARDED_BY(m_mutex);
  // The batch that the last write could not write; older than m_queued.
  FileStatusBatch m_unwritten GUARDED_BY(m_mutex);
  bool m_writing GUARDED_BY(m_mutex) = false;
  bool m_stop GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

#endif  // DODORUZAVE_CLIENT_FILE_STATUS_WRITER_H_
