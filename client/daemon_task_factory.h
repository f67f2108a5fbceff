// The tasks the daemon's task manager runs.
#ifndef DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_
#define DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_

#include "client/syncer.h"
#include "client/task_services.h"

class ConnectionPool;

// Creates the puller of the configured protocol version on the given pool;
// the workers and the expander join as their classes arrive (until then
// there are none). The pool and what the SyncerEnv names are borrowed: they
// must outlive every task made here. Called by the task
// manager's constructor, on its thread.
class DaemonTaskFactory : public TaskFactory {
 public:
  // `env` as for the puller; the default is the daemon's own services.
  explicit DaemonTaskFactory(ConnectionPool* pool, const SyncerEnv& env = SyncerEnv())
      : m_pool(pool), m_env(env) {}

  Task* NewExpander(TaskManager* owner) override;
  // Syncer3 for protocol 3, Syncer4 otherwise.
  Task* NewSyncer(TaskManager* owner, int proto_version) override;
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto_version) override;

 private:
  ConnectionPool* const m_pool;
  const SyncerEnv m_env;
};

#endif  // DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_
