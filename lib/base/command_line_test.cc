/*
 * Table-driven tests of the command-line helpers: how arguments classify in both modes, the
 * precedence AskOf gives a failed parse over help and version, and what AnswerCommandLine writes
 * to each stream with the status it returns.
 */
#include "lib/base/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(CommandLineTest, ClassifiesArguments) {
  const struct {
    const char* arg;
    ArgKind kind;            // for most programs
    // Each case holds both results, so the long_only switch is checked on the same argument: only
    // "-h" and "-x" differ, "--help=1" and "--versions" show that only exact words match, and
    // "/tmp/--help" shows that only a leading "--" counts.
    ArgKind long_only_kind;  // for a program whose operand may begin with "-"
  } cases[] = {
      {"--help", ArgKind::kHelp, ArgKind::kHelp},
      {"-h", ArgKind::kHelp, ArgKind::kOperand},
      {"--version", ArgKind::kVersion, ArgKind::kVersion},
      {"--", ArgKind::kEndOfOptions, ArgKind::kEndOfOptions},
      {"--frob", ArgKind::kOption, ArgKind::kOption},
      {"--help=1", ArgKind::kOption, ArgKind::kOption},
      {"--versions", ArgKind::kOption, ArgKind::kOption},
      {"-x", ArgKind::kOption, ArgKind::kOperand},
      {"-", ArgKind::kOperand, ArgKind::kOperand},
      {"", ArgKind::kOperand, ArgKind::kOperand},
      {"client.conf", ArgKind::kOperand, ArgKind::kOperand},
      {"/tmp/--help", ArgKind::kOperand, ArgKind::kOperand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyArg(c.arg), c.kind) << "'" << c.arg << "'";
    EXPECT_EQ(ClassifyArg(c.arg, true), c.long_only_kind) << "'" << c.arg << "' long only";
  }
}

// {0, true, true} gives kHelp, so help beats version; a negative result gives kWrong with any
// flags, whether -1 or -22.
TEST(CommandLineTest, AWrongCommandLineWinsOverHelpAndVersion) {
  const struct {
    int result;
    bool help;
    bool version;
    CommandLineAsk ask;
  } cases[] = {
      {0, false, false, CommandLineAsk::kRun},    {0, true, false, CommandLineAsk::kHelp},
      {0, false, true, CommandLineAsk::kVersion}, {0, true, true, CommandLineAsk::kHelp},
      {-22, true, true, CommandLineAsk::kWrong},  {-1, false, false, CommandLineAsk::kWrong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskOf(c.result, c.help, c.version), c.ask)
        << c.result << " help " << c.help << " version " << c.version;
  }
}

// AnswerCommandLine leaves each file positioned after what it wrote, so Slurp rewinds before
// reading byte by byte to EOF.
std::string Slurp(FILE* f) {
  std::string s;
  rewind(f);
  for (int c = fgetc(f); c != EOF; c = fgetc(f)) {
    s.push_back(static_cast<char>(c));
  }
  return s;
}

TEST(CommandLineTest, EachAnswerGoesToItsStreamWithItsStatus) {
  const ProgramText program = {"dz-prog", "1.2.3 (git abc)", "usage: dz-prog [--frob]\nmore\n"};
  const struct {
    CommandLineAsk ask;
    std::string reason;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {CommandLineAsk::kRun, "", -1, "", ""},
      {CommandLineAsk::kHelp, "", 0, "usage: dz-prog [--frob]\nmore\n", ""},
      {CommandLineAsk::kVersion, "", 0, "dz-prog 1.2.3 (git abc)\n", ""},
      {CommandLineAsk::kWrong, UnknownOption("--x"), 2, "",
       "dz-prog: unknown option --x; try 'dz-prog --help'\n"},
      // A value with a line break in it must not split the line.
      {CommandLineAsk::kWrong, "bad value for --root: 'a\nb\t'", 2, "",
       "dz-prog: bad value for --root: 'a b '; try 'dz-prog --help'\n"},
  };
  for (const auto& c : cases) {
    // Fresh temporary files for each case keep one case's output out of the next; kRun expects
    // both streams empty and status -1.
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(AnswerCommandLine(program, c.ask, c.reason, out, err), c.status) << c.reason;
    EXPECT_EQ(Slurp(out), c.out) << c.reason;
    EXPECT_EQ(Slurp(err), c.err) << c.reason;
    fclose(out);
    fclose(err);
  }
}

}  // namespace
