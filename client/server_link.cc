/*
 * Connects one task to the server and decides which errors reach the user. RequestChannel keeps a
 * connection whose keep-alive holds and whose channel is open. Otherwise EstablishConnection
 * checks the configured address and reopens the channel, and ProtoRequestChannel asks for a
 * session whose granted keep-alive marks the link CONNECTED. NotifyError tracks the last reported
 * code and when the current I/O-error run began. PooledConnection lends one pooled connection per
 * exchange, and PrintableBytes escapes server bytes for logs.
 */
#include "client/server_link.h"

#include <cstring>

#include "client/clock.h"
#include "client/connection.h"
#include "client/connection_pool.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/socket.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, m_tag, __VA_ARGS__)

ServerLink::ServerLink(const char* tag, const char* module, std::string who, SFSysInfo* info,
                       Clock* clock)
    : m_tag(tag), m_module(module), m_who(std::move(who)), m_info(info), m_clock(clock) {}

bool ServerLink::IsConnected() const {
  MutexLock hold(&m_conn_state_lock);
  return m_conn_state == CONNECTED;
}

void ServerLink::SetConnectionState(ConnectionState s) {
  MutexLock hold(&m_conn_state_lock);
  m_conn_state = s;
}

int ServerLink::RequestChannel(Connection* conn) {
  Channel* ch = conn->GetChannel();
  if (ch == nullptr) {
    return ERR_SYS;
  }
  // Fast path with no network traffic: taken while the granted keep-alive has not expired and the
  // channel is still open.
  if (!conn->Expired() && !ch->IsClosed()) {
    return 0;
  }
  RequestChannelContext ctx;
  ctx.session = m_info->SessionGet();
  int rc = EstablishConnection(conn);
  if (rc < 0) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): %s: failed to connect to server.\n", m_module, __LINE__,
           m_who.c_str());
    return rc;
  }
  rc = ProtoRequestChannel(*ch, ctx);
  if (rc < 0) {
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): %s: failed to finish request channel protocol\n", m_module,
           __LINE__, m_who.c_str());
    return rc;
  }
  if (ctx.response != SPROTO_RES_OK) {
    const int code = ProtoResp2ErrorCode(ctx.response);
    LOG_AT(L_ERR, "[ERROR] %s(%d): %s: RequestChannel: %s\n", m_module, __LINE__, m_who.c_str(),
           GetErrorString(code));
    return code;
  }
  // An OK reply with a zero keep-alive is the server turning the session down, so it is mapped to
  // ERR_IO rather than success. This and every other failure path leave the connection state as it
  // was.
  if (ctx.alive == 0) {
    LOG_AT(L_INFO, "[INFO] %s(%d): %s: connection refused by server.\n", m_module, __LINE__,
           m_who.c_str());
    return ERR_IO;
  }
  // The granted keep-alive is handed to the connection, whose Expired check decides whether the
  // next call reconnects.
  conn->Update(ctx.alive);
  SetConnectionState(CONNECTED);
  return 0;
}

int ServerLink::ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx) {
  ctx.alive = 0;
  int rc = ProtoWriteConnRequest(ch, ctx.session);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): %s: failed to send establish request. %s\n", m_module, __LINE__,
           m_who.c_str(), GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadResponse(ch, SCMD_REQUEST_CONNECT, ctx.response);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): %s: failed to read response. %s\n", m_module, __LINE__,
           m_who.c_str(), GetErrorString(rc));
    return rc;
  }
  if (ctx.response == SPROTO_RES_OK) {
    uint32_t alive = 0;
    rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, alive);
    if (rc < 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): %s: failed to read alive value. %s\n", m_module, __LINE__,
             m_who.c_str(), GetErrorString(rc));
      return rc;
    }
    ctx.alive = alive;
  }
  return 0;
}

