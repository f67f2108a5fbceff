// dodoruzave-server: the reference server.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "dz_version.h"
#include "lib/base/command_line.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "server/reference_server.h"
#include "server/rsync_content_ops.h"
#include "server/server_options.h"

// A non-negative answer from AnswerCommandLine ends the process with that status; only a negative
// one lets the server start.
int main(int argc, char** argv) {
  ServerOptions options;
  std::string error;
  const int parsed = ParseServerOptions(argc, argv, &options, &error);
  const int answered =
      AnswerCommandLine({"dodoruzave-server", DZ_VERSION, ServerUsage()},
                        AskOf(parsed, options.help, options.version), error, stdout, stderr);
  if (answered >= 0) {
    return answered;
  }
  Logger::Initialize(Logger::STDERR_LOGGER, std::wstring(), FromUTF8(options.debug_file), 0);

  // Signals are taken by sigwait below, never by a handler in some thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask is set before the server starts, so any thread it creates inherits it and SIGINT and
  // SIGTERM stay pending for the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a peer that has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  RsyncContentOps ops;
  ReferenceServer server(options, &ops);
  if (server.Start(&error) < 0) {
    fprintf(stderr, "dodoruzave-server: %s\n", error.c_str());
    Logger::Destroy();
    return 1;
  }
  // server.port() is printed rather than options.listen_port, so with port 0 the line shows the
  // port actually taken; the flush makes it visible at once through a pipe.
  printf("dodoruzave-server: listening on %s:%d\n", options.listen_ip.c_str(), server.port());
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  Logger::LogMsg(Logger::L_NOTICE, "server_debug", "[NOTE] server(%d): signal %d, stopping\n",
                 __LINE__, sig);
  server.Stop();
  Logger::Destroy();
  return 0;
}
