// dodoruzave-cli: talks to a sync server from the command line.
#include <cstdio>
#include <string>

#include "dz_version.h"
#include "lib/base/log.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  // The log would only repeat, in its own terms, the one line a failure
  // prints; it is shown on request.
  Logger::Initialize(CliVerbose(argc, argv) ? Logger::STDERR_LOGGER : Logger::DISCARD_LOGGER,
                     std::wstring(), std::wstring(), 0);
  const int status = CliRun(argc, argv, stdin, stdout, stderr, DZ_VERSION);
  Logger::Destroy();
  return status;
}
