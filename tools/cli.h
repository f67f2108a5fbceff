// The command-line client: one request to a server per run.
#ifndef DODORUZAVE_TOOLS_CLI_H_
#define DODORUZAVE_TOOLS_CLI_H_

#include <cstdio>

// Exit statuses.
constexpr int kCliOk = 0;
constexpr int kCliFailed = 1;  // the request failed; the reason is on `err`
constexpr int kCliUsage = 2;   // the command line was wrong

// Runs the command in argv[1..] (argv[0] is the program name). Results go
// to `out`, and so do --help and --version (which print `version`); a
// failed request is one line on `err` that says what failed and why, a
// wrong command line the reason and the usage (an unknown option one line
// only); a password is read from `in`. --verbose may stand anywhere and is
// otherwise ignored here: the log is the caller's (CliVerbose). Returns an
// exit status.
int CliRun(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err,
           const char* version = "");

// Whether argv[1..] asks for the log's lines on standard error too; without
// it a person sees one line per failure and nothing of the log.
bool CliVerbose(int argc, const char* const* argv);

#endif  // DODORUZAVE_TOOLS_CLI_H_
