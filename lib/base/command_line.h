// What every program of the system does alike on its command line:
//   --help      the usage on standard output, exit 0;
//   --version   "NAME VERSION" on standard output, exit 0;
//   anything the program cannot take (an unknown option above all): one line
//               on standard error naming the fault and pointing to --help,
//               exit 2.
// Each program keeps its own parser; this is the part they share. Pure: no
// state, the caller hands in the streams.
#ifndef DODORUZAVE_LIB_BASE_COMMAND_LINE_H_
#define DODORUZAVE_LIB_BASE_COMMAND_LINE_H_

#include <cstdio>
#include <string>

// The exit status of a wrong command line.
constexpr int kExitUsage = 2;

// How one argument reads.
enum class ArgKind {
  kHelp,          // "--help", and "-h" unless options are long only
  kVersion,       // "--version"
  kEndOfOptions,  // "--": every later argument is an operand
  kOption,        // any other "--word", or "-x" unless options are long only
  kOperand,       // anything else; "-" alone too, by custom standard input
};

// `long_only` is for a program whose operand (a file name) may well begin
// with a single "-": only "--" then marks an option.
ArgKind ClassifyArg(const char* arg, bool long_only = false);

// The reason for an option the program does not know: "unknown option --x".
std::string UnknownOption(const std::string& arg);

// What the command line asks of the program, once its parser has read it.
enum class CommandLineAsk { kRun, kHelp, kVersion, kWrong };

// From a parser's result (negative: the command line is wrong) and its help
// and version flags; a wrong command line wins over both flags.
CommandLineAsk AskOf(int parse_result, bool help, bool version);

struct ProgramText {
  const char* name;     // "dodoruzave-server"
  const char* version;  // the build's version text
  const char* usage;    // the whole text of --help
};

// The one line for a wrong command line: "NAME: REASON; try 'NAME --help'\n".
// Control characters of the reason (a value given with a line break) become
// blanks, so the line stays one line.
std::string WrongCommandLineText(const char* name, const std::string& reason);

// Does what `ask` asks: the usage (kHelp) or "NAME VERSION\n" (kVersion) on
// `out`, WrongCommandLineText of `reason` (kWrong) on `err`. Returns the
// status to exit with (0 or kExitUsage), or -1 for kRun: the program goes
// on and nothing was written.
int AnswerCommandLine(const ProgramText& program, CommandLineAsk ask, const std::string& reason,
                      FILE* out, FILE* err);

#endif  // DODORUZAVE_LIB_BASE_COMMAND_LINE_H_
