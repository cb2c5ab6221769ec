// The command line: the command and modifier tables, validation, the usage
// text and dispatch, D and U, long options and the plugin option.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/command_table.h"
#include "e2e/harness.h"
#include "e2e/table_letters.h"

namespace e2e {
namespace {

// --- The tables --------------------------------------------------------------

std::string usage_after(const std::string& message) {
  return "ar: " + message + "\n" + kUsage;
}

std::string sorted(std::string letters) {
  std::sort(letters.begin(), letters.end());
  return letters;
}

// The parser takes with each command the modifiers whose rows name it, and
// no other: so a letter that sets no bit must name every command, and two
// letters that set one bit the same ones.
TEST(CommandLine, TheParserTakesTheModifiersTheRowsName) {
  const std::map<char, std::string> named = modifiers_the_rows_name();
  for (const auto& [command, taken_by_parser] : modifiers_the_parser_takes()) {
    const std::string& named_by_rows = named.at(command);
    EXPECT_EQ(taken_by_parser, named_by_rows)
        << "the modifiers of -" << command << ": fix the rows' commands or bits in "
        << kTableFile;
  }
}

// A command whose row needs member operands refuses a line without them.
TEST(CommandLine, CommandsThatNeedMembersRefuseALineWithoutThem) {
  for (const CommandRow& row : command_rows()) {
    Sandbox box;
    box.write("lib.a", archive({short_member("a.o", "1")}));
    Result r = box.ar({std::string("-") + row.letter, "lib.a"});
    EXPECT_EQ(r.err == usage_after("no archive members specified"), row.needs_members)
        << "-" << row.letter << " lib.a: " << r.err << "(needs_members of its row in "
        << kTableFile << ")";
  }
}

// getopt sees every letter once; a modifier names only command letters, and
// every one when it sets no bit (the parser takes it with all) or no
// synopsis shows it (--help says that those go with every command); the
// usage text, which is fixed, is what the rows show; the fixed message of a
// line without a command names the command letters and s.
TEST(CommandLine, TablesAreConsistent) {
  const std::string commands = command_letters();
  std::multiset<char> letters(commands.begin(), commands.end());
  std::string with_commands;
  for (const ModifierRow& row : modifier_rows()) {
    letters.insert(row.letter);
    const std::string named = row.commands;
    for (char c : named) {
      EXPECT_NE(find_command(c), nullptr)
          << row.letter << " names " << c << ", which is no command: fix its row in "
          << kTableFile;
    }
    if (row.sets == 0 || row.shown == Shown::kNowhere) {
      EXPECT_EQ(sorted(named), sorted(commands))
          << row.letter << " sets no bit or is shown nowhere, so it goes with every "
          << "command: give its row in " << kTableFile << " a bit and a shown, or "
          << "every command";
    }
    if (row.with_commands) with_commands += row.letter;
  }
  for (char letter : letters)
    EXPECT_EQ(letters.count(letter), 1u) << letter << " has two rows in " << kTableFile;
  EXPECT_EQ(std::string(option_letters()).size(), letters.size() + 1);

  std::vector<std::string> usage;
  std::istringstream lines(kUsage);
  for (std::string line; std::getline(lines, line);)
    usage.push_back(line.substr(line.find("ar ") + 3));
  EXPECT_EQ(synopsis_lines(false), usage)
      << "the usage text is fixed (kUsage in tests/e2e/harness.h): a new modifier's row "
      << "in " << kTableFile << " is Shown::kHelpOnly or Shown::kNowhere";

  Sandbox box;
  Result r = box.ar({"-v", "lib.a"});
  std::smatch message;
  ASSERT_TRUE(std::regex_search(r.err, message,
                                std::regex("one of options -([A-Za-z]+) is required")))
      << r.err;
  EXPECT_EQ(sorted(message[1].str()), sorted(commands + with_commands))
      << "src/driver/options.cc: its fixed message \"" << message[0].str()
      << "\" names the command letters and " << with_commands;
}

// --- Validation and the usage text --------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  std::string err;
};

// Every case ends with the usage text and status 1, and no index tool runs.
TEST(CommandLine, UsageErrorsReportInValidationOrder) {
  const std::string none = "one of options -dmpqrtsx is required";
  const std::string a_and_b = "only one of -a and -[bi] options allowed";
  const std::string no_position = "no position operand specified";
  const std::string no_archive = "no archive specified";
  const std::string no_members = "no archive members specified";
  auto combination = [](const std::string& command) {
    return usage_after("illegal option combination for " + command);
  };
  const std::vector<UsageCase> cases = {
      {.args = {}, .err = kUsage},
      {.args = {"-t"}, .err = kUsage},
      {.args = {"t"}, .err = kUsage},
      {.args = {"--"}, .err = kUsage},
      {.args = {"--hlep"}, .err = kUsage},
      {.args = {"-v", "lib.a"}, .err = usage_after(none)},
      {.args = {"-sS", "lib.a"}, .err = usage_after(none)},
      {.args = {"-ab", "pos", "lib.a", "foo.o"}, .err = usage_after(none)},
      {.args = {"-mab", "pos", "lib.a", "foo.o"}, .err = usage_after(a_and_b)},
      {.args = {"-rai", "pos", "lib.a", "foo.o"}, .err = usage_after(a_and_b)},
      // The a/b test comes before the combination test.
      {.args = {"-tab", "pos", "lib.a"}, .err = usage_after(a_and_b)},
      {.args = {"-m", "-a"}, .err = usage_after(no_position)},
      // The position operand is taken before the combination test.
      {.args = {"-ti", "-v"}, .err = usage_after(no_position)},
      {.args = {"-ra", "lib.a"}, .err = usage_after(no_archive)},
      {.args = {"-t", "-v"}, .err = usage_after(no_archive)},
      {.args = {"-d", "-v"}, .err = usage_after(no_archive)},
      // Commands are tested in the fixed order d m p q r t x.
      {.args = {"-tx", "lib.a"}, .err = combination("-t")},
      {.args = {"-xt", "lib.a"}, .err = combination("-t")},
      {.args = {"-qd", "lib.a", "foo.o"}, .err = combination("-d")},
      {.args = {"-xq", "lib.a"}, .err = combination("-q")},
      {.args = {"-rm", "lib.a", "foo.o"}, .err = combination("-m")},
      {.args = {"-tc", "lib.a"}, .err = combination("-t")},
      {.args = {"-du", "lib.a", "foo.o"}, .err = combination("-d")},
      {.args = {"-mc", "lib.a", "foo.o"}, .err = combination("-m")},
      {.args = {"-po", "lib.a"}, .err = combination("-p")},
      {.args = {"-qu", "lib.a", "foo.o"}, .err = combination("-q")},
      {.args = {"-qa", "pos", "lib.a", "foo.o"}, .err = combination("-q")},
      {.args = {"-ro", "lib.a", "foo.o"}, .err = combination("-r")},
      {.args = {"-xc", "lib.a"}, .err = combination("-x")},
      {.args = {"-xa", "pos", "lib.a"}, .err = combination("-x")},
      // D and U go with q and r only.
      {.args = {"-tD", "lib.a"}, .err = combination("-t")},
      {.args = {"-xU", "lib.a"}, .err = combination("-x")},
      {.args = {"-pD", "lib.a"}, .err = combination("-p")},
      {.args = {"-dU", "lib.a", "foo.o"}, .err = combination("-d")},
      {.args = {"-mD", "lib.a", "foo.o"}, .err = combination("-m")},
      {.args = {"-tDU", "lib.a"}, .err = combination("-t")},
      {.args = {"-qtD", "lib.a"}, .err = combination("-q")},
      // The combination test comes before the archive operand is looked for.
      {.args = {"-tc", "-v"}, .err = combination("-t")},
      {.args = {"-d", "lib.a"}, .err = usage_after(no_members)},
      {.args = {"-m", "lib.a"}, .err = usage_after(no_members)},
      {.args = {"-ma", "pos", "lib.a"}, .err = usage_after(no_members)},
      {.args = {"-q", "lib.a"}, .err = usage_after(no_members)},
      {.args = {"-r", "lib.a"}, .err = usage_after(no_members)},
      {.args = {"-tz", "lib.a"}, .err = "ar: invalid option -- 'z'\n" + kUsage},
  };
  for (const UsageCase& c : cases) {
    Sandbox box;
    box.write("lib.a", archive({short_member("foo.o", "abc")}));
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(box.tool_log(), "") << shown;
    EXPECT_EQ(box.read("lib.a"), archive({short_member("foo.o", "abc")})) << shown;
  }
}

// --- Accepted command lines and dispatch ---------------------------------------

// Diagnostics carry the program's own name; the usage text always says ar.
TEST(CommandLine, UsageTextNamesArWhateverTheProgramIsCalled) {
  Sandbox box;
  Result r = box.run_program(ar_program(), {"bin/cross-ar", "-v", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cross-ar: one of options -dmpqrtsx is required\n" + kUsage);
  r = box.run_program(ar_program(), {"bin/cross-ar", "-tz", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cross-ar: invalid option -- 'z'\n" + kUsage);
}

// Letters that set no bit, or are allowed with t, leave a plain listing;
// only the first word gets the dash, and options are read only up to the
// first operand.
TEST(CommandLine, HowTheWordsOfAListingAreRead) {
  std::vector<ReadingRun> runs;
  for (const char* word : {"t", "-t", "-tl", "-tLV", "-tS", "-tT", "-tL"})
    runs.push_back({.args = {word, "lib.a"}, .out = "foo.o\nbar.o\n"});
  runs.push_back({.args = {"t", "v", "lib.a"},
                  .status = 1,
                  .err = "ar: v: No such file or directory\n"});
  runs.push_back({.args = {"-t", "lib.a", "-v"},
                  .status = 1,
                  .err = "ar: -v: not found in archive\n"});
  for (const ReadingRun& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    Sandbox box;
    box.write("lib.a",
              archive({short_member("foo.o", "abc"), short_member("bar.o", "")}));
    expect_reading_run(box, run);
  }
}

struct IndexOnlyCase {
  std::vector<std::string> args;
  std::string tool_log;
};

// Without a command letter no handler runs: the archive is not opened (it
// need not exist) and operands after it are ignored.
TEST(CommandLine, IndexLetterWithoutCommandRunsOnlyTheTool) {
  const std::vector<IndexOnlyCase> cases = {
      {.args = {"-s", "lib.a"}, .tool_log = index_run("-f", "lib.a")},
      {.args = {"s", "missing.a", "foo.o"}, .tool_log = index_run("-f", "missing.a")},
      {.args = {"-sa", "pos", "lib.a"}, .tool_log = index_run("-f", "lib.a")},
      {.args = {"-sv", "lib.a"}, .tool_log = index_run("-f", "lib.a")},
      {.args = {"-sDU", "lib.a"}, .tool_log = index_run("-f", "lib.a")},
      {.args = {"-Ss", "lib.a"}, .tool_log = ""},
  };
  for (const IndexOnlyCase& c : cases) {
    Sandbox box;
    box.write("lib.a", "not an archive");
    Result r = box.ar(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(box.tool_log(), c.tool_log) << c.args[0];
  }
}

TEST(CommandLine, ListWithIndexLetterListsThenRunsTheTool) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc")}));
  Result r = box.ar({"-ts", "lib.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "foo.o\n");
  EXPECT_EQ(box.tool_log(), index_run("-f", "lib.a"));
}

// --- Long options ------------------------------------------------------------

// Runs args in box beside lib.a holding a.o "1": status 1 and the error
// text err.
Result expect_refused(const Sandbox& box, const std::vector<std::string>& args,
                      const std::string& err) {
  box.write("lib.a", archive({short_member("a.o", "1")}));
  Result r = box.ar(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, err);
  return r;
}

TEST(CommandLine, LongOptionsAreNamedAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {.args = {"--plugins", "x.so", "-t", "lib.a"}, .named = "--plugins"},
      {.args = {"-t", "--plugin-dir=x", "lib.a"}, .named = "--plugin-dir=x"},
      {.args = {"rc", "-v", "--target", "lib.a", "a.o"}, .named = "--target"},
      {.args = {"-t", "--help", "lib.a"}, .named = "--help"},
      {.args = {"-t", "--version", "lib.a"}, .named = "--version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Sandbox box;
    Result r = expect_refused(box, c.args,
                              "ar: unrecognized option '" + c.named + "'\n" + kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.read("lib.a"), archive({short_member("a.o", "1")}));
  }
  // "--" ends the options; behind the archive a "--" word is an operand.
  Sandbox box;
  box.write("lib.a", archive({short_member("a.o", "1")}));
  Result ended = box.ar({"-t", "--", "lib.a"});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, "a.o\n");
  Result operand = box.ar({"-t", "lib.a", "--plugin"});
  EXPECT_EQ(operand.exit_code, 1);
  EXPECT_EQ(operand.err, "ar: --plugin: not found in archive\n");
}

// A compiler driver's wrapper names its plugin before the letters, or among
// them: accepted and ignored anywhere before the operands.
TEST(CommandLine, PluginOptionIsIgnoredBeforeTheOperands) {
  const std::vector<std::vector<std::string>> accepted = {
      {"--plugin", "/usr/lib/liblto_plugin.so", "rcs", "lib.a", "a.o"},
      {"--plugin=x.so", "rcs", "lib.a", "a.o"},
      {"rcs", "--plugin", "x.so", "lib.a", "a.o"},
      {"-r", "--plugin=x.so", "-cs", "lib.a", "a.o"},
      {"--plugin", "a.so", "--plugin=b.so", "-rc", "-s", "--plugin", "c.so", "lib.a",
       "a.o"},
  };
  for (const std::vector<std::string>& args : accepted) {
    SCOPED_TRACE(testing::PrintToString(args));
    Sandbox box;
    box.write("a.o", "new\n");
    Result r = box.ar(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(box.read("lib.a"),
              archive({short_member("a.o", "new\n", file_options(box, "a.o"))}));
    EXPECT_EQ(box.tool_log(), index_run("-f"));
  }
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      // Behind the archive it is a member operand, as every word is.
      {.args = {"-t", "lib.a", "--plugin", "x.so"},
       .err = "ar: --plugin: not found in archive\nar: x.so: not found in archive\n"},
      {.args = {"-t", "--", "--plugin", "x.so"},
       .err = "ar: --plugin: No such file or directory\n"},
      {.args = {"-t", "--plugin"},
       .err = "ar: option '--plugin' requires an argument\n" + kUsage},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Sandbox box;
    expect_refused(box, c.args, c.err);
  }
  // The wrapper also asks for the version through it.
  Sandbox box;
  Result r = box.ar({"--plugin", "x.so", "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("powerpc-vorna-morvex8-ar ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace e2e
