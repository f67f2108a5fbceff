// One client connection of the reference server.
#ifndef DODORUZAVE_SERVER_SERVER_CONNECTION_H_
#define DODORUZAVE_SERVER_SERVER_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <string>

#include <openssl/ssl.h>

#include "server/server_channel.h"

class ContentOps;
class ServerStore;
class UserTable;
struct ServerObject;
struct ServerOptions;

// What every connection shares; owned by the server, read-only while
// connections run (apart from the atomic counter, and the store and the
// user table, which guard themselves).
struct ServerShared {
  const ServerOptions* options = nullptr;
  ServerStore* store = nullptr;
  UserTable* users = nullptr;
  ContentOps* ops = nullptr;
  std::string view_name;
  SSL_CTX* tls_ctx = nullptr;  // for SCMD_REQUEST_SSL; owned by the server
  std::atomic<uint64_t> fault_counter{0};
  std::atomic<uint64_t> delta_counter{0};  // deltas sent, for the corruption switch
  std::atomic<uint64_t> stall_counter{0};  // requests begun, for the stall switch
};

// Serves the requests of one accepted socket until the peer leaves, a
// request is malformed, the connection stays idle for twice the alive value,
// a request makes no progress for 60 s, or `*stop_flag` is set. Owns the
// socket through its channel. Created and run by one connection thread.
class ServerConnection {
 public:
  ServerConnection(int fd, ServerShared* shared, int* stop_flag);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // 0 when opened; the connection is then served by Run.
  int Open();
  void Run();

 private:
  // Each returns 0 to go on with the next request, or a negative code to
  // end the connection.
  int Dispatch(uint8_t cmd);
  int OnTestConn();
  int OnAuth(uint8_t cmd);
  int OnAuth2(uint8_t cmd);
  int OnConnect();
  int OnPull();
  int OnDownload();
  int OnRecv(uint8_t cmd);
  int OnNodeOperation(bool session_ok, const std::string& updater, uint64_t sync_id);
  int OnRemove();
  int OnLogout();
  // The client asks to continue in TLS: the rest of the connection runs
  // inside a session of the server's context.
  int OnRequestSsl(uint16_t pkt_len);

  // A client's wide string: UTF-8 with exactly one terminating zero, which
  // is stripped. `*ok` is false for any other form; the stream stays in step.
  int ReadText(uint8_t sec, std::string* text, bool* ok);
  // The session section, looked up: `*ok` and the session's user.
  int ReadSession(bool* ok, std::string* user);
  // The start of a download and of a removal: the session with its user,
  // the sync id the client knows and the path.
  struct ObjectRequest {
    bool session_ok = false;
    std::string user;
    uint64_t known = 0;
    std::string path;
    bool valid = false;
  };
  int ReadObjectRequest(ObjectRequest* req);
  // Whether session `id` may be used now: a fixed one, or a login one that
  // has not expired and whose user is still in the users file (a session
  // of a removed user is ended here).
  bool SessionUsable(const std::string& id, std::string* user);
  // A path section: `*valid` when it passes the path rules.
  int ReadPath(std::string* path, bool* valid);
  // The meta block and the version records it announces; their contents
  // are read and not used.
  int ReadMetaBlock();
  // The Auth2 body: `*res` is SPROTO_RES_OK or the refusal; a session login
  // leaves the session in `*session`, a password login the user in `*login`.
  int ReadAuth2Body(uint8_t* res, std::string* session, std::string* login);
  // User name and encrypted password, checked against the users file.
  int ReadCredentials(uint8_t* res, std::string* user);
  // Receives one transfer of at most `max_total` bytes into `path`.
  int ReadTransfer(const std::string& path, uint64_t max_total, uint8_t* is_delta);

  int Reply(uint8_t cmd, uint8_t res);
  int Alive();
  int Flush();
  int ReplyWithAlive(uint8_t cmd, uint8_t res);
  int WriteText(uint8_t sec, const std::string& text);
  int WriteObjectInfo(const ServerObject& obj);
  // The reply header with SPROTO_RES_OK, then the object's id section.
  int ReplyWithObjectId(uint8_t cmd, const ServerObject& obj);
  bool FaultDue();
  // The answer to a request for an object before the object is looked at:
  // SPROTO_RES_ERR when the fault switch is due, SPROTO_RES_SESSIONERR for
  // an unusable session, SPROTO_RES_INVALID for a refused path or request
  // (`valid` false); SPROTO_RES_OK when none of them applies.
  uint8_t Admit(bool session_ok, bool valid);
  // Whether the delta about to be sent is one the corruption switch spoils.
  bool CorruptDeltaDue();
  // The stall switch: when the request whose header was just read is due,
  // reads and sends nothing for the set time (less when the server stops).
  void StallIfDue();

  ServerChannel m_ch;
  std::string m_request_path;  // the path the current request named, for its log line
  int m_fd;
  ServerShared* m_shared;
  int* m_stop_flag;
};

#endif  // DODORUZAVE_SERVER_SERVER_CONNECTION_H_
