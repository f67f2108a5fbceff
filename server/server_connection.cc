/*
 * Serves one accepted client: Open hands the socket to a ServerChannel, and Run loops waiting for
 * a request, reading its header, perhaps stalling, and passing it to a handler that reads the
 * request's sections and then writes and flushes the reply. Handlers return 0 to continue or a
 * negative code, which ends the loop and closes the channel. Sessions, users, options and the
 * fault-switch counters come from ServerShared, and the counters are atomics shared by every
 * connection. A refused request's sections are still read in wire order, so the stream stays in
 * step for the next header.
 */
#include "server/server_connection.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_record.h"
#include "lib/sync_pass.h"
#include "lib/wire_path.h"
#include "server/server_options.h"
#include "server/server_store.h"
#include "server/user_table.h"
#include "server/wire_codes.h"

namespace {

const char kTag[] = "server_debug";

}  // namespace

ServerConnection::ServerConnection(int fd, ServerShared* shared, int* stop_flag)
    : m_fd(fd), m_shared(shared), m_stop_flag(stop_flag) {}

// On failure the descriptor is closed here, since the channel did not take it; on success the
// channel owns it. The stop flag lets channel waits end when the server stops. The close-after
// switch is set only when positive, since WriteFd treats 0 as off.
int ServerConnection::Open() {
  const int rc = m_ch.Open(m_fd, false, true);
  if (rc < 0) {
    ScopedFd refused(m_fd);  // the channel did not take it
    return rc;
  }
  m_ch.SetFlag(m_stop_flag);
  m_ch.SetPollWait(500);
  if (m_shared->options->fault_close_after > 0) {
    m_ch.SetCloseAfter(m_shared->options->fault_close_after);
  }
  return 0;
}

void ServerConnection::Run() {
  for (;;) {
    // Counters are sampled before each request so the log line below reports that request's bytes
    // alone. m_request_path is cleared so that a request without a path logs ''.
    const uint64_t received_before = m_ch.BytesReceived();
    const uint64_t sent_before = m_ch.BytesSent();
    m_request_path.clear();
    // Idle between requests for at most twice the alive value granted.
    m_ch.SetTimeout(2 * m_shared->options->alive_sec);
    // The same limit in milliseconds: alive_sec 30 gives 60000 here and 60 to SetTimeout.
    int rc = m_ch.WaitForRequest(int64_t{2000} * m_shared->options->alive_sec);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] server(%d): connection ends: %s\n", __LINE__,
                     GetErrorString(rc));
      break;
    }
    uint16_t pkt_len = 0;
    uint8_t cmd = 0;
    uint8_t version = 0;
    rc = ProtoReadHeader(m_ch, pkt_len, cmd, version);
    if (rc < 0) {
      // Only a malformed header is worth a warning; other failures, such as a hang-up, are logged
      // at debug level.
      if (rc == ERR_PROTO) {
        Logger::LogMsg(Logger::L_WARNING, kTag,
                       "[WARNING] server(%d): not a request header, closing the connection\n",
                       __LINE__);
      } else {
        Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] server(%d): connection ends: %s\n", __LINE__,
                       GetErrorString(rc));
      }
      break;
    }
    // The stall comes after the header and before the body, so a stalled request has begun but is
    // neither read nor answered.
    StallIfDue();
    // ProtoReadHeader set the 60 s progress limit for the rest of the request.
    rc = cmd == SCMD_REQUEST_SSL ? OnRequestSsl(pkt_len) : Dispatch(cmd);
    // What a request cost on the wire, for tests and for anyone who wants
    // to see whether an edit travelled as a delta.
    Logger::LogMsg(Logger::L_INFO, kTag,
                   "[INFO] server(%d): %s '%s': received %llu bytes, sent %llu bytes\n", __LINE__,
                   ProtoCmd2String(cmd), m_request_path.c_str(),
                   static_cast<unsigned long long>(m_ch.BytesReceived() - received_before),
                   static_cast<unsigned long long>(m_ch.BytesSent() - sent_before));
    // The cost line is logged before this check, so failed requests appear too. The TLS request
    // goes around Dispatch because it needs the header's length.
    if (rc < 0) {
      Logger::LogMsg(Logger::L_WARNING, kTag, "[WARNING] server(%d): %s ends the connection: %s\n",
                     __LINE__, ProtoCmd2String(cmd), GetErrorString(rc));
      break;
    }
  }
  m_ch.Close();
}

