#include "client/daemon_task_factory.h"

#include "client/syncer.h"

Task* DaemonTaskFactory::NewExpander(TaskManager*) {
  return nullptr;
}

Task* DaemonTaskFactory::NewSyncer(TaskManager* owner, int proto_version) {
  if (proto_version == 3) {
    return new Syncer3(owner, m_pool, m_env);
  }
  return new Syncer4(owner, m_pool, m_env);
}

Task* DaemonTaskFactory::NewWorker(TaskManager*, TaskContext*, int) {
  return nullptr;
}