int ServerLink::EstablishConnection(Connection* conn) {
  AuthInfo auth;
  const std::wstring wide_ip = m_info->IPGet();
  const int port = m_info->PortGet();
  std::string ip;
  uint32_t addr_be = 0;
  uint16_t port_be = 0;
  // The daemon resolves no names: the address must be dotted IPv4 text that
  // fits the address field whole. Anything else is refused here, never cut
  // to fit or handed to a connect that would pick some other address. It is
  // reported as an I/O error: to the user the server is unreachable, which
  // the error run then shows, while the log names the bad setting.
  if (NativeStrToUTF8(wide_ip, ip) != 0 || ip.size() >= sizeof(auth.ip) || port < 1 ||
      SockParseAddress(ip.c_str(), port, &addr_be, &port_be) != 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): %s: server address '%s' port %d is not a dotted IPv4 address "
           "and port.\n",
           m_module, __LINE__, m_who.c_str(), PrintableBytes(ToUTF8(wide_ip)).c_str(), port);
    LOG_AT(L_DEBUG, "[DEBUG] %s(%d): %s: Failed to establish TCP connection to server. %s\n",
           m_module, __LINE__, m_who.c_str(), GetErrorString(ERR_IO));
    return ERR_IO;
  }
  // The size check above guarantees ip.size() < sizeof(auth.ip), so copying size() + 1 bytes
  // brings the terminating NUL and stays in bounds.
  memcpy(auth.ip, ip.c_str(), ip.size() + 1);
  auth.port = port;
  auth.session = m_info->SessionGet();
  Channel* ch = conn->GetChannel();
  if (ch == nullptr) {
    return ERR_SYS;
  }
  ch->Close();
  const int rc = ch->Open(auth.ip, auth.port, false);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): %s: Failed to establish TCP connection to server. %s\n",
           m_module, __LINE__, m_who.c_str(), GetErrorString(rc));
    return rc;
  }
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): %s: Connect to server (%s).\n", m_module, __LINE__,
         m_who.c_str(), auth.ip);
  return rc;
}

int ServerLink::NotifyError(int code, TaskManager* tm) {
  if (code == ERR_TIMEOUT) {
    code = ERR_IO;
  }
  // For a repeated code, a non-I/O code stays silent until ForgetNotified. An I/O run stays silent
  // until kIoErrorReportSec have passed since its first error: with the run starting at t=100, a
  // repeat at t=120 returns 0 and one at t=130 or later is reported.
  if (code == m_last_notified) {
    if (code != ERR_IO || m_clock->Now() - m_last_err_io_time < kIoErrorReportSec) {
      return 0;
    }
    // Every later error of the run is reported too; the task manager shows
    // one code once.
    SetConnectionState(DISCONNECTED);
    tm->ReportError(ERR_IO);
    return 1;
  }
  // A new code starts over. For ERR_IO only the start time is recorded, so a lone I/O error is
  // never shown, and going from ERR_IO to another code and back restarts the wait.
  m_last_notified = code;
  if (code == ERR_IO) {
    m_last_err_io_time = m_clock->Now();
    return 0;
  }
  tm->ReportError(code);
  return 1;
}

PooledConnection::PooledConnection(ConnectionPool* pool, int* abort_flag) : m_pool(pool) {
  m_conn = pool != nullptr ? pool->pop() : nullptr;
  if (channel() != nullptr) {
    // The channel watches the task's abort flag while lent; the destructor detaches it before the
    // connection goes back to the pool.
    channel()->SetFlag(abort_flag);
  }
}

PooledConnection::~PooledConnection() {
  if (m_conn == nullptr) {
    return;
  }
  if (channel() != nullptr) {
    channel()->SetFlag(nullptr);
  }
  m_pool->push(m_conn);
}

Channel* PooledConnection::channel() const {
  return m_conn != nullptr ? m_conn->GetChannel() : nullptr;
}

std::string PrintableBytes(const std::string& bytes) {
  std::wstring unused;
  // Whether the whole text decodes as UTF-8 decides for every byte at or above 0x80: such bytes
  // are kept as they are when it does and escaped when it does not.
  const bool utf8 = UTF8ToNativeStr(bytes, unused) == 0;
  std::string out;
  size_t n = 0;
  for (unsigned char c : bytes) {
    // The counter is raised before the test, so the first 256 bytes are written and the 257th
    // appends "..." instead; a text of exactly 256 bytes gets no marker.
    if (++n > 256) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
