#include "tools/cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/platform/terminal.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"
#include "lib/sfapi.h"

namespace {

constexpr const char kUsage[] =
    "usage: dodoruzave-cli COMMAND ARGUMENTS\n"
    "\n"
    "Sends one request to a sync server and prints the answer.\n"
    "\n"
    "  test-conn IP PORT                  protocol version, serial number and server id\n"
    "  login IP PORT USER                 log in; prints the session. The password is\n"
    "                                     read from the terminal without echo, or from\n"
    "                                     standard input when that is not a terminal\n"
    "  views IP PORT SESSION              the views the session may use: id and name\n"
    "  pull IP PORT SESSION [SYNCID]      the server's sync id, then every change since\n"
    "                                     SYNCID (default 0), one event per line\n"
    "  mkdir IP PORT SESSION SYNCID PATH  create a directory; prints its sync id\n"
    "  rm-file IP PORT SESSION SYNCID PATH\n"
    "  rm-dir IP PORT SESSION SYNCID PATH remove a file or a directory; SYNCID is the\n"
    "                                     version the caller knows (0 for none)\n"
    "  --help                             this text\n"
    "\n"
    "IP is a dotted IPv4 address; PATH is relative to the shared folder and begins\n"
    "with \"/\". Exit status: 0 success, 1 the request failed (the reason is on\n"
    "standard error), 2 a wrong command line.\n";

constexpr const wchar_t kClientName[] = L"dodoruzave-cli";

// Strict decimal; refuses signs, blanks, trailing text and overflow.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) {
    return false;
  }
  *value = v;
  return true;
}

class Cli {
 public:
  Cli(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err)
      : m_in(in), m_out(out), m_err(err) {
    for (int i = 1; i < argc; ++i) {
      m_args.push_back(argv[i]);
    }
  }

