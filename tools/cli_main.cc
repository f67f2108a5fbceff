// dodoruzave-cli: talks to a sync server from the command line.
#include <cstdio>

#include "tools/cli.h"

int main(int argc, char** argv) {
  return CliRun(argc, argv, stdin, stdout, stderr);
}
