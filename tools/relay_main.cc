// dodoruzave-relay: the relay tunnel's server side.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "lib/base/log.h"
#include "tools/relay.h"

int main(int argc, char** argv) {
  RelayOptions options;
  std::string error;
  if (ParseRelayOptions(argc, argv, &options, &error) < 0) {
    fprintf(stderr, "dodoruzave-relay: %s\n(try --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(RelayUsage(), stdout);
    return 0;
  }
  Logger::Initialize(Logger::STDERR_LOGGER, std::wstring(), std::wstring(), 0);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Relay relay(options);
  if (relay.Start(&error) < 0) {
    fprintf(stderr, "dodoruzave-relay: %s\n", error.c_str());
    Logger::Destroy();
    return 1;
  }
  printf("dodoruzave-relay: listening on %s:%d\n", options.listen_ip.c_str(), relay.port());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  relay.Stop();
  Logger::Destroy();
  return 0;
}