// Commands that share a handler are told apart inside it by cmd. An unknown command returns
// ERR_PROTO, which ends the connection.
int ServerConnection::Dispatch(uint8_t cmd) {
  switch (cmd) {
    case SCMD_TEST_CONN:
      return OnTestConn();
    case SCMD_AUTH:
    case SCMD_USER_CHECK:
      return OnAuth(cmd);
    case SCMD_AUTH_2:
    case SCMD_LIST_VIEW:
      return OnAuth2(cmd);
    case SCMD_REQUEST_CONNECT:
      return OnConnect();
    case SCMD_EVT_PULL:
      return OnPull();
    case SCMD_EVT_SEND:
      return OnDownload();
    case SCMD_EVT_RECV:
    case SCMD_EVT_RECV_2:
      return OnRecv(cmd);
    case SCMD_EVT_REMOVE:
      return OnRemove();
    case SCMD_LOGOUT:
      return OnLogout();
    default:
      Logger::LogMsg(Logger::L_WARNING, kTag, "[WARNING] server(%d): unknown command %d\n",
                     __LINE__, cmd);
      return ERR_PROTO;
  }
}

int ServerConnection::OnRequestSsl(uint16_t pkt_len) {
  // A TLS request carries no body and may come only once per connection. Any refusal ends the
  // connection with ERR_PROTO, and nothing is written on success either.
  if (pkt_len != 0 || m_ch.InTls() || m_shared->tls_ctx == nullptr) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] server(%d): refusing a TLS request (length %d, %s)\n", __LINE__,
                   pkt_len, m_ch.InTls() ? "already in TLS" : "no TLS context");
    return ERR_PROTO;
  }
  const int rc = m_ch.AcceptTls(m_shared->tls_ctx);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): TLS handshake failed: %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] server(%d): connection continues in TLS\n",
                 __LINE__);
  return 0;
}

// --- reading -------------------------------------------------------------

int ServerConnection::ReadText(uint8_t sec, std::string* text, bool* ok) {
  std::vector<char> buf(kProtoMaxData);
  size_t len = 0;
  // Examples: bytes a,b,0 (len 3) give ok and the text "ab". The bytes a,0,b,0 have an inner zero
  // and len 0 is empty, so neither is ok. The bytes a,b with no terminator are not ok and leave
  // the text "a". The text is set even when not ok, and the section is consumed either way.
  const int rc = ProtoReadSection(m_ch, sec, buf.data(), buf.size(), len);
  if (rc < 0) {
    return rc;
  }
  *ok = len > 0 && buf[len - 1] == '\0' && memchr(buf.data(), 0, len - 1) == nullptr;
  text->assign(buf.data(), len > 0 ? len - 1 : 0);
  return 0;
}

int ServerConnection::ReadSession(bool* ok, std::string* user) {
  std::string session;
  bool form_ok = false;
  // A malformed session string is treated like an unknown one; only a failed read returns a
  // negative code.
  const int rc = ReadText(SPROTO_ID_SESSION, &session, &form_ok);
  if (rc < 0) {
    return rc;
  }
  *ok = form_ok && SessionUsable(session, user);
  if (!*ok) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): unknown session\n", __LINE__);
  }
  return 0;
}

int ServerConnection::ReadObjectRequest(ObjectRequest* req) {
  // Sections are read in wire order, and the first failure stops the rest.
  int rc = ReadSession(&req->session_ok, &req->user);
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_SID, req->known);
  }
  if (rc >= 0) {
    rc = ReadPath(&req->path, &req->valid);
  }
  return rc;
}

bool ServerConnection::SessionUsable(const std::string& id, std::string* user) {
  // FindSession fills *user. Any kind other than fixed or login, such as an expired or unknown
  // session, is refused.
  const int kind = m_shared->store->FindSession(id, time(nullptr), user);
  if (kind == SESSION_LOGIN && !m_shared->users->Has(*user)) {
    Logger::LogMsg(Logger::L_NOTICE, kTag,
                   "[NOTE] server(%d): '%s' is no longer a user; its session ends\n", __LINE__,
                   user->c_str());
    m_shared->store->EndSession(id);
    return false;
  }
  return kind == SESSION_FIXED || kind == SESSION_LOGIN;
}

