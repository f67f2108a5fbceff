/*
 * Parses the command line and lets AnswerCommandLine handle help, version or a parse error. Only a
 * negative answer goes on to run the daemon.
 */
#include <cstdio>
#include <string>

#include "client/daemon.h"
#include "client/daemon_command_line.h"
#include "dz_version.h"
#include "lib/base/command_line.h"

int main(int argc, char** argv) {
  DaemonArgs args;
  std::string error;
  const int parsed = ParseDaemonArgs(argc, argv, &args, &error);
  const int answered =
      AnswerCommandLine({"dodoruzave-daemon", DZ_VERSION, DaemonUsage()},
                        AskOf(parsed, args.help, args.version), error, stdout, stderr);
  if (answered >= 0) {
    return answered;
  }
  return DaemonMain(args.config);
}
