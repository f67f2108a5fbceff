/*
 * A process-wide flag keeps the first stop signal. The handler only stores into a volatile
 * sig_atomic_t, and every other thread just reads it.
 */
#include "lib/platform/stop_signal.h"

#include <signal.h>

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int signo) {
  // Only the first signal counts: a SIGINT after SIGTERM leaves SIGTERM until StopSignalClear sets
  // 0 again.
  if (g_stop_signal == 0) {
    g_stop_signal = signo;
  }
}

}  // namespace

void StopSignalsInstall() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

int StopSignalReceived() {
  return g_stop_signal;
}

void StopSignalClear() {
  g_stop_signal = 0;
}