int ServerConnection::ReadPath(std::string* path, bool* valid) {
  bool form_ok = false;
  const int rc = ReadText(SPROTO_ID_PATH, path, &form_ok);
  if (rc < 0) {
    return rc;
  }
  // Set before validation, so a refused path still appears in the request's log line.
  m_request_path = *path;
  // A malformed text is reported with the control-character verdict.
  const int verdict = form_ok ? CheckWirePath(*path) : static_cast<int>(WPATH_CONTROL_CHAR);
  *valid = verdict == WPATH_OK;
  if (!*valid) {
    std::string shown;
    for (unsigned char c : path->substr(0, 200)) {
      shown.push_back(c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c));
    }
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): refused path '%s': %s\n", __LINE__,
                   shown.c_str(), WirePathVerdictText(verdict));
  }
  return 0;
}

int ServerConnection::ReadTransfer(const std::string& path, uint64_t max_total, uint8_t* is_delta) {
  // The e in the mode is the glibc close-on-exec flag.
  ScopedFile fp(fopen(path.c_str(), "wbe"));
  if (fp == nullptr) {
    return ERR_SYS;
  }
  uint64_t total = 0;
  int rc = ProtoReadSection(m_ch, SPROTO_ID_DELTATYPE, *is_delta);
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_DELTALEN, total);
  }
  // The declared total is checked before any chunk is read.
  if (rc >= 0 && total > max_total) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] server(%d): transfer of %llu bytes where at most %llu fit\n",
                   __LINE__, static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(max_total));
    rc = ERR_PROTO;
  }
  std::vector<char> buf(kProtoMaxData);
  uint64_t received = 0;
  for (uint32_t expected = 0; rc >= 0 && received < total; ++expected) {
    uint32_t id = 0;
    size_t n = 0;
    rc = ProtoReadSection(m_ch, SPROTO_ID_DELTAID, id);
    if (rc >= 0) {
      rc = ProtoReadSection(m_ch, SPROTO_ID_DELTADATA, buf.data(), buf.size(), n);
    }
    // Chunks must carry the ids 0, 1, 2 in order, be nonempty and not pass the declared total.
    // With a total of 10, chunks of 6 and 4 are accepted, but a second chunk of 5 is refused.
    if (rc >= 0 && (id != expected || n == 0 || n > total - received)) {
      rc = ERR_PROTO;
    }
    if (rc >= 0 && fwrite(buf.data(), 1, n, fp.get()) != n) {
      rc = ERR_SYS;
    }
    received += n;
  }
  // What was written meets the disk only at the close.
  if (fclose(fp.release()) != 0 && rc >= 0) {
    // A close failure replaces only a success, so the first error is the one returned.
    rc = ERR_SYS;
  }
  return rc < 0 ? rc : 0;
}

int ServerConnection::ReadMetaBlock() {
  uint32_t meta = 0;
  int rc = ProtoReadSection(m_ch, SPROTO_ID_META_BLOCK, meta);
  // Flag bits announce which version records follow; the records are read only to keep the stream
  // in step.
  if (rc >= 0 && (meta & kMetaProtoVersion)) {
    ProtocolVersion v;
    rc = ProtoReadProtocolVersion(m_ch, v);
  }
  if (rc >= 0 && (meta & kMetaFilterVersion)) {
    FilterVersion v;
    rc = ProtoReadFilterVersion(m_ch, v);
  }
  return rc;
}

int ServerConnection::ReadAuth2Body(uint8_t* res, std::string* session, std::string* login) {
  int rc = ReadMetaBlock();
  uint8_t auth_type = 0;
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_AUTH_TYPE, auth_type);
  }
  if (rc < 0) {
    return rc;
  }
  login->clear();
  // Type 1 is a session login, and any other value is a password login. A session login leaves
  // *login empty, which keeps OnAuth2 from issuing a new session.
  if (auth_type == 1) {
    bool form_ok = false;
    rc = ReadText(SPROTO_ID_SESSION, session, &form_ok);
    if (rc < 0) {
      return rc;
    }
    std::string user;
    *res = form_ok && SessionUsable(*session, &user) ? SPROTO_RES_OK : SPROTO_RES_SESSIONERR;
    return 0;
  }
  session->clear();
  rc = ReadCredentials(res, login);
  return rc;
}

