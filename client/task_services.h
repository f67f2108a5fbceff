// What the task manager calls out to: the tasks it creates and the stores
// and channel it reports to. Each is an interface so that it joins when the
// code behind it exists; nullptr means "absent" and the task manager then
// skips that call.
#ifndef DODORUZAVE_CLIENT_TASK_SERVICES_H_
#define DODORUZAVE_CLIENT_TASK_SERVICES_H_

#include <string>
#include <vector>

class ConnectionPool;
class Event;
class Task;
class TaskContext;
class TaskManager;

// Creates the task manager's tasks. Each call returns a new task that the
// task manager owns and deletes, or nullptr where that task does not exist.
// `proto_version` is 3 or 4.
class TaskFactory {
 public:
  virtual ~TaskFactory() = default;
  virtual Task* NewExpander(TaskManager* owner) = 0;
  virtual Task* NewSyncer(TaskManager* owner, int proto_version) = 0;
  virtual Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto_version) = 0;
  // The connections the puller and the workers share, `size` of them; the
  // task manager owns the result and makes it before any task. nullptr:
  // the tasks make no connections.
  virtual ConnectionPool* NewConnectionPool(int /*proto_version*/, int /*size*/) { return nullptr; }
};

// The published per-path status store read by the file manager's overlays.
// Paths are full local paths. Both return 0 or a negative code. Called with
// the task manager's mutex held, so an implementation must not call back
// into the task manager, nor wait for the database, which other processes
// may hold locked: it queues the write (the daemon's store writes batches
// on a thread of its own).
class FileStatusStore {
 public:
  virtual ~FileStatusStore() = default;
  // file_type: 0 file, 1 directory; sync_status: 1 synced, 2 syncing,
  // 3 unsupported.
  virtual int SetFileSyncStat(const std::wstring& full_path, int file_type, int sync_status) = 0;
  // Removes the record of the path and of everything below it.
  virtual int RmFileSyncStat(const std::wstring& full_path) = 0;
};

// The channel to the user interface. WriteEvent carries the overall state
// (10 syncing, 11 idle) or an error code; WriteFileEvent a file that was
// synchronised. WriteEvent is called with the task manager's mutex held, so
// an implementation only queues the message: a user interface that stops
// reading must not hold every worker up.
class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual int WriteEvent(int code) = 0;
  virtual int WriteFileEvent(const Event& e) = 0;
};

// The persisted list of events that failed and are to be retried. Erase is
// also called with the task manager's mutex held (a newer server event
// supersedes a record), so an implementation must not call back into the
// task manager; it is called from several threads.
class ExcepListStore {
 public:
  virtual ~ExcepListStore() = default;
  // Records `e` under its origin (local or server) and path, replacing the
  // record of that origin and path: a local and a server failure of one path
  // are two records.
  virtual void Add(const Event& e) = 0;
  // Removes the record of e's origin and path, if any.
  virtual void Erase(const Event& e) = 0;
  // Every record, in path order.
  virtual std::vector<Event> Load() = 0;
};

struct TaskManagerServices {
  TaskFactory* tasks = nullptr;
  FileStatusStore* file_status = nullptr;
  UserNotifier* notifier = nullptr;
  ExcepListStore* excep_list = nullptr;
  // The watched folder; file status records carry it in front of the event
  // path.
  std::wstring watched_folder;
};

#endif  // DODORUZAVE_CLIENT_TASK_SERVICES_H_
