// Command-line validation, usage text and dispatch, end to end.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

std::string usage_after(const std::string& message) {
  return "ar: " + message + "\n" + kUsage;
}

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
      {{}, kUsage},
      {{"-t"}, kUsage},
      {{"t"}, kUsage},
      {{"--"}, kUsage},
      {{"--hlep"}, kUsage},
      {{"-v", "lib.a"}, usage_after(none)},
      {{"-sS", "lib.a"}, usage_after(none)},
      {{"-ab", "pos", "lib.a", "foo.o"}, usage_after(none)},
      {{"-mab", "pos", "lib.a", "foo.o"}, usage_after(a_and_b)},
      {{"-rai", "pos", "lib.a", "foo.o"}, usage_after(a_and_b)},
      // The a/b test comes before the combination test.
      {{"-tab", "pos", "lib.a"}, usage_after(a_and_b)},
      {{"-m", "-a"}, usage_after(no_position)},
      // The position operand is taken before the combination test.
      {{"-ti", "-v"}, usage_after(no_position)},
      {{"-ra", "lib.a"}, usage_after(no_archive)},
      {{"-t", "-v"}, usage_after(no_archive)},
      {{"-d", "-v"}, usage_after(no_archive)},
      // Commands are tested in the fixed order d m p q r t x.
      {{"-tx", "lib.a"}, combination("-t")},
      {{"-xt", "lib.a"}, combination("-t")},
      {{"-qd", "lib.a", "foo.o"}, combination("-d")},
      {{"-xq", "lib.a"}, combination("-q")},
      {{"-rm", "lib.a", "foo.o"}, combination("-m")},
      {{"-tc", "lib.a"}, combination("-t")},
      {{"-du", "lib.a", "foo.o"}, combination("-d")},
      {{"-mc", "lib.a", "foo.o"}, combination("-m")},
      {{"-po", "lib.a"}, combination("-p")},
      {{"-qu", "lib.a", "foo.o"}, combination("-q")},
      {{"-qa", "pos", "lib.a", "foo.o"}, combination("-q")},
      {{"-ro", "lib.a", "foo.o"}, combination("-r")},
      {{"-xc", "lib.a"}, combination("-x")},
      {{"-xa", "pos", "lib.a"}, combination("-x")},
      // The combination test comes before the archive operand is looked for.
      {{"-tc", "-v"}, combination("-t")},
      {{"-d", "lib.a"}, usage_after(no_members)},
      {{"-m", "lib.a"}, usage_after(no_members)},
      {{"-ma", "pos", "lib.a"}, usage_after(no_members)},
      {{"-q", "lib.a"}, usage_after(no_members)},
      {{"-r", "lib.a"}, usage_after(no_members)},
      {{"-tz", "lib.a"}, "ar: invalid option -- 'z'\n" + kUsage},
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

// Letters that set no bit, or are allowed with t, leave a plain listing.
TEST(CommandLine, AcceptsModifiersAllowedWithList) {
  for (std::string word : {"t", "-t", "-tl", "-tLV", "-tS", "-tT", "-tL"}) {
    Sandbox box;
    box.write("lib.a",
              archive({short_member("foo.o", "abc"), short_member("bar.o", "")}));
    Result r = box.ar({word, "lib.a"});
    EXPECT_EQ(r.exit_code, 0) << word << r.err;
    EXPECT_EQ(r.out, "foo.o\nbar.o\n") << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(box.tool_log(), "") << word;
  }
}

TEST(CommandLine, OnlyTheFirstWordGetsTheDashPrefix) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc")}));
  Result r = box.ar({"t", "v", "lib.a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ar: v: No such file or directory\n");
}

// Options are read only up to the first operand.
TEST(CommandLine, OptionAfterAnOperandIsAMemberOperand) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc")}));
  Result r = box.ar({"-t", "lib.a", "-v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ar: -v: not found in archive\n");
}

struct IndexOnlyCase {
  std::vector<std::string> args;
  std::string tool_log;
};

// Without a command letter no handler runs: the archive is not opened (it
// need not exist) and operands after it are ignored.
TEST(CommandLine, IndexLetterWithoutCommandRunsOnlyTheTool) {
  const std::vector<IndexOnlyCase> cases = {
      {{"-s", "lib.a"}, index_run("-f", "lib.a")},
      {{"s", "missing.a", "foo.o"}, index_run("-f", "missing.a")},
      {{"-sa", "pos", "lib.a"}, index_run("-f", "lib.a")},
      {{"-sv", "lib.a"}, index_run("-f", "lib.a")},
      {{"-Ss", "lib.a"}, ""},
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

}  // namespace
}  // namespace e2e