int ServerConnection::ReadCredentials(uint8_t* res, std::string* user) {
  bool user_ok = false;
  // The password section is read even when the user name is malformed, so the stream stays in
  // step.
  int rc = ReadText(SPROTO_ID_USER, user, &user_ok);
  std::vector<char> buf(kProtoMaxData);
  size_t len = 0;
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_PASSWD, buf.data(), buf.size(), len);
  }
  if (rc < 0) {
    return rc;
  }
  std::string password;
  const bool pass_ok = SyncPassDec(std::string(buf.data(), len), password) == 0;
  const int verdict = user_ok ? m_shared->users->Check(*user, password) : USER_UNKNOWN;
  // A malformed name counts as an unknown user. An undecodable password, or any Check verdict
  // other than USER_OK, gives the password error.
  if (verdict == USER_UNKNOWN) {
    *res = SPROTO_RES_USRERR;
  } else if (!pass_ok || verdict != USER_OK) {
    *res = SPROTO_RES_PASSERR;
  } else {
    *res = SPROTO_RES_OK;
  }
  if (*res != SPROTO_RES_OK) {
    Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): login refused\n", __LINE__);
    user->clear();
  }
  return 0;
}

// --- writing -------------------------------------------------------------

int ServerConnection::Reply(uint8_t cmd, uint8_t res) {
  // Non-negative results are normalized to 0 so callers can test rc == 0.
  const int rc = ProtoWriteResponse(m_ch, cmd, res);
  return rc < 0 ? rc : 0;
}

int ServerConnection::Alive() {
  // The same alive_sec from which Run derives its idle limit.
  const int rc = ProtoWriteSection(m_ch, SPROTO_ID_ALIVE, m_shared->options->alive_sec);
  return rc < 0 ? rc : 0;
}

int ServerConnection::Flush() {
  const int rc = m_ch.FlushWrite(0);
  return rc < 0 ? rc : 0;
}

int ServerConnection::ReplyWithAlive(uint8_t cmd, uint8_t res) {
  int rc = Reply(cmd, res);
  // Each step runs only after the previous one succeeded.
  if (rc == 0) {
    rc = Alive();
  }
  return rc == 0 ? Flush() : rc;
}

int ServerConnection::WriteText(uint8_t sec, const std::string& text) {
  const int rc = ProtoWriteSection(m_ch, sec, FromUTF8(text));
  return rc < 0 ? rc : 0;
}

int ServerConnection::WriteObjectInfo(const ServerObject& obj) {
  ObjectInfo info;
  info.sync_id = obj.sync_id;
  info.type = obj.type;
  info.status = obj.exists ? FS_EXIST : FS_DEL;
  info.path = FromUTF8(obj.path);
  info.updator = FromUTF8(obj.updater);
  info.metadata.mtime = obj.mtime;
  info.metadata.size = obj.size;
  info.metadata.hash = FromUTF8(obj.hash);
  const int rc = ProtoWriteObjectInfo(m_ch, info);
  return rc < 0 ? rc : 0;
}

int ServerConnection::ReplyWithObjectId(uint8_t cmd, const ServerObject& obj) {
  // The id is built regardless, but it is written only after a successful reply header.
  int rc = Reply(cmd, SPROTO_RES_OK);
  ObjectID id;
  id.sync_id = obj.sync_id;
  id.path = FromUTF8(obj.path);
  if (rc >= 0) {
    rc = ProtoWriteObjectId(m_ch, id);
  }
  return rc;
}

bool ServerConnection::FaultDue() {
  const uint64_t every = m_shared->options->fault_error_every;
  if (every == 0) {
    return false;
  }
  // fetch_add returns the old value, so n counts calls from 1 across all connections. With every
  // set to 3, the 3rd, 6th and later multiples answer with an error.
  const uint64_t n = m_shared->fault_counter.fetch_add(1) + 1;
  if (n % every != 0) {
    return false;
  }
  Logger::LogMsg(Logger::L_NOTICE, kTag,
                 "[NOTE] server(%d): fault switch: answering request %llu with an error\n",
                 __LINE__, static_cast<unsigned long long>(n));
  return true;
}

uint8_t ServerConnection::Admit(bool session_ok, bool valid) {
  // The fault switch is checked first, so it also hits requests with a bad session or path.
  if (FaultDue()) {
    return SPROTO_RES_ERR;
  }
  if (!session_ok) {
    return SPROTO_RES_SESSIONERR;
  }
  return valid ? SPROTO_RES_OK : SPROTO_RES_INVALID;
}

bool ServerConnection::CorruptDeltaDue() {
  const uint64_t every = m_shared->options->fault_corrupt_delta_every;
  if (every == 0) {
    return false;
  }
  const uint64_t n = m_shared->delta_counter.fetch_add(1) + 1;
  if (n % every != 0) {
    return false;
  }
  Logger::LogMsg(Logger::L_NOTICE, kTag, "[NOTE] server(%d): fault switch: corrupting delta %llu\n",
                 __LINE__, static_cast<unsigned long long>(n));
  return true;
}

