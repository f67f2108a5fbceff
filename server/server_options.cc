#include "server/server_options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "lib/base/command_line.h"
#include "lib/base/errors.h"
#include "server/server_store.h"

namespace {

// Every option takes a value.
constexpr const char* kOptions[] = {
    "--root",
    "--listen",
    "--session",
    "--users",
    "--alive",
    "--session-lifetime",
    "--max-events",
    "--versions",
    "--delta-time-limit",
    "--quota",
    "--max-connections",
    "--serial",
    "--server-id",
    "--debug",
    "--tls-cert",
    "--tls-key",
    "--fault-close-after",
    "--fault-error-every",
    "--fault-corrupt-delta-every",
    "--fault-crash-at",
    "--fault-stall",
};

bool KnownOption(const std::string& opt) {
  for (const char* known : kOptions) {
    if (opt == known) {
      return true;
    }
  }
  return false;
}

bool ParseU64(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

const char* ServerUsage() {
  return "usage: dodoruzave-server --root DIR [options]\n"
         "\n"
         "The reference server: keeps a shared folder under DIR and serves the\n"
         "synchronisation protocol to any number of clients.\n"
         "\n"
         "  --root DIR               state directory (must exist): meta.sqlite, files/,\n"
         "                           versions/, tmp/\n"
         "  --listen IP:PORT         address to listen on (default 127.0.0.1:6690;\n"
         "                           port 0 picks a free port and logs it)\n"
         "  --session ID             accept this fixed session id (repeatable)\n"
         "  --users FILE             user:password lines for the login requests, which\n"
         "                           hand out session ids that survive a restart; read\n"
         "                           again when it changes, and a user taken out loses\n"
         "                           its sessions\n"
         "  --session-lifetime SECONDS  how long a login session lasts, at least 1\n"
         "                           (default 604800, a week)\n"
         "  --alive SECONDS          keep-alive granted to a connection, at least 1\n"
         "                           (default 30); idle connections close after twice it\n"
         "  --max-events N           events per pull reply, at least 1 (default 10000)\n"
         "  --versions N             signatures kept per file for delta downloads\n"
         "                           (default 8)\n"
         "  --delta-time-limit SECONDS  longest time spent making a download's delta\n"
         "                           before the file is sent whole (default 20; 0: always\n"
         "                           whole)\n"
         "  --quota BYTES            limit on the total size of live files (default none)\n"
         "  --max-connections N      connections served at once (default 64); one beyond\n"
         "                           is accepted and closed at once\n"
         "  --serial TEXT            serial number reported by the connection test\n"
         "  --server-id TEXT         server id reported by the connection test\n"
         "  --debug FILE             log thresholds (component = level lines)\n"
         "  --tls-cert FILE, --tls-key FILE  the PEM certificate and key for clients\n"
         "                           that ask for TLS (default: a self-signed pair\n"
         "                           made at first start, ROOT/tls/server.crt, .key)\n"
         "  --fault-close-after BYTES  close each connection once it has sent that many\n"
         "                           bytes (reliability tests)\n"
         "  --fault-error-every N    answer every Nth upload, download or removal with\n"
         "                           an error (reliability tests)\n"
         "  --fault-corrupt-delta-every N  send every Nth download delta built from\n"
         "                           content with its last byte flipped, so that the\n"
         "                           client's digest check fails (reliability tests)\n"
         "  --fault-crash-at NAME    kill the process (as kill -9 would) when a change\n"
         "                           reaches the point NAME: upload-staged,\n"
         "                           upload-committed, upload-mirrored, mkdir-committed,\n"
         "                           remove-committed (crash tests)\n"
         "  --fault-stall N:SECONDS  meet every Nth request with silence for SECONDS\n"
         "                           (1 to 3600) before serving it: a black hole\n"
         "                           (reliability tests)\n"
         "  --help                   this text\n"
         "  --version                the version\n"
         "\n"
         "Do not edit files/ while the server runs. SIGINT and SIGTERM stop it.\n";
}

int ReadUsersFile(const std::string& path, std::map<std::string, std::string>* users,
                  std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the users file '" + path + "'";
    return ERR_NOENT;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "users file '" + path + "' line " + std::to_string(n) + ": expected user:password";
      return ERR_INVAL;
    }
    (*users)[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return 0;
}

int ParseServerOptions(int argc, const char* const* argv, ServerOptions* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    switch (ClassifyArg(argv[i])) {
      case ArgKind::kHelp:
        out->help = true;
        return 0;
      case ArgKind::kVersion:
        out->version = true;
        return 0;
      case ArgKind::kOption:
        break;
      case ArgKind::kEndOfOptions:
      case ArgKind::kOperand:
        *error = "unexpected argument '" + opt + "'";
        return ERR_INVAL;
    }
    if (!KnownOption(opt)) {
      *error = UnknownOption(opt);
      return ERR_INVAL;
    }
    if (i + 1 >= argc) {
      *error = "missing value for " + opt;
      return ERR_INVAL;
    }
    const std::string val = argv[++i];
    uint64_t n = 0;
    bool ok = true;
    if (opt == "--root") {
      out->root = val;
      ok = !val.empty();
    } else if (opt == "--listen") {
      size_t colon = val.rfind(':');
      ok = colon != std::string::npos && colon > 0 && ParseU64(val.substr(colon + 1), 0, 65535, &n);
      if (ok) {
        out->listen_ip = val.substr(0, colon);
        out->listen_port = static_cast<int>(n);
      }
    } else if (opt == "--session") {
      ok = !val.empty();
      out->sessions.push_back(val);
    } else if (opt == "--users") {
      out->users_file = val;
    } else if (opt == "--alive") {
      ok = ParseU64(val, 1, 86400, &n);
      out->alive_sec = static_cast<uint32_t>(n);
    } else if (opt == "--session-lifetime") {
      ok = ParseU64(val, 1, uint64_t{100} * 365 * 86400, &n);
      out->session_lifetime_sec = static_cast<int64_t>(n);
    } else if (opt == "--max-events") {
      ok = ParseU64(val, 1, UINT32_MAX, &out->max_events);
    } else if (opt == "--versions") {
      ok = ParseU64(val, 0, 100000, &n);
      out->versions = static_cast<int>(n);
    } else if (opt == "--delta-time-limit") {
      ok = ParseU64(val, 0, 3600, &n);
      out->delta_time_limit_sec = static_cast<uint32_t>(n);
    } else if (opt == "--quota") {
      ok = ParseU64(val, 0, UINT64_MAX, &out->quota_bytes);
    } else if (opt == "--max-connections") {
      ok = ParseU64(val, 1, 4096, &n);
      out->max_connections = static_cast<int>(n);
    } else if (opt == "--serial") {
      out->serial = val;
    } else if (opt == "--server-id") {
      out->server_id = val;
    } else if (opt == "--debug") {
      out->debug_file = val;
    } else if (opt == "--tls-cert") {
      out->tls_cert = val;
      ok = !val.empty();
    } else if (opt == "--tls-key") {
      out->tls_key = val;
      ok = !val.empty();
    } else if (opt == "--fault-close-after") {
      ok = ParseU64(val, 1, UINT64_MAX, &out->fault_close_after);
    } else if (opt == "--fault-error-every") {
      ok = ParseU64(val, 1, UINT64_MAX, &out->fault_error_every);
    } else if (opt == "--fault-corrupt-delta-every") {
      ok = ParseU64(val, 1, UINT64_MAX, &out->fault_corrupt_delta_every);
    } else if (opt == "--fault-stall") {
      const size_t colon = val.find(':');
      ok = colon != std::string::npos &&
           ParseU64(val.substr(0, colon), 1, UINT64_MAX, &out->fault_stall_every) &&
           ParseU64(val.substr(colon + 1), 1, 3600, &n);
      out->fault_stall_sec = static_cast<uint32_t>(n);
    } else if (opt == "--fault-crash-at") {
      if (!StoreCrashPointKnown(val)) {
        *error = "unknown crash point '" + val + "' (one of " + StoreCrashPointList() + ")";
        return ERR_INVAL;
      }
      out->fault_crash_at = val;
    } else {
      *error = UnknownOption(opt);
      return ERR_INVAL;
    }
    if (!ok) {
      *error = "bad value for " + opt + ": '" + val + "'";
      return ERR_INVAL;
    }
  }
  if (out->root.empty()) {
    *error = "--root is required";
    return ERR_INVAL;
  }
  if (out->tls_cert.empty() != out->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ERR_INVAL;
  }
  if (!out->users_file.empty()) {
    return ReadUsersFile(out->users_file, &out->users, error);
  }
  return 0;
}
