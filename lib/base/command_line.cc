/*
 * Shared command-line handling: ClassifyArg sorts one argument, AskOf turns a program's own parse
 * result and flags into one request, and AnswerCommandLine carries that request out, building the
 * error line through WrongCommandLineText. No function keeps state.
 */
#include "lib/base/command_line.h"

#include <cstring>

// The exact words are tested before the "--" prefix test, so "--help" and "--version" are not
// taken as kOption, while "--help=1" misses the exact match and becomes kOption.
ArgKind ClassifyArg(const char* arg, bool long_only) {
  if (strcmp(arg, "--help") == 0 || (!long_only && strcmp(arg, "-h") == 0)) {
    return ArgKind::kHelp;
  }
  if (strcmp(arg, "--version") == 0) {
    return ArgKind::kVersion;
  }
  if (strcmp(arg, "--") == 0) {
    return ArgKind::kEndOfOptions;
  }
  // The arg[1] check keeps a lone "-" an operand; an empty argument stops at arg[0] and is an
  // operand too.
  if (strncmp(arg, "--", 2) == 0 || (!long_only && arg[0] == '-' && arg[1] != '\0')) {
    return ArgKind::kOption;
  }
  return ArgKind::kOperand;
}

std::string UnknownOption(const std::string& arg) {
  return "unknown option " + arg;
}

CommandLineAsk AskOf(int parse_result, bool help, bool version) {
  if (parse_result < 0) {
    return CommandLineAsk::kWrong;
  }
  if (help) {
    return CommandLineAsk::kHelp;
  }
  return version ? CommandLineAsk::kVersion : CommandLineAsk::kRun;
}

std::string WrongCommandLineText(const char* name, const std::string& reason) {
  std::string line = std::string(name) + ": ";
  for (const char c : reason) {
    // The unsigned cast keeps UTF-8 bytes (0x80 and up) from reading as negative, so only true
    // control bytes become blanks: "'a\nb\t'" becomes "'a b '".
    const unsigned char u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return line + "; try '" + name + " --help'\n";
}

int AnswerCommandLine(const ProgramText& program, CommandLineAsk ask, const std::string& reason,
                      FILE* out, FILE* err) {
  switch (ask) {
    case CommandLineAsk::kRun:
      return -1;
    case CommandLineAsk::kHelp:
      fputs(program.usage, out);
      fflush(out);
      return 0;
    case CommandLineAsk::kVersion:
      fprintf(out, "%s %s\n", program.name, program.version);
      fflush(out);
      return 0;
    case CommandLineAsk::kWrong:
      // kWrong leaves the switch to reach the error line below.
      break;
  }
  fputs(WrongCommandLineText(program.name, reason).c_str(), err);
  fflush(err);
  return kExitUsage;
}