void ServerConnection::StallIfDue() {
  const uint64_t every = m_shared->options->fault_stall_every;
  if (every == 0) {
    return;
  }
  const uint64_t n = m_shared->stall_counter.fetch_add(1) + 1;
  if (n % every != 0) {
    return;
  }
  const uint32_t sec = m_shared->options->fault_stall_sec;
  Logger::LogMsg(Logger::L_NOTICE, kTag,
                 "[NOTE] server(%d): fault switch: stalling request %llu for %u s\n", __LINE__,
                 static_cast<unsigned long long>(n), sec);
  // In slices, so that a stopping server does not wait for a stalled client.
  constexpr int kSliceMs = 100;
  // Example: fault_stall_sec 2 gives 20 slices of 100 ms, and the stop flag is read with an atomic
  // load before each slice.
  for (int64_t waited = 0; waited < int64_t{1000} * sec; waited += kSliceMs) {
    if (__atomic_load_n(m_stop_flag, __ATOMIC_SEQ_CST) != 0) {
      return;
    }
    usleep(kSliceMs * 1000);
  }
}

// --- small requests ------------------------------------------------------

int ServerConnection::OnTestConn() {
  // TEST_CONN has no body to read. The reply is the header, the protocol version, the serial and
  // the server id.
  int rc = Reply(SCMD_TEST_CONN, SPROTO_RES_OK);
  if (rc == 0) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_PROTO_VERSION, kServerProtoVersion);
  }
  if (rc >= 0) {
    rc = WriteText(SPROTO_ID_SERIAL_NUMBER, m_shared->options->serial);
  }
  if (rc >= 0) {
    rc = WriteText(SPROTO_ID_SERVER_ID, m_shared->options->server_id);
  }
  return rc < 0 ? rc : Flush();
}

int ServerConnection::OnAuth(uint8_t cmd) {
  uint8_t res = SPROTO_RES_ERR;
  std::string user;
  int rc = ReadCredentials(&res, &user);
  // Only SCMD_AUTH has a client section; it is read and not used.
  if (rc >= 0 && cmd == SCMD_AUTH) {
    std::string client;
    bool client_ok = false;
    rc = ReadText(SPROTO_ID_CLIENT, &client, &client_ok);
  }
  if (rc < 0) {
    return rc;
  }
  // Only SCMD_AUTH gets a new session, and a store failure turns an OK into an error.
  // SCMD_USER_CHECK instead answers OK with the serial.
  std::string session;
  if (res == SPROTO_RES_OK && cmd == SCMD_AUTH &&
      m_shared->store->NewSession(user, time(nullptr), &session) < 0) {
    res = SPROTO_RES_ERR;
  }
  rc = Reply(cmd, res);
  // Sections after the reply header follow only an OK answer.
  if (rc == 0 && res == SPROTO_RES_OK) {
    rc = cmd == SCMD_AUTH ? WriteText(SPROTO_ID_SESSION, session)
                          : WriteText(SPROTO_ID_SERIAL_NUMBER, m_shared->options->serial);
  }
  return rc < 0 ? rc : Flush();
}

int ServerConnection::OnAuth2(uint8_t cmd) {
  uint8_t res = SPROTO_RES_ERR;
  std::string session;
  std::string login;
  int rc = ReadAuth2Body(&res, &session, &login);
  // Defaults to the server's view, so SCMD_LIST_VIEW, which has no view section, passes the view
  // check; any other view id is refused.
  uint64_t view_id = kServerViewId;
  if (rc >= 0 && cmd == SCMD_AUTH_2) {
    std::string client;
    bool client_ok = false;
    rc = ReadText(SPROTO_ID_CLIENT, &client, &client_ok);
    if (rc >= 0) {
      rc = ProtoReadSection(m_ch, SPROTO_ID_VIEW_ID, view_id);
    }
  }
  if (rc < 0) {
    return rc;
  }
  if (res == SPROTO_RES_OK && view_id != kServerViewId) {
    res = SPROTO_RES_INVALID_VIEW;
  }
  // A password login to a view hands out a new session.
  if (res == SPROTO_RES_OK && cmd == SCMD_AUTH_2 && !login.empty() &&
      m_shared->store->NewSession(login, time(nullptr), &session) < 0) {
    res = SPROTO_RES_ERR;
  }
  rc = Reply(cmd, res);
  if (rc == 0 && res == SPROTO_RES_OK) {
    // A session login answers with the session it came with. SCMD_LIST_VIEW answers with a list of
    // one view: count 1, sequence 0 and the view.
    if (cmd == SCMD_AUTH_2) {
      rc = WriteText(SPROTO_ID_SESSION, session);
    } else {
      View view;
      view.view_id = kServerViewId;
      view.name = FromUTF8(m_shared->view_name);
      rc = ProtoWriteSection(m_ch, SPROTO_ID_VIEW_COUNT, static_cast<uint32_t>(1));
      if (rc >= 0) {
        rc = ProtoWriteSection(m_ch, SPROTO_ID_SEQID, static_cast<uint32_t>(0));
      }
      if (rc >= 0) {
        rc = ProtoWriteView(m_ch, view);
      }
    }
  }
  return rc < 0 ? rc : Flush();
}

