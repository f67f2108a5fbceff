/*
 * Parses the daemon's arguments into DaemonArgs and supplies the --help text. ParseDaemonArgs
 * walks argv from index 1 and classifies each argument with ClassifyArg until a "--" makes every
 * later argument an operand. The first operand becomes the configuration file and later ones are
 * skipped.
 */
#include "client/daemon_command_line.h"

#include "lib/base/command_line.h"
#include "lib/base/errors.h"

const char* DaemonUsage() {
  return "usage: dodoruzave-daemon [CONFIG]\n"
         "\n"
         "Keeps a local folder in two-way synchronisation with a shared folder on a\n"
         "server, as the configuration file CONFIG says (default /tmp/client.conf;\n"
         "see dodoruzave.conf(5)). It is normally started by a user interface such\n"
         "as dodoruzave-monitor, which drives it with one-byte commands on standard\n"
         "input: 1 terminate, 2 resume, 3 pause, 4 re-read the server address and\n"
         "port, 5 confirm the removals a rescan held back. SIGINT and SIGTERM stop it.\n"
         "\n"
         "  --help      this text\n"
         "  --version   the version\n"
         "  --          the next argument is CONFIG, even if it begins with \"--\"\n"
         "\n"
         "Exit status: 0 after a clean shutdown, 2 a wrong command line, 255 when\n"
         "start-up is refused (the reason is on standard error).\n";
}

int ParseDaemonArgs(int argc, const char* const* argv, DaemonArgs* out, std::string* error) {
  bool have_config = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const ArgKind kind = options_ended ? ArgKind::kOperand : ClassifyArg(argv[i], true);
    switch (kind) {
      case ArgKind::kHelp:
        out->help = true;
        return 0;
      case ArgKind::kVersion:
        out->version = true;
        return 0;
      case ArgKind::kEndOfOptions:
        options_ended = true;
        break;
      // An unknown option stops the parse at once, so a later --help is never seen, while an
      // operand read before it stays in out->config.
      case ArgKind::kOption:
        *error = UnknownOption(argv[i]);
        return ERR_INVAL;
      case ArgKind::kOperand:
        // Extra operands are dropped without an error: with "a.conf b.conf" config stays "a.conf".
        if (!have_config) {
          out->config = argv[i];
          have_config = true;
        }
        break;
    }
  }
  return 0;
}
