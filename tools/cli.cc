/*
 * Implements a command-line client that sends one request to a sync server and prints the answer.
 * CliRun wraps argv and the three streams in a Cli. Run strips --verbose, answers --help or a
 * version request wherever it stands, and dispatches on the first remaining word. Each networked
 * command validates its words through Arguments and Address, then opens a plain channel with
 * Connect. It makes one protocol exchange and closes the channel before reporting. On failure,
 * Failed logs the failed step and writes one reason line, and the command returns kCliFailed; bad
 * command lines return kCliUsage. CliVerbose scans the raw arguments separately, so a caller can
 * decide about logging before running.
 */
#include "tools/cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/command_line.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/object_kind.h"
#include "lib/platform/socket.h"
#include "lib/platform/terminal.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"
#include "lib/sync_pass.h"
#include "tools/cli_connect.h"
#include "velmtunnelclient/channel_factory.h"

namespace {

// Run writes this text to standard error when no command remains and to standard output for "-h"
// or "help". It is also handed to AnswerCommandLine.
constexpr const char kUsage[] =
    "usage: dodoruzave-cli [--verbose] COMMAND ARGUMENTS\n"
    "\n"
    "Sends one request to a sync server and prints the answer.\n"
    "\n"
    "  test-conn IP PORT [OPTIONS]        protocol version, serial number and server id,\n"
    "                                     reached as the daemon would with the options:\n"
    "      --tls                          TLS to the server (UseSSL); prints the SHA-256\n"
    "                                     fingerprint of the certificate shown\n"
    "      --fingerprint FP               the certificate must have this fingerprint\n"
    "      --ca-file FILE                 its chain must lead to a certificate in FILE\n"
    "      --proxy IP:PORT                through this HTTP proxy\n"
    "      --proxy-user USER              the proxy's user; the password is read as\n"
    "                                     for login\n"
    "      --proxy-domain DOMAIN          the user's domain (NTLM)\n"
    "      --tunnel IP:PORT               through this relay\n"
    "  scramble-password                  reads a password as login does and prints it\n"
    "                                     as the configuration's ProxyPassword holds it\n"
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
    "  --verbose                          the log's warnings and errors on standard\n"
    "                                     error too\n"
    "  --help                             this text\n"
    "  --version                          the version\n"
    "\n"
    "IP is a dotted IPv4 address; PATH is relative to the shared folder and begins\n"
    "with \"/\". Exit status: 0 success, 1 the request failed (one line on standard\n"
    "error says what and why), 2 a wrong command line.\n";

constexpr const char kProgram[] = "dodoruzave-cli";
// Sent as the client's name in the login request.
constexpr const wchar_t kClientName[] = L"dodoruzave-cli";
constexpr const char kTag[] = "cli_debug";
// Run drops this word before dispatch; only CliVerbose looks at it.
constexpr const char kVerbose[] = "--verbose";
// As long as the daemon waits for a server to answer a connect.
constexpr int kConnectTimeoutMs = Channel::kDefaultTimeoutSec * 1000;

// Strict decimal; refuses signs, blanks, trailing text and overflow.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* value) {
  // Refusing a first character other than a digit stops what strtoull would otherwise accept:
  // leading blanks, "+" and "-". strtoull would turn "-1" into UINT64_MAX without an error. A null
  // pointer is refused here too.
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  // Cleared so that only an ERANGE from this very call counts; on overflow strtoull returns
  // ULLONG_MAX and sets ERANGE.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  // A non-null end rejects trailing text such as "80x", and the bound applies per caller. For
  // example, "65536" against a max of 65535 is refused, while "0" passes.
  if (errno != 0 || *end != '\0' || v > max) {
    return false;
  }
  *value = v;
  return true;
}

class Cli {
 public:
  // argv[0], the program name, is skipped, so m_args[0] is the command word.
  Cli(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err, const char* version)
      : m_in(in), m_out(out), m_err(err), m_version(version) {
    for (int i = 1; i < argc; ++i) {
      m_args.push_back(argv[i]);
    }
  }