int ServerConnection::OnConnect() {
  bool ok = false;
  std::string user;
  int rc = ReadSession(&ok, &user);
  if (rc < 0) {
    return rc;
  }
  // A refused session gets no alive section.
  if (!ok) {
    rc = Reply(SCMD_REQUEST_CONNECT, SPROTO_RES_SESSIONERR);
    return rc < 0 ? rc : Flush();
  }
  return ReplyWithAlive(SCMD_REQUEST_CONNECT, SPROTO_RES_OK);
}

int ServerConnection::OnLogout() {
  std::string session;
  bool form_ok = false;
  const int rc = ReadText(SPROTO_ID_SESSION, &session, &form_ok);
  if (rc < 0) {
    return rc;
  }
  uint8_t res = SPROTO_RES_SESSIONERR;
  // A malformed session string is not looked up and gets the session error.
  if (form_ok) {
    const int kind = m_shared->store->EndSession(session);
    // A fixed session belongs to the command line, not to one client.
    res = kind == SESSION_LOGIN   ? SPROTO_RES_OK
          : kind == SESSION_FIXED ? SPROTO_RES_INVALID
          : kind < 0              ? SPROTO_RES_ERR
                                  : SPROTO_RES_SESSIONERR;
  }
  const int wrc = Reply(SCMD_LOGOUT, res);
  return wrc < 0 ? wrc : Flush();
}

int ServerConnection::OnPull() {
  bool ok = false;
  std::string user;
  int rc = ReadSession(&ok, &user);
  uint64_t from = 0;
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_SID, from);
  }
  if (rc < 0) {
    return rc;
  }
  // The SID is read before a refused session is answered, so the stream stays in step.
  if (!ok) {
    return ReplyWithAlive(SCMD_EVT_PULL, SPROTO_RES_SESSIONERR);
  }
  uint64_t reply_id = 0;
  std::vector<ServerObject> events;
  // The store is given max_events as the limit and fills reply_id, which goes back to the client.
  // A store failure is answered with SPROTO_RES_ERR.
  if (m_shared->store->Pull(from, m_shared->options->max_events, &reply_id, &events) < 0) {
    return ReplyWithAlive(SCMD_EVT_PULL, SPROTO_RES_ERR);
  }
  rc = Reply(SCMD_EVT_PULL, SPROTO_RES_OK);
  if (rc == 0) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_SID, reply_id);
  }
  if (rc >= 0) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_EVT_COUNT, static_cast<uint64_t>(events.size()));
  }
  // The loop stops at the first failed write.
  for (size_t i = 0; rc >= 0 && i < events.size(); ++i) {
    const ServerObject& e = events[i];
    rc = ProtoWriteSection(m_ch, SPROTO_ID_SEQID, static_cast<uint32_t>(i));
    if (rc >= 0) {
      rc = ProtoWriteSection(m_ch, SPROTO_ID_SID, e.sync_id);
    }
    if (rc >= 0) {
      rc = ProtoWriteSection(m_ch, SPROTO_ID_FILETYPE, e.type);
    }
    if (rc >= 0) {
      rc = ProtoWriteSection(m_ch, SPROTO_ID_FILESTATUS, e.exists ? FS_EXIST : FS_DEL);
    }
    // Size and hash follow only for an existing file; deleted entries and other types carry just
    // the id, type, status and path.
    if (rc >= 0 && e.exists && e.type == SFT_FILE) {
      rc = ProtoWriteSection(m_ch, SPROTO_ID_FILESIZE, e.size);
      if (rc >= 0) {
        rc = WriteText(SPROTO_ID_FILEHASH, e.hash);
      }
    }
    if (rc >= 0) {
      rc = WriteText(SPROTO_ID_PATH, e.path);
    }
  }
  if (rc >= 0) {
    rc = Alive();
  }
  return rc < 0 ? rc : Flush();
}
