// The command-line client's connection to a server, with a reason a person
// can read when it cannot be made.
#ifndef DODORUZAVE_TOOLS_CLI_CONNECT_H_
#define DODORUZAVE_TOOLS_CLI_CONNECT_H_

#include <string>

// Connects a new TCP socket to `ip`:`port` (dotted IPv4), waiting up to
// `timeout_ms`. 0 with the connected, non-blocking socket in `*fd`, which
// the caller then owns; otherwise nothing is left open and `*why` says what
// failed and why, as in "cannot connect to 127.0.0.1:6690: connection
// refused": ERR_INVAL (not an address), ERR_TIMEOUT (no answer in time) or
// ERR_IO (refused, unreachable, no socket). Called by one thread at a time
// per socket; no state of its own.
int CliConnect(const char* ip, int port, int timeout_ms, int* fd, std::string* why);

#endif  // DODORUZAVE_TOOLS_CLI_CONNECT_H_