  int Run() {
    // --help, --version and --verbose hold wherever they stand: no address,
    // session, sync id or path of a command is spelt like them.
    std::vector<std::string> args;
    // The first --help or version word in argument order decides which answer is given, even when
    // it follows a command.
    for (const std::string& arg : m_args) {
      const ArgKind kind = ClassifyArg(arg.c_str());
      if (arg == "--help" || kind == ArgKind::kVersion) {
        return AnswerCommandLine({kProgram, m_version, kUsage},
                                 arg == "--help" ? CommandLineAsk::kHelp : CommandLineAsk::kVersion,
                                 "", m_out, m_err);
      }
      if (arg != kVerbose) {
        args.push_back(arg);
      }
    }
    m_args = args;
    // Reached for "dodoruzave-cli --verbose" alone: nothing is left once the flag is dropped.
    if (m_args.empty()) {
      fputs(kUsage, m_err);
      return kCliUsage;
    }
    const std::string cmd = m_args[0];
    // These two spellings count only as the command word. They print the usage to standard output
    // with success, unlike an unknown word.
    if (cmd == "-h" || cmd == "help") {
      fputs(kUsage, m_out);
      return kCliOk;
    }
    // Something that looks like an option but is not known gets the one-line answer rather than
    // "unknown command".
    if (ClassifyArg(cmd.c_str()) == ArgKind::kOption) {
      return UnknownOptionLine(cmd);
    }
    if (cmd == "test-conn") {
      return TestConn();
    }
    if (cmd == "login") {
      return Login();
    }
    if (cmd == "scramble-password") {
      return ScramblePassword();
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
  // The reason comes first, then the full usage, both on standard error.
  int Usage(const std::string& why) {
    fprintf(m_err, "dodoruzave-cli: %s\n\n%s", why.c_str(), kUsage);
    return kCliUsage;
  }

  // An option nobody knows is one line, not the whole usage.
  int UnknownOptionLine(const std::string& option) {
    return AnswerCommandLine({kProgram, m_version, kUsage}, CommandLineAsk::kWrong,
                             UnknownOption(option), m_out, m_err);
  }

  // A command is where a failure is decided: the failed step is logged
  // once, as an error, and the command says what it could not do.
  int Failed(const char* what, int rc, const SectionFailure& failure = SectionFailure()) {
    failure.Log(Logger::L_ERR);
    // Gives one line, for example "dodoruzave-cli: login: <error text> (<rc>)", with the numeric
    // code kept for lookup.
    fprintf(m_err, "dodoruzave-cli: %s: %s (%d)\n", what, GetErrorString(rc), rc);
    return kCliFailed;
  }

  // Bounds are inclusive and count the command word. Pull passes 4 and 5: the command, IP, PORT
  // and SESSION, plus an optional SYNCID.
  bool ArgCount(size_t min, size_t max) const {
    return m_args.size() >= min && m_args.size() <= max;
  }

  // IP and PORT at m_args[1], m_args[2].
  bool Address(AuthInfo* auth, std::string* why) {
    uint64_t port = 0;
    // ip is a fixed array that must also hold the terminator, so a text of exactly sizeof(ip)
    // characters is refused. The text is not checked to be an address here.
    if (m_args[1].size() >= sizeof(auth->ip)) {
      *why = "address too long: " + m_args[1];
      return false;
    }
    if (!ParseUnsigned(m_args[2].c_str(), 65535, &port)) {
      *why = "bad port: " + m_args[2];
      return false;
    }
    // auth is written only after both checks pass, and size()+1 copies the terminating null.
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
    // The count is checked first, so m_args[1] to m_args[3] are indexed only when present; every
    // caller passes a minimum of at least 4.
    if (!ArgCount(min, max)) {
      return Usage(m_args[0] + " takes " + takes);
    }
    if (!Address(auth, &why) || (third != nullptr && !Wide(m_args[3], third, &why))) {
      return Usage(why);
    }
    return kCliOk;
  }

  // Opens a plain channel to the address. On failure the reason is logged
  // and written, and kCliFailed returned.
  int Connect(Channel& ch, const AuthInfo& auth, const char* what) {
    int fd = -1;
    std::string why;
    // A connect failure gets its own logged and written reason rather than an error code through
    // Failed.
    if (CliConnect(auth.ip, auth.port, kConnectTimeoutMs, &fd, &why) != 0) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] cli(%d): %s: %s\n", __LINE__, what, why.c_str());
      fprintf(m_err, "dodoruzave-cli: %s\n", why.c_str());
      return kCliFailed;
    }
    const int rc = ch.Open(fd, false, true);
    if (rc < 0) {
      // When Open fails, the descriptor is closed here before reporting.
      SockClose(fd);
      return Failed(what, rc);
    }
    return kCliOk;
  }

