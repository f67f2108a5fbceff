// The reference server's command line.
#ifndef DODORUZAVE_SERVER_SERVER_OPTIONS_H_
#define DODORUZAVE_SERVER_SERVER_OPTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Everything the command line sets; the defaults are those of a plain run.
struct ServerOptions {
  std::string root;
  std::string listen_ip = "127.0.0.1";
  int listen_port = 6690;  // 0 picks a free port
  std::vector<std::string> sessions;
  std::string users_file;
  std::map<std::string, std::string> users;  // user -> password, from users_file
  uint32_t alive_sec = 30;
  int64_t session_lifetime_sec = 7 * 86400;  // of a login session
  uint64_t max_events = 10000;
  int versions = 8;
  uint32_t delta_time_limit_sec = 20;  // for making a download's delta
  uint64_t quota_bytes = 0;            // 0: no limit
  int max_connections = 64;
  std::string serial = "DZ0000000001";
  std::string server_id = "dodoruzave-server";
  std::string debug_file;  // log thresholds, key=value
  std::string tls_cert;    // PEM; empty: the pair under root/tls
  std::string tls_key;
  uint64_t fault_close_after = 0;          // bytes; 0: off
  uint64_t fault_error_every = 0;          // 0: off
  uint64_t fault_corrupt_delta_every = 0;  // 0: off
  std::string fault_crash_at;              // a store crash point; empty: off
  uint64_t fault_stall_every = 0;          // 0: off
  uint32_t fault_stall_sec = 0;            // how long each stalled request waits
  bool help = false;
  bool version = false;
};

// Parses argv (without argv[0] handling: it starts at index 1) and reads
// the users file. 0, or ERR_INVAL with a sentence for the user in `*error`.
// --help and --version, where an option may stand, end the parse with 0 and
// their flag set; an option the server does not know is refused before a
// value is looked for.
int ParseServerOptions(int argc, const char* const* argv, ServerOptions* out, std::string* error);

// Reads "user:password" lines; blank lines and lines starting with "#" are
// skipped. 0, ERR_NOENT (unreadable) or ERR_INVAL (a line without ":").
int ReadUsersFile(const std::string& path, std::map<std::string, std::string>* users,
                  std::string* error);

// The text of --help.
const char* ServerUsage();

#endif  // DODORUZAVE_SERVER_SERVER_OPTIONS_H_
