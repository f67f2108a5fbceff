/*
 * Builds the pool, expander, syncer and workers the task manager asks for. It picks the version 3
 * or 4 class by proto_version and reads the configuration from /tmp/client.conf when the SyncerEnv
 * names no SFSysInfo.
 */
#include "client/daemon_task_factory.h"

#include "client/connection_pool.h"
#include "client/expander.h"
#include "client/syncer.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/worker.h"

ConnectionPool* DaemonTaskFactory::NewConnectionPool(int proto_version, int size) {
  const SFSysInfo* info =
      m_env.info != nullptr ? m_env.info : SFSysInfo::SFSystemInfoGet(L"/tmp/client.conf");
  // release hands ownership of the pool to the caller, and the factory keeps no pointer to it.
  return ConnectionPool::FromConfig(*info, proto_version, size, m_env.clock).release();
}

Task* DaemonTaskFactory::NewExpander(TaskManager* owner) {
  ExpanderEnv env = m_expander;
  // The fallback happens only for an empty folder. A given folder keeps whatever
  // max_delete_percent its ExpanderEnv carried.
  if (env.folder.empty()) {
    const SFSysInfo* info =
        m_env.info != nullptr ? m_env.info : SFSysInfo::SFSystemInfoGet(L"/tmp/client.conf");
    env.folder = info->FolderLocGet();
    env.max_delete_percent = info->MaxDeletePercentGet();
  }
  return new Expander(owner, env);
}

Task* DaemonTaskFactory::NewSyncer(TaskManager* owner, int proto_version) {
  if (proto_version == 3) {
    return new Syncer3(owner, owner->GetConnectionPool(), m_env);
  }
  return new Syncer4(owner, owner->GetConnectionPool(), m_env);
}

Task* DaemonTaskFactory::NewWorker(TaskManager* owner, TaskContext* ctx, int proto_version) {
  // Workers get only the configuration and the clock from m_env.
  WorkerEnv env;
  env.info = m_env.info;
  env.clock = m_env.clock;
  if (proto_version == 3) {
    return new Worker3(owner, ctx, env);
  }
  return new Worker4(owner, ctx, env);
}