  int Run() {
    if (m_args.empty()) {
      fputs(kUsage, m_err);
      return kCliUsage;
    }
    const std::string cmd = m_args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      fputs(kUsage, m_out);
      return kCliOk;
    }
    if (cmd == "test-conn") {
      return TestConn();
    }
    if (cmd == "login") {
      return Login();
    }
    if (cmd == "views") {
      return Views();
    }
    if (cmd == "pull") {
      return Pull();
    }
    if (cmd == "mkdir" || cmd == "rm-file" || cmd == "rm-dir") {
      return NodeOp(cmd);
    }
    return Usage("unknown command '" + cmd + "'");
  }

 private:
  int Usage(const std::string& why) {
    fprintf(m_err, "dodoruzave-cli: %s\n\n%s", why.c_str(), kUsage);
    return kCliUsage;
  }

  // A command is where a failure is decided: the failed step is logged
  // once, as an error, and the command says what it could not do.
  int Failed(const char* what, int rc, const SectionFailure& failure = SectionFailure()) {
    failure.Log(Logger::L_ERR);
    fprintf(m_err, "dodoruzave-cli: %s: %s (%d)\n", what, GetErrorString(rc), rc);
    return kCliFailed;
  }

  bool ArgCount(size_t min, size_t max) const {
    return m_args.size() >= min && m_args.size() <= max;
  }

  // IP and PORT at m_args[1], m_args[2].
  bool Address(AuthInfo* auth, std::string* why) {
    uint64_t port = 0;
    if (m_args[1].size() >= sizeof(auth->ip)) {
      *why = "address too long: " + m_args[1];
      return false;
    }
    if (!ParseUnsigned(m_args[2].c_str(), 65535, &port)) {
      *why = "bad port: " + m_args[2];
      return false;
    }
    memcpy(auth->ip, m_args[1].c_str(), m_args[1].size() + 1);
    auth->port = static_cast<int>(port);
    return true;
  }

  bool Wide(const std::string& text, std::wstring* out, std::string* why) {
    if (UTF8ToNativeStr(text, *out) != 0) {
      *why = "not UTF-8 text: " + text;
      return false;
    }
    return true;
  }

  // The arguments every command begins with: between `min` and `max` of
  // them in all (`takes` names them after the command's name), IP and PORT,
  // and the text after them (USER or SESSION) into `*third` when given.
  // kCliOk, or the usage status with the reason written.
  int Arguments(size_t min, size_t max, const char* takes, AuthInfo* auth, std::wstring* third) {
    std::string why;
    if (!ArgCount(min, max)) {
      return Usage(m_args[0] + " takes " + takes);
    }
    if (!Address(auth, &why) || (third != nullptr && !Wide(m_args[3], third, &why))) {
      return Usage(why);
    }
    return kCliOk;
  }

  // Opens a plain channel to the address; writes the reason on failure.
  int Connect(Channel& ch, const AuthInfo& auth, const char* what) {
    const int rc = ch.Open(auth.ip, auth.port, false);
    if (rc < 0) {
      return Failed(what, rc);
    }
    return kCliOk;
  }

  int TestConn() {
    AuthInfo auth;
    const int usage = Arguments(3, 3, "IP PORT", &auth, nullptr);
    if (usage != kCliOk) {
      return usage;
    }
    int version = 0;
    std::wstring serial, server_id;
    const int rc = SFAPITestConnection(auth.ip, auth.port, version, serial, server_id);
    if (rc < 0) {
      return Failed("test-conn", rc);
    }
    fprintf(m_out, "protocol version: %d\nserial number: %s\nserver id: %s\n", version,
            ToUTF8(serial).c_str(), ToUTF8(server_id).c_str());
    return kCliOk;
  }

  int Login() {
    AuthInfo auth;
    std::wstring user;
    const int usage = Arguments(4, 4, "IP PORT USER", &auth, &user);
    if (usage != kCliOk) {
      return usage;
    }
    std::string secret;
    if (TermReadSecret(m_in, m_err, "Password: ", secret) != 0) {
      return Failed("login: no password", ERR_IO);
    }
    std::wstring password;
    if (UTF8ToNativeStr(secret, password) != 0) {
      return Failed("login: password is not UTF-8 text", ERR_INVAL);
    }
    Channel ch;
    if (Connect(ch, auth, "login") != kCliOk) {
      return kCliFailed;
    }
    std::wstring session;
    SectionFailure failure;
    int rc = ProtoWriteAuthRequest(ch, user, password, kClientName, &failure);
    if (rc >= 0) {
      rc = ProtoReadAuthResult(ch, session, &failure);
    }
    ch.Close();
    if (rc < 0) {
      return Failed("login", rc, failure);
    }
    fprintf(m_out, "%s\n", ToUTF8(session).c_str());
    return kCliOk;
  }

  int Views() {
    AuthInfo auth;
    std::wstring session;
    const int usage = Arguments(4, 4, "IP PORT SESSION", &auth, &session);
    if (usage != kCliOk) {
      return usage;
    }
    Channel ch;
    if (Connect(ch, auth, "views") != kCliOk) {
      return kCliFailed;
    }
    std::vector<View> views;
    SectionFailure failure;
    const int rc = ProtoListViewBySession(ch, session, views, &failure);
    ch.Close();
    if (rc < 0) {
      return Failed("views", rc, failure);
    }
    for (const View& v : views) {
      fprintf(m_out, "%llu\t%s\n", static_cast<unsigned long long>(v.view_id),
              ToUTF8(v.name).c_str());
    }
    return kCliOk;
  }

  int Pull() {
    AuthInfo auth;
    uint64_t since = 0;
    const int usage = Arguments(4, 5, "IP PORT SESSION [SYNCID]", &auth, &auth.session);
    if (usage != kCliOk) {
      return usage;
    }
    if (m_args.size() == 5 && !ParseUnsigned(m_args[4].c_str(), UINT64_MAX, &since)) {
      return Usage("bad sync id: " + m_args[4]);
    }
    uint64_t to_id = 0;
    std::vector<Event> events;
    const int rc = SFAPIPullEvent(auth, since, to_id, events);
    if (rc < 0) {
      return Failed("pull", rc);
    }
    fprintf(m_out, "sync id: %llu\n", static_cast<unsigned long long>(to_id));
    for (const Event& ev : events) {
      fprintf(m_out, "%s\n", ToUTF8(ev.toString()).c_str());
    }
    return kCliOk;
  }

  int NodeOp(const std::string& cmd) {
    AuthInfo auth;
    std::string why;
    uint64_t sync_id = 0;
    std::wstring path;
    const int usage = Arguments(6, 6, "IP PORT SESSION SYNCID PATH", &auth, &auth.session);
    if (usage != kCliOk) {
      return usage;
    }
    if (!Wide(m_args[5], &path, &why)) {
      return Usage(why);
    }
    if (!ParseUnsigned(m_args[4].c_str(), UINT64_MAX, &sync_id)) {
      return Usage("bad sync id: " + m_args[4]);
    }
    ObjectInfo info;
    int rc;
    if (cmd == "mkdir") {
      rc = SFAPICreateDirectory(auth, sync_id, path, info);
    } else if (cmd == "rm-file") {
      rc = SFAPIRemoveFile(auth, sync_id, path, info);
    } else {
      rc = SFAPIRemoveDirectory(auth, sync_id, path, info);
    }
    if (rc < 0) {
      return Failed(cmd.c_str(), rc);
    }
    if (cmd == "mkdir") {
      fprintf(m_out, "sync id: %llu\n", static_cast<unsigned long long>(info.sync_id));
    }
    return kCliOk;
  }

  std::vector<std::string> m_args;
  FILE* m_in;
  FILE* m_out;
  FILE* m_err;
};

}  // namespace

int CliRun(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err) {
  Cli cli(argc, argv, in, out, err);
  const int status = cli.Run();
  fflush(out);
  fflush(err);
  return status;
}
