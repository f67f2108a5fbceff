// The threaded task base class.
#ifndef DODORUZAVE_CLIENT_TASK_H_
#define DODORUZAVE_CLIENT_TASK_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

class TaskManager;
class TaskContext;

// One long-running activity on its own thread: a worker, the server event
// puller, the expander, the change detector. Subclasses put their loop in
// DoTask, which runs while the state is not STOP, does no work while it is
// PAUSE, and calls Wait (or checks GetState) between steps of long work so
// that Pause and Stop take effect within about a second.
//
// A subclass whose DoTask uses the subclass's own members calls Stop in its
// own destructor: by the time ~Task runs, those members are gone.
//
// Owns its thread (joined by Stop and by the destructor); the owner and the
// context are not owned. Run, Pause, Resume and Stop are called from one
// controlling thread (the main thread), never from the task's own thread;
// GetState and Wait are for the task's thread; the state and the thread
// handle are guarded by m_state_mutex.
class Task {
 public:
  enum State { RUN = 0, PAUSE = 1, STOP = 2 };

  // A new task is STOP and gets the next process-wide serial number.
  Task(TaskManager* owner, TaskContext* ctx);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual int Init() { return 0; }
  virtual int Pause();
  virtual int Resume();
  // Sets STOP and joins the thread; 0 at once when already STOP.
  virtual int Stop() EXCLUDES(m_state_mutex);
  // Asks the loop to end without waiting for it: the state becomes STOP,
  // and a task that may block in I/O also cancels that. Stop then joins.
  // Lets the controlling thread stop several tasks at once instead of
  // paying each one's way out in turn.
  virtual void RequestStop();
  virtual void DoTask() {}
  // Whether the task holds a working server connection; tasks without one
  // say false.
  virtual bool IsConnected() const { return false; }

  // Starts the thread on DoTask. 0: started, or already running (nothing
  // done); -1: the thread could not be created (the state is STOP again).
  int Run() EXCLUDES(m_state_mutex);

  State GetState() const EXCLUDES(m_state_mutex);
  void SetState(State s) EXCLUDES(m_state_mutex);
  int GetId() const { return m_task_id; }
  TaskManager* owner() const { return m_owner; }
  TaskContext* context() const { return m_ctx; }

  // Sleeps `seconds` while the state stays RUN. 0: slept the whole time (or
  // seconds < 1); -1: the state was not RUN at entry, or left RUN meanwhile
  // (the wait ends as the state changes; an idle task wakes for nothing
  // else).
  int Wait(int seconds) EXCLUDES(m_state_mutex);

  // The step of the waits that poll the state (a worker letting a file
  // settle, the expander).
  static constexpr int kWaitStepMs = 100;

 protected:
  TaskManager* const m_owner;
  TaskContext* const m_ctx;

 private:
  static void* Exec(void* arg);

  mutable Mutex m_state_mutex;
  // Told of every change of m_state; Wait waits on it.
  std::condition_variable_any m_state_cv;
  State m_state GUARDED_BY(m_state_mutex) = STOP;
  pthread_t m_tid GUARDED_BY(m_state_mutex) = {};
  bool m_joinable GUARDED_BY(m_state_mutex) = false;
  const int m_task_id;

  static std::atomic<int> task_count;
};

#endif  // DODORUZAVE_CLIENT_TASK_H_
