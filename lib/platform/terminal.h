// Reading a secret from the user.
#ifndef DODORUZAVE_LIB_PLATFORM_TERMINAL_H_
#define DODORUZAVE_LIB_PLATFORM_TERMINAL_H_

#include <cstdio>
#include <string>

// Reads one line from `in` into `secret` (without the line end). When `in`
// is a terminal, `prompt` is written to `prompt_out` first and echo is off
// while the line is typed; otherwise the line is read as it comes (a pipe or
// a file). Returns 0, or ERR_IO when nothing could be read.
int TermReadSecret(FILE* in, FILE* prompt_out, const char* prompt, std::string& secret);

#endif  // DODORUZAVE_LIB_PLATFORM_TERMINAL_H_
