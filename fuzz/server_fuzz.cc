// Every request reader of the reference server: one connection fed the
// input as the byte stream of a client, served by the server's own
// connection code against a store under the scratch folder. The store
// keeps what earlier inputs made (within a small quota), so uploads,
// removals and downloads meet objects that exist.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/fuzz_env.h"
#include "fuzz/server_request.h"
#include "lib/base/errors.h"
#include "server/rsync_content_ops.h"
#include "server/server_connection.h"
#include "server/server_options.h"
#include "server/server_store.h"
#include "server/user_table.h"

namespace {

// Larger inputs could fill the socket in both directions at once.
constexpr size_t kMaxInput = 256 * 1024;

struct Server {
  ServerOptions options;
  RsyncContentOps ops;
  ServerStore store{&ops};
  UserTable users{"", {{"alice", "pw"}}};
  ServerShared shared;
  int stop = 0;

  Server() {
    options.root = FuzzScratch() + "/root";
    options.alive_sec = 1;
    options.max_events = 100;
    options.delta_time_limit_sec = 2;
    FuzzCheck(mkdir(options.root.c_str(), 0700) == 0, "the server's root is made");
    ServerStore::Options so;
    so.versions_kept = 2;
    so.quota_bytes = 16 << 20;  // what inputs upload stays small
    FuzzCheck(store.Open(options.root, so) == 0, "the store opens");
    store.AddFixedSession("sess");
    shared.options = &options;
    shared.store = &store;
    shared.users = &users;
    shared.ops = &ops;
    shared.view_name = "root";
  }
};

// Plays `input` as a client's stream against one connection, then hangs up;
// what the server answers is read and dropped. The server runs on the
// calling thread, as it runs on a connection thread of its own.
void Serve(Server& server, const uint8_t* input, size_t size) {
  int fds[2];
  FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  const int big = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  std::thread client([&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = send(fds[0], input + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) {
        break;  // the server has closed: the rest is not read
      }
      done += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    char sink[65536];
    while (recv(fds[0], sink, sizeof(sink), 0) > 0) {
    }
    close(fds[0]);
  });
  ServerConnection conn(fds[1], &server.shared, &server.stop);
  if (conn.Open() == 0) {
    conn.Run();
  }
  client.join();
}

Server& TheServer() {
  static Server* server = [] {
    Server* s = new Server();
    // Objects for the inputs to meet: a directory with a file, and the
    // file's second version, so downloads have something to send as a delta.
    const std::string v1 = FuzzWriteFile("v1", std::string(5000, 'a') + "first\n");
    const std::string v2 = FuzzWriteFile("v2", std::string(5000, 'a') + "second\n");
    const std::string setup = NodeOpScript(SFT_DIR, FOP_CREATE, 0, L"/d") +
                              UploadScript(SCMD_EVT_RECV_2, L"/d/a.txt", 0, v1, 5006) +
                              UploadScript(SCMD_EVT_RECV_2, L"/d/b.txt", 0, v2, 5007);
    Serve(*s, reinterpret_cast<const uint8_t*>(setup.data()), setup.size());
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  if (size > kMaxInput) {
    return 0;
  }
  Serve(server, data, size);
  return 0;
}
