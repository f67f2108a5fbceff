/*
 * Start opens the store under the configured root, prepares TLS, adds the fixed sessions, derives
 * the view name, binds the listening socket and only then launches the accept thread. The accept
 * thread waits in 500 ms slices. On each pass it reaps finished workers and, for each accepted
 * socket, starts one thread that runs a ServerConnection over m_shared. m_shared holds pointers to
 * this object's options, store, users, content routines and TLS context. m_stop is the shared
 * cancel flag: Stop sets it, joins the accept thread, then joins every worker under the mutex and
 * closes the listening socket.
 */
#include "server/reference_server.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"
#include "lib/platform/socket.h"

namespace {

const char kTag[] = "server_debug";

// The accept wait bounds how long a set m_stop goes unseen, and is also the pause after a failed
// accept.
constexpr int kAcceptWaitMs = 500;

}  // namespace

ReferenceServer::ReferenceServer(const ServerOptions& options, ContentOps* ops)
    : m_options(options), m_store(ops), m_users(options.users_file, options.users) {
  // m_shared holds addresses of this object's own members, which every connection thread reads
  // through it.
  m_shared.options = &m_options;
  m_shared.store = &m_store;
  m_shared.users = &m_users;
  m_shared.ops = ops;
}

ReferenceServer::~ReferenceServer() {
  Stop();
}

int ReferenceServer::Start(std::string* error) {
  ServerStore::Options so;
  so.versions_kept = m_options.versions;
  so.quota_bytes = m_options.quota_bytes;
  so.session_lifetime_sec = m_options.session_lifetime_sec;
  so.crash_at = m_options.fault_crash_at;
  int rc = m_store.Open(m_options.root, so);
  // ERR_CONFLICT from Open is reported as another server holding the root's lock; any other
  // failure is reported as an unusable root.
  if (rc == ERR_CONFLICT) {
    *error = "another server is using '" + m_options.root + "' (it holds the lock on '" +
             m_options.root + "/lock')";
    return rc;
  }
  if (rc < 0) {
    *error = "cannot use '" + m_options.root + "' as the root: " + GetErrorString(rc) +
             " (it must be an existing, writable directory)";
    return rc;
  }
  // TLS comes after the store because the generated certificate pair lives under the store's root.
  rc = PrepareTls(error);
  if (rc < 0) {
    return rc;
  }
  for (const std::string& s : m_options.sessions) {
    m_store.AddFixedSession(s);
  }
  const std::string& root = m_store.root();
  // The last component of the root names the view: "/srv/data" gives "data". With no slash, npos +
  // 1 is 0 and the whole root is used. A root ending in "/" gives "", which falls back to "root".
  m_shared.view_name = root.substr(root.rfind('/') + 1);
  if (m_shared.view_name.empty()) {
    m_shared.view_name = "root";
  }
  int err = 0;
  // The backlog is 64. m_port receives the port actually bound, which matters when the configured
  // port is 0.
  rc = SockListen(m_options.listen_ip.c_str(), m_options.listen_port, 64, &m_listen_fd, &m_port,
                  &err);
  if (rc < 0) {
    *error = "cannot listen on " + m_options.listen_ip + ":" +
             std::to_string(m_options.listen_port) + ": " +
             (err != 0 ? strerror(err) : GetErrorString(rc));
    return rc;
  }
  Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): serving '%s' on %s:%d\n", __LINE__,
                 root.c_str(), m_options.listen_ip.c_str(), m_port);
  // The thread starts last, so a Start that fails earlier leaves no thread to join.
  m_accept = std::thread(&ReferenceServer::AcceptLoop, this);
  return 0;
}

int ReferenceServer::PrepareTls(std::string* error) {
  std::string cert = m_options.tls_cert;
  std::string key = m_options.tls_key;
  if (cert.empty()) {
    // With no configured certificate, a pair under <root>/tls is made once and reused on later
    // starts. In this case the key path is also taken from there, whatever tls_key holds.
    const std::string dir = m_store.root() + "/tls";
    cert = dir + "/server.crt";
    key = dir + "/server.key";
    // If either file is missing, both are made again.
    if (!IsFileExist(FromUTF8(cert)) || !IsFileExist(FromUTF8(key))) {
      FSMKDir(FromUTF8(dir), false);
      const int rc = TlsMakeSelfSigned(cert, key, "dodoruzave-server", m_options.listen_ip, error);
      if (rc < 0) {
        return rc;
      }
      Logger::LogMsg(Logger::L_NOTICE, kTag,
                     "[NOTE] server(%d): made a self-signed TLS certificate '%s'\n", __LINE__,
                     cert.c_str());
    }
  }
  m_tls_ctx = TlsServerContext(cert, key, error);
  if (!m_tls_ctx) {
    return ERR_INVAL;
  }
  m_shared.tls_ctx = m_tls_ctx.get();
  return 0;
}

void ReferenceServer::Stop() {
  // Set before any join, so the accept loop exits within one accept wait and the connections,
  // which were handed &m_stop, can see it.
  __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
  if (m_accept.joinable()) {
    m_accept.join();
  }
  // The accept thread is already joined, so no worker can be added while every remaining one is
  // joined here.
  MutexLock lock(&m_workers_mutex);
  Reap(true);
  if (m_listen_fd >= 0) {
    SockClose(m_listen_fd);
    m_listen_fd = -1;
  }
}

void ReferenceServer::Reap(bool all) {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    // A worker whose done flag is set has finished its lambda body, so this join waits only for
    // the thread to exit; with `all`, the join waits for the connection to end.
    if (all || (*it)->done.load()) {
      (*it)->thread.join();
      // erase returns the next element, so the walk goes on past the dropped worker.
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

void ReferenceServer::AcceptLoop() {
  while (__atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) == 0) {
    int fd = -1;
    int err = 0;
    const int rc = SockAccept(m_listen_fd, kAcceptWaitMs, &fd, &err);
    // A timeout is the idle tick: it reaps finished workers and goes back to recheck the stop
    // flag.
    if (rc == ERR_TIMEOUT) {
      MutexLock lock(&m_workers_mutex);
      Reap(false);
      continue;
    }
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server(%d): accept: %s\n", __LINE__,
                     strerror(err));
      // Out of descriptors, say: give the connections time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs));
      continue;
    }
    MutexLock lock(&m_workers_mutex);
    // Reaping before counting keeps finished connections from counting against max_connections.
    Reap(false);
    // Example: with max_connections 4 and four live workers, the fifth socket is accepted and
    // closed at once.
    if (m_workers.size() >= static_cast<size_t>(m_options.max_connections)) {
      Logger::LogMsg(Logger::L_WARNING, kTag,
                     "[WARNING] server(%d): %d connections already served, closing a new one\n",
                     __LINE__, m_options.max_connections);
      SockClose(fd);
      continue;
    }
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    try {
      // The lambda keeps the raw Worker pointer. The unique_ptr is pushed only after the thread
      // starts, but under the lock Reap needs, so the worker cannot be dropped before it is
      // listed.
      w->thread = std::thread([this, fd, w]() {
        ServerConnection conn(fd, &m_shared, &m_stop);
        if (conn.Open() == 0) {
          conn.Run();
        }
        // done is set just before the lambda returns, before conn is destroyed; Reap still joins,
        // so it also waits for that destruction.
        w->done.store(true);
      });
    } catch (const std::system_error& e) {
      // Out of threads: this connection is refused, the server goes on.
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] server(%d): cannot start a thread for a connection: %s\n", __LINE__,
                     e.what());
      SockClose(fd);
      continue;
    }
    m_workers.push_back(std::move(worker));
  }
}
