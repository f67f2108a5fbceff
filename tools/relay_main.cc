// dodoruzave-relay: the relay tunnel's server side.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "dz_version.h"
#include "lib/base/command_line.h"
#include "lib/base/log.h"
#include "tools/relay.h"

int main(int argc, char** argv) {
  RelayOptions options;
  std::string error;
  const int parsed = ParseRelayOptions(argc, argv, &options, &error);
  // When the invocation is fully answered (help, version or a parse error), main exits with that
  // code.
  const int answered =
      AnswerCommandLine({"dodoruzave-relay", DZ_VERSION, RelayUsage()},
                        AskOf(parsed, options.help, options.version), error, stdout, stderr);
  if (answered >= 0) {
    return answered;
  }
  Logger::Initialize(Logger::STDERR_LOGGER, std::wstring(), std::wstring(), 0);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocking SIGINT and SIGTERM before Start means every thread started later inherits the mask,
  // so these signals arrive only through sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a closed peer then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  Relay relay(options);
  if (relay.Start(&error) < 0) {
    fprintf(stderr, "dodoruzave-relay: %s\n", error.c_str());
    Logger::Destroy();
    return 1;
  }
  // relay.port() is the port actually bound, which matters for --listen with port 0. The flush
  // lets a reader on a pipe see the line at once.
  printf("dodoruzave-relay: listening on %s:%d\n", options.listen_ip.c_str(), relay.port());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  relay.Stop();
  Logger::Destroy();
  return 0;
}
