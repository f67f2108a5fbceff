/*
 * Turns the monitor's command line into MonitorOptions and the daemon's configuration entries into
 * DaemonSettings. ParseMonitorArgs walks argv once, lets ClassifyArg sort out help, version, "--"
 * and operands, and stops at the first bad argument with ERR_INVAL and a message.
 * SettingsFromConfig resolves watch and db_loc against the daemon's start directory with Absolute,
 * which works out "." and ".." on the text alone, and reads ui_port the way the daemon does,
 * falling back to the default.
 */
#include "tools/monitor/monitor_options.h"

#include <cstdlib>
#include <vector>

#include "lib/base/command_line.h"
#include "lib/base/errors.h"

namespace {

// A decimal port 0..65535 (`allow_zero`) or 1..65535; -1 otherwise.
int ParsePort(const std::string& text, bool allow_zero) {
  // The five-digit cap keeps atoi from overflowing; "-1" and "+80" fail the digit check, and
  // leading zeros pass, so "00080" is 80.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const int port = atoi(text.c_str());
  // Here 65536 to 99999 fail; 0 passes only when allowed, as for --web, where it picks a free
  // port.
  if (port > 65535 || (port == 0 && !allow_zero)) {
    return -1;
  }
  return port;
}

std::string Absolute(const std::string& path, const std::string& base) {
  // A relative path is joined onto base. The split below then drops empty parts and ".", and ".."
  // pops the last kept part but never goes above the root: "../state/./db/" on "/start/dir" gives
  // "/start/state/db".
  const std::string joined = (!path.empty() && path[0] == '/') ? path : base + "/" + path;
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs up to size() inclusive so the part after the last '/' is taken too; an empty
  // path becomes base + "/", which resolves to base itself.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) {
      j = joined.size();
    }
    const std::string part = joined.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += "/" + p;
  }
  // When every part was popped or there were only slashes, the result is the root.
  return out.empty() ? "/" : out;
}

// An absent key reads as "", which Absolute turns into the base directory and atoi turns into 0.
std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

const char* MonitorUsage() {
  return "usage: dodoruzave-monitor [options] CONFIG\n"
         "Starts the dodoruzave daemon on the configuration file CONFIG and shows what it does.\n"
         "  --ui-port N      listen for the daemon on 127.0.0.1:N (default: CONFIG's ui_port,\n"
         "                   6695; the two must agree)\n"
         "  --web PORT|off   serve the web page on 127.0.0.1:PORT (default 8386; 0 picks a\n"
         "                   free port) or not at all\n"
         "  --headless       no terminal view: print what happens, one line each (for a service)\n"
         "  --daemon PATH    the daemon program (default: dodoruzave-daemon beside this one,\n"
         "                   else from PATH)\n"
         "  --help           this text\n"
         "  --version        the version\n"
         "Keys: p pause, r resume, l re-read the server address, c confirm held removals,\n"
         "q quit (the daemon stops too).\n";
}

int ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions* opts, std::string* error) {
  *opts = MonitorOptions();
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    // After "--" nothing is classified, so "-odd.conf" or even "--help" becomes an operand.
    const ArgKind kind = options_ended ? ArgKind::kOperand : ClassifyArg(argv[i]);
    // Help and version return at once, so later arguments, even unknown ones, are never checked.
    if (kind == ArgKind::kHelp) {
      opts->help = true;
      return 0;
    }
    if (kind == ArgKind::kVersion) {
      opts->version = true;
      return 0;
    }
    if (kind == ArgKind::kEndOfOptions) {
      options_ended = true;
    } else if (kind == ArgKind::kOperand) {
      // A second operand is an error rather than a replacement for the first.
      if (!opts->config.empty()) {
        *error = "one configuration file only: " + arg;
        return ERR_INVAL;
      }
      opts->config = arg;
    } else if (arg == "--headless") {
      opts->headless = true;
    } else if (arg == "--ui-port" || arg == "--web" || arg == "--daemon") {
      if (!has_value) {
        *error = arg + " needs a value";
        return ERR_INVAL;
      }
      // The next argument is taken as the value even when it begins with "-", so "--daemon
      // --headless" uses "--headless" as the path.
      const std::string value = argv[++i];
      if (arg == "--ui-port") {
        opts->ui_port = ParsePort(value, false);
        if (opts->ui_port < 0) {
          *error = "--ui-port: not a port: " + value;
          return ERR_INVAL;
        }
      } else if (arg == "--web") {
        if (value == "off") {
          opts->web = false;
        } else {
          // A later "--web PORT" turns the page back on after an earlier "off".
          opts->web = true;
          opts->web_port = ParsePort(value, true);
          if (opts->web_port < 0) {
            *error = "--web: neither a port nor off: " + value;
            return ERR_INVAL;
          }
        }
      } else {
        if (value.empty()) {
          *error = "--daemon: empty path";
          return ERR_INVAL;
        }
        opts->daemon = value;
      }
    } else {
      *error = UnknownOption(arg);
      return ERR_INVAL;
    }
  }
  // The check runs after the loop, so the configuration file may come before or after the options.
  if (opts->config.empty()) {
    *error = "the daemon's configuration file is missing";
    return ERR_INVAL;
  }
  return 0;
}

DaemonSettings SettingsFromConfig(const std::map<std::string, std::string>& entries,
                                  const std::string& start_dir) {
  DaemonSettings s;
  s.watch = Absolute(Get(entries, "watch"), start_dir);
  s.db_loc = Absolute(Get(entries, "db_loc"), start_dir);
  const std::string port = Get(entries, "ui_port");
  // The daemon reads the number the way it reads every integer key: a
  // leading decimal number, anything out of range meaning the default.
  const int n = atoi(port.c_str());
  // For example, "6800 " gives 6800 because atoi stops at the space, while "0", "70000" or an
  // empty value give 6695.
  s.ui_port = (n > 0 && n <= 65535) ? n : kMonitorDefaultUiPort;
  return s;
}