  // "IP:PORT" into its parts.
  static bool Endpoint(const std::string& text, std::string* ip, uint16_t* port) {
    const size_t colon = text.rfind(':');
    uint64_t n = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseUnsigned(text.c_str() + colon + 1, 65535, &n)) {
      return false;
    }
    *ip = text.substr(0, colon);
    *port = static_cast<uint16_t>(n);
    return true;
  }

  int TestConn() {
    AuthInfo auth;
    // Counted by hand because the options after PORT are open-ended.
    if (m_args.size() < 3) {
      return Usage("test-conn takes IP PORT [OPTIONS]");
    }
    std::string why;
    if (!Address(&auth, &why)) {
      return Usage(why);
    }
    bool tls = false;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    TlsTrustInfo trust;
    for (size_t i = 3; i < m_args.size(); ++i) {
      const std::string& opt = m_args[i];
      if (opt == "--tls") {
        tls = true;
        continue;
      }
      // An unknown option is answered in one line before any value is looked for.
      if (opt != "--fingerprint" && opt != "--ca-file" && opt != "--proxy" &&
          opt != "--proxy-user" && opt != "--proxy-domain" && opt != "--tunnel") {
        return UnknownOptionLine(opt);
      }
      // Here a known option stands last with no value after it.
      if (i + 1 >= m_args.size()) {
        return Usage("unknown option or missing value: " + opt);
      }
      const std::string& val = m_args[++i];
      if (opt == "--fingerprint") {
        trust.fingerprint = val;
      } else if (opt == "--ca-file") {
        trust.ca_file = val;
      } else if (opt == "--proxy" && Endpoint(val, &proxy.proxy_ip, &proxy.proxy_port)) {
        proxy.use_proxy = true;
      } else if (opt == "--proxy-user") {
        proxy.user_name = val;
      } else if (opt == "--proxy-domain") {
        proxy.domain = val;
      } else if (opt == "--tunnel" && Endpoint(val, &tunnel.tunnel_ip, &tunnel.tunnel_port)) {
        tunnel.use_tunnel = true;
      } else {
        return Usage("bad option or value: " + opt + " " + val);
      }
    }
    // The proxy password is prompted for only after every option has been parsed, so a wrong
    // command line never asks for it.
    if (!proxy.user_name.empty() &&
        TermReadSecret(m_in, m_err, "Proxy password: ", proxy.password) != 0) {
      return Failed("test-conn: no proxy password", ERR_IO);
    }
    int version = 0;
    std::wstring serial, server_id;
    std::string fingerprint;
    const int rc = ProtoTestConnectionProxyTunnel(auth.ip, auth.port, proxy, tunnel, tls, version,
                                                  serial, server_id, trust, &fingerprint);
    // Printed before rc is checked, so a failed fingerprint or CA check still shows the
    // certificate the server presented.
    if (!fingerprint.empty()) {
      fprintf(m_out, "certificate: SHA-256 %s\n", fingerprint.c_str());
    }
    if (rc < 0) {
      return Failed("test-conn", rc);
    }
    fprintf(m_out, "protocol version: %d\nserial number: %s\nserver id: %s\n", version,
            ToUTF8(serial).c_str(), ToUTF8(server_id).c_str());
    return kCliOk;
  }

  int ScramblePassword() {
    if (m_args.size() != 1) {
      return Usage("scramble-password takes no arguments");
    }
    std::string secret;
    if (TermReadSecret(m_in, m_err, "Password: ", secret) != 0) {
      return Failed("scramble-password: no password", ERR_IO);
    }
    std::string scrambled;
    // Any nonzero result from SyncPassEnc is reported as a password that is too long.
    if (SyncPassEnc(secret, scrambled) != 0) {
      return Failed("scramble-password: too long", ERR_INVAL);
    }
    fprintf(m_out, "%s\n", scrambled.c_str());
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
    // The password is read before connecting, so a missing password never opens a connection.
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
    // The result is read only if the request was written. failure records whichever section
    // failed, for Failed to log.
    if (rc >= 0) {
      rc = ProtoReadAuthResult(ch, session, &failure);
    }
    // The channel is closed on both paths before anything is reported.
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
      // One view per line, its numeric id and name separated by a tab.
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
    // SYNCID is optional, defaults to 0 and may use the full 64-bit range.
    if (m_args.size() == 5 && !ParseUnsigned(m_args[4].c_str(), UINT64_MAX, &since)) {
      return Usage("bad sync id: " + m_args[4]);
    }
    Channel ch;
    if (Connect(ch, auth, "pull") != kCliOk) {
      return kCliFailed;
    }
    uint64_t to_id = 0;
    std::vector<Event> events;
    int res = SPROTO_RES_OK;
    int rc = ProtoWritePullEventRequest(ch, auth.session, since);
    if (rc >= 0) {
      rc = ProtoReadResponse(ch, SCMD_EVT_PULL, res);
    }
    // A transport error keeps its own rc. A server refusal is converted to an error code, and
    // events are read only after an OK response.
    if (rc >= 0 && res != SPROTO_RES_OK) {
      rc = ProtoResp2ErrorCode(res);
    } else if (rc >= 0) {
      rc = ProtoReadEvents(ch, to_id, events);
    }
    ch.Close();
    if (rc < 0) {
      return Failed("pull", rc);
    }
    // The sync id line is printed even when there are no events.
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
    // PATH is checked before SYNCID, so with both bad the reason given is the path.
    if (!Wide(m_args[5], &path, &why)) {
      return Usage(why);
    }
    if (!ParseUnsigned(m_args[4].c_str(), UINT64_MAX, &sync_id)) {
      return Usage("bad sync id: " + m_args[4]);
    }
    Channel ch;
    if (Connect(ch, auth, cmd.c_str()) != kCliOk) {
      return kCliFailed;
    }
    ObjectInfo info;
    // rm-file maps to a file, and mkdir and rm-dir map to a directory. mkdir creates, and both
    // removals delete. sync_id is the version the caller knows.
    const int rc =
        ProtoDoNodeOperation(ch, auth.session, sync_id, cmd == "rm-file" ? SFT_FILE : SFT_DIR,
                             cmd == "mkdir" ? FOP_CREATE : FOP_DEL, path, info);
    ch.Close();
    if (rc < 0) {
      return Failed(cmd.c_str(), rc);
    }
    // Only mkdir has a new object whose sync id is worth printing.
    if (cmd == "mkdir") {
      fprintf(m_out, "sync id: %llu\n", static_cast<unsigned long long>(info.sync_id));
    }
    return kCliOk;
  }

  std::vector<std::string> m_args;
  FILE* m_in;
  FILE* m_out;
  FILE* m_err;
  const char* m_version;
};

}  // namespace

// Matches only the exact word, in any position, including after the command.
bool CliVerbose(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kVerbose) == 0) {
      return true;
    }
  }
  return false;
}

int CliRun(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err, const char* version) {
  Cli cli(argc, argv, in, out, err, version);
  const int status = cli.Run();
  // Both streams are flushed so everything written is out before the status reaches the caller.
  fflush(out);
  fflush(err);
  return status;
}
