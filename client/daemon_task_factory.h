// The tasks the daemon's task manager runs.
#ifndef DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_
#define DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_

#include "client/expander.h"
#include "client/syncer.h"
#include "client/task_services.h"

// Creates the connection pool for the configured connection kind, the
// expander, and the puller and the workers of the configured protocol
// version on the task manager's pool. The workers carry events out through the operations built
// so far (DaemonWorkerOps). What the SyncerEnv names is borrowed and must
// outlive every task made here; the workers use its configuration and
// clock. Called by the task manager's constructor, on its thread.
class DaemonTaskFactory : public TaskFactory {
 public:
  // `env` as for the puller; the default is the daemon's own services.
  // `expander`: an empty folder is the configured one, with the configured
  // max_delete_percent.
  explicit DaemonTaskFactory(const SyncerEnv& env = SyncerEnv(),
                             const ExpanderEnv& expander = ExpanderEnv())
      : m_env(env), m_expander(expander) {}

  ConnectionPool* NewConnectionPool(int proto_version, int size) override;
  Task* NewExpander(TaskManager* owner) override;
  // Syncer3 for protocol 3, Syncer4 otherwise, on owner's pool.
  Task* NewSyncer(TaskManager* owner, int proto_version) override;
  // Worker3 for protocol 3, Worker4 otherwise, on owner's pool.
  Task* NewWorker(TaskManager* owner, TaskContext* ctx, int proto_version) override;

 private:
  const SyncerEnv m_env;
  const ExpanderEnv m_expander;
};

#endif  // DODORUZAVE_CLIENT_DAEMON_TASK_FACTORY_H_
