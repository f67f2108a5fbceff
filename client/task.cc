#include "client/task.h"

#include <string.h>

#include <chrono>

#include "lib/base/log.h"

namespace {
const char kTag[] = "client_task_debug";
}  // namespace

std::atomic<int> Task::task_count{0};

Task::Task(TaskManager* owner, TaskContext* ctx)
    : m_owner(owner), m_ctx(ctx), m_task_id(task_count.fetch_add(1)) {}

Task::~Task() {
  // A subclass that must stop its own loop first calls Stop in its own
  // destructor; by now its DoTask no longer exists to be run.
  Task::Stop();
}

int Task::Run() {
  MutexLock hold(&m_state_mutex);
  if (m_state != STOP) {
    return 0;
  }
  m_state = RUN;
  int rc = pthread_create(&m_tid, nullptr, &Task::Exec, this);
  if (rc != 0) {
    m_state = STOP;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] task(%d): task %d: cannot start thread: %s\n",
                   __LINE__, m_task_id, strerror(rc));
    return -1;
  }
  m_joinable = true;
  return 0;
}

void* Task::Exec(void* arg) {
  static_cast<Task*>(arg)->DoTask();
  return nullptr;
}

int Task::Pause() {
  SetState(PAUSE);
  return 0;
}

int Task::Resume() {
  SetState(RUN);
  return 0;
}

int Task::Stop() {
  pthread_t tid;
  {
    MutexLock hold(&m_state_mutex);
    if (m_state == STOP && !m_joinable) {
      return 0;
    }
    m_state = STOP;
    m_state_cv.notify_all();
    if (!m_joinable) {
      return 0;
    }
    if (pthread_equal(m_tid, pthread_self())) {
      // Joining itself would hang; the loop sees STOP and returns, and the
      // controlling thread's Stop joins it.
      return 0;
    }
    m_joinable = false;
    tid = m_tid;
  }
  int rc = pthread_join(tid, nullptr);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] task(%d): task %d: join failed: %s\n", __LINE__,
                   m_task_id, strerror(rc));
  }
  return 0;
}

void Task::RequestStop() {
  SetState(STOP);
}

Task::State Task::GetState() const {
  MutexLock hold(&m_state_mutex);
  return m_state;
}

void Task::SetState(State s) {
  MutexLock hold(&m_state_mutex);
  m_state = s;
  m_state_cv.notify_all();
}

int Task::Wait(int seconds) {
  if (seconds < 1) {
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MutexLock hold(&m_state_mutex);
  const bool left_run = m_state_cv.wait_until(
      hold, until, [this]() REQUIRES(m_state_mutex) { return m_state != RUN; });
  return left_run ? -1 : 0;
}
