// The command-line client: one request to a server per run.
#ifndef DODORUZAVE_TOOLS_CLI_H_
#define DODORUZAVE_TOOLS_CLI_H_

#include <cstdio>

// Exit statuses.
constexpr int kCliOk = 0;
constexpr int kCliFailed = 1;  // the request failed; the reason is on `err`
constexpr int kCliUsage = 2;   // the command line was wrong

// Runs the command in argv[1..] (argv[0] is the program name). Results go
// to `out`, errors and the usage text for a wrong command line to `err`; a
// password is read from `in`. Returns an exit status.
int CliRun(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err);

#endif  // DODORUZAVE_TOOLS_CLI_H_
