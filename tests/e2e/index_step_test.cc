// The index step: when the index tool runs after a command, with which
// arguments, and how its end becomes the exit status.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Runs the archiver in sandboxes where a recording tool stands in for the index tool, then
// compares exit status, output and the tool's log with exact text. Most tests fill a sandbox with
// write_library, run one command and compare the log with a record built by tool_run. Reading the
// log through tool_log has to empty it, since later checks in the same sandbox expect just the
// newest run. Where order matters, the log and the archiver's own output go to one file.
// FAKE_RANLIB_LOG chooses where the tool records and FAKE_RANLIB_END how it ends.
std::string ppc_tool() { return test_tool_dir() + "/powerpc-vorna-morvex8-ranlib"; }
std::string i686_tool() { return test_tool_dir() + "/i686-vorna-morvex8-ranlib"; }

// What the recording tool logs for one run of tool with flag on archive.
std::string tool_run(const std::string& flag, const std::string& archive_operand,
                     const std::string& tool = ppc_tool()) {
  // One argument per line after the tool's path, closed by "--". A second run would add a second
  // block, so comparing the whole log with one record also proves that the tool ran just once and
  // got no further arguments.
  return tool + "\n" + flag + "\n" + archive_operand + "\n--\n";
}

// lib.a holds foo.o and bar.o; the files foo.o and bar.o exist too.
void write_library(const Sandbox& box) {
  // The member foo.o holds "foo data" while the file foo.o holds "new foo", so a test that prints
  // the member afterwards can tell whether r replaced it.
  box.write("lib.a",
            archive({short_member("foo.o", "foo data\n"), short_member("bar.o", "bar")}));
  box.write("foo.o", "new foo\n");
  box.write("bar.o", "bar");
}

// One row of the decision table. The args begin after the program name, and the designated
// initializers below must keep the order of these fields.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::optional<std::string> command_mode;  // nullopt: unset
  int exit_code;
  const char* flag;  // the tool's flag, or nullptr when no tool may run
};

// Each case gets a sandbox of its own, because commands such as d and r change lib.a and would
// alter the starting point of the next case.
void run_case(const Case& c) {
  SCOPED_TRACE(c.what);
  Sandbox box;
  write_library(box);
  // COMMAND_MODE is passed even when it is to be unset, so each row states its mode outright.
  Result r = box.ar(c.args, {{"COMMAND_MODE", c.command_mode}});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  // The test of flag must come first: tool_run takes a std::string, which must not be built from a
  // null pointer. A null flag demands an empty log, which is how a case proves that no tool
  // started.
  EXPECT_EQ(box.tool_log(), c.flag ? tool_run(c.flag, "lib.a") : "");
}

// Together the rows fix an order of precedence. A failed handler ends with 1 before the step; then
// S rules the tool out; then s asks for -f; and only then do the update commands ask for -q,
// unless the mode is legacy. So -rs in legacy mode still gives -f, -rSs gives no run although s is
// there, and plain -r gives -q when the mode is unset but nothing in legacy mode.
TEST(IndexStep, DecisionAfterACommand) {
  const std::optional<std::string> unset, legacy = "legacy";
  const Case cases[] = {
      // A failing handler never reaches the step, s or not.
      {.what = "d of a missing member",
       .args = {"-d", "lib.a", "nosuch.o"},
       .command_mode = unset,
       .exit_code = 1,
       .flag = nullptr},
      {.what = "ds of a missing member",
       .args = {"-ds", "lib.a", "nosuch.o"},
       .command_mode = unset,
       .exit_code = 1,
       .flag = nullptr},
      {.what = "ts of a missing member",
       .args = {"-ts", "lib.a", "nosuch.o"},
       .command_mode = unset,
       .exit_code = 1,
       .flag = nullptr},
      {.what = "ms of a missing position",
       .args = {"-mas", "nosuch.o", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 1,
       .flag = nullptr},
      // s asks for the tool with -f in either mode.
      {.what = "rs",
       .args = {"-rs", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "rs, legacy",
       .args = {"-rs", "lib.a", "foo.o"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "ts, legacy",
       .args = {"-ts", "lib.a"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "ds",
       .args = {"-ds", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-f"},
      // S holds back even an explicit s.
      {.what = "rSs",
       .args = {"-rSs", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "tSs",
       .args = {"-tSs", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "rsS",
       .args = {"-rsS", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      // Legacy mode: the tool runs only when asked.
      {.what = "r, legacy",
       .args = {"-r", "lib.a", "foo.o"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "q, legacy",
       .args = {"-q", "lib.a", "foo.o"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "d, legacy",
       .args = {"-d", "lib.a", "foo.o"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = nullptr},
      // Read-only commands do not ask for it by themselves.
      {.what = "t",
       .args = {"-t", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "p",
       .args = {"-p", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "x",
       .args = {"-x", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      // The update commands ask for it with -q.
      {.what = "r",
       .args = {"-r", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "r without a dash",
       .args = {"r", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "q",
       .args = {"-q", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "d",
       .args = {"-d", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "m",
       .args = {"-m", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "mb",
       .args = {"-mb", "foo.o", "lib.a", "bar.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-q"},
      {.what = "rS",
       .args = {"-rS", "lib.a", "foo.o"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
      {.what = "rS, legacy",
       .args = {"-rS", "lib.a", "foo.o"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = nullptr},
      // s alone runs the tool and nothing else.
      {.what = "s",
       .args = {"-s", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "s, legacy",
       .args = {"-s", "lib.a"},
       .command_mode = legacy,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "s without a dash",
       .args = {"s", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "sv",
       .args = {"-sv", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = "-f"},
      {.what = "Ss",
       .args = {"-Ss", "lib.a"},
       .command_mode = unset,
       .exit_code = 0,
       .flag = nullptr},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(IndexStep, OnlyTheExactWordLegacyInAnyCaseHoldsTheToolBack) {
  // Letter case is folded but nothing is trimmed and no prefix is accepted: "lEgAcY" holds the
  // tool back, while "legacy " with its trailing space and "legacyx" let it run.
  const std::pair<std::optional<std::string>, bool> modes[] = {
      {std::nullopt, true}, {"", true},        {"legacy", false},  {"LEGACY", false},
      {"Legacy", false},    {"lEgAcY", false}, {"legacy ", true},  {" legacy", true},
      {"legacyx", true},    {"other", true},   {"unix2003", true},
  };
  for (const auto& [mode, tool_runs] : modes) {
    // An unset variable has no text to show, so the trace prints a marker for it.
    SCOPED_TRACE("COMMAND_MODE=" + mode.value_or("(unset)"));
    Sandbox box;
    write_library(box);
    // Plain r is the probe because its result depends on the mode; with s the tool would run in
    // both modes and show nothing.
    Result r = box.ar({"-r", "lib.a", "foo.o"}, {{"COMMAND_MODE", mode}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tool_log(), tool_runs ? tool_run("-q", "lib.a") : "");
  }
}

TEST(IndexStep, SAloneNeverOpensTheArchiveAndIgnoresMemberOperands) {
  Sandbox box;
  box.write("lib.a", archive({short_member("foo.o", "abc")}));
  const std::string before = box.read("lib.a");
  // Neither operand exists as a file, and missing.o is not a member either. Success with nothing
  // on stderr therefore shows that the operands are not looked up at all, and the log shows that
  // they are not handed to the tool.
  Result r = box.ar({"-s", "lib.a", "foo.o", "missing.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.tool_log(), tool_run("-f", "lib.a"));
  // The recording tool does not index anything, so any changed byte here would come from the
  // archiver itself.
  EXPECT_EQ(box.read("lib.a"), before);

  // A missing archive is the tool's business: it is neither created nor
  // reported.
  r = box.ar({"-s", "nosuch.a", "foo.o"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.tool_log(), tool_run("-f", "nosuch.a"));
  EXPECT_FALSE(box.exists("nosuch.a"));

  // With S the only work of a lone s is dropped, so the command succeeds without noticing that the
  // archive is missing.
  r = box.ar({"-Ss", "nosuch.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(box.tool_log(), "");
  EXPECT_FALSE(box.exists("nosuch.a"));
}

// Only an operand that the tool would read as an option is changed: it
// gets "./" in front.
TEST(IndexStep, ToolGetsTheArchiveOperandExactlyAsWritten) {
  Sandbox box;
  box.mkdir("sub");
  box.write("foo.o", "x");
  // Each pair is the operand as typed and as the tool must receive it. Doubled slashes and ".."
  // stay, since the path is not normalized. In "sub/-dash.a" the dash is not the first character,
  // so nothing is added; "-x.a" becomes "./-x.a".
  const std::pair<std::string, std::string> operands[] = {
      {"sub//lib.a", "sub//lib.a"},
      {"./sub/../sub/new.a", "./sub/../sub/new.a"},
      {"sub/-dash.a", "sub/-dash.a"},
      {"--help", "./--help"},
      {"-x.a", "./-x.a"},
  };
  for (const auto& [operand, given] : operands) {
    SCOPED_TRACE(operand);
    // The "--" lets operands that begin with a dash get past the archiver's own option parsing.
    // The c keeps the notice about creating an archive off stderr, which must hold the echo alone.
    Result r = box.ar({"-qcV", "--", operand, "foo.o"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The echo shows the operand after "./" was added, and a space follows the last argument too.
    EXPECT_EQ(r.err, "+ " + ppc_tool() + " -q " + given + " \n");
    EXPECT_EQ(box.tool_log(), tool_run("-q", given));
    // The prefix is for the tool only; the archive is created under the name as typed.
    EXPECT_TRUE(box.exists(operand));
  }
  // The s-only path has to add the same prefix as the update path; it is checked separately
  // because it does no archive work before the tool starts.
  Result dashed = box.ar({"-s", "--", "-x.a"});
  EXPECT_EQ(dashed.exit_code, 0) << dashed.err;
  EXPECT_EQ(box.tool_log(), tool_run("-f", "./-x.a"));
  Result r = box.ar({"-s", box.path("sub/lib.a")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.tool_log(), tool_run("-f", box.path("sub/lib.a")));
}

TEST(IndexStep, QuickAppendThatCannotOpenAnOperandStillIndexesWhatItAppended) {
  Sandbox box;
  // The archive exists already, though empty, so no creation notice mixes with the error expected
  // below.
  box.write("lib.a", archive({}));
  box.write("good.o", "good");
  Result r = box.ar({"-q", "lib.a", "good.o", "missing.o"});
  // Unlike the failing handlers in the decision table, this failure does not skip the step. The
  // tool runs and succeeds, yet the status stays 1 because of missing.o.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ar: missing.o: No such file or directory\n");
  EXPECT_EQ(box.tool_log(), tool_run("-q", "lib.a"));
  // What could be appended stays appended.
  EXPECT_EQ(box.ar({"-t", "lib.a"}).out, "good.o\n");
}

// Runs a shell command line in the sandbox with the tool's log going to
// the file "merged", so that the tool's record and what the shell line
// sends there show in the order in which they were written.
std::string merged_with_tool_log(const Sandbox& box, const std::string& line,
                                 const Env& env = {}) {
  Env with_log = env;
  // The path comes from the sandbox rather than being a bare "merged", because the shell line may
  // change directory before the tool opens its log.
  with_log["FAKE_RANLIB_LOG"] = box.path("merged");
  Result r = box.run_program("/bin/sh", {"sh", "-c", line}, with_log);
  // The shell returns the status of the last command in the line, so this also checks that the
  // archiver succeeded.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return box.read("merged");
}

// Makes a path one shell word even with spaces in it. The text must not contain a single quote,
// which would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(IndexStep, ReadOnlyCommandsWithSRunTheToolAfterTheirOutput) {
  struct ReadCase {
    const char* args;
    std::string output;
  };
  // The expected merged file is the output followed by the tool's record. For "-ts lib.a" that is
  // the two member names and then the -f block; output still buffered when the tool starts would
  // land after the block and fail the comparison.
  const ReadCase cases[] = {
      {.args = "-ts lib.a", .output = "foo.o\nbar.o\n"},
      {.args = "-ps lib.a foo.o", .output = "foo data\n"},
      {.args = "-xsv lib.a", .output = "x - foo.o\nx - bar.o\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.args);
    Sandbox box;
    write_library(box);
    // The command works in a subdirectory so that x writes its files there and leaves the
    // sandbox's own foo.o and bar.o alone. The archive is copied in as well, which keeps the
    // operand, and so the logged argument, plain "lib.a".
    box.mkdir("out");
    std::string line =
        "cd out && " + quoted(ar_program()) + " " + c.args + " >>../merged";
    box.write("out/lib.a", box.read("lib.a"));
    EXPECT_EQ(merged_with_tool_log(box, line), c.output + tool_run("-f", "lib.a"));
  }
}

TEST(IndexStep, EchoUnderVIsWrittenBeforeTheToolStarts) {
  Sandbox box;
  write_library(box);
  std::string merged =
      merged_with_tool_log(box, quoted(ar_program()) + " -dV lib.a foo.o 2>>merged");
  EXPECT_EQ(merged, "+ " + ppc_tool() + " -q lib.a \n" + tool_run("-q", "lib.a"));
}

TEST(IndexStep, EchoUnderVIsExactlyTheToolsArgumentVector) {
  Sandbox box;
  write_library(box);
  // The rows share one sandbox and run in order: the first deletes foo.o from lib.a, and the last
  // adds it again. In "-rVv" the v line goes to stdout, so stderr still holds just the echo.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-dV", "lib.a", "foo.o"}, "+ " + ppc_tool() + " -q lib.a \n"},
      {{"-rVv", "lib.a", "bar.o"}, "+ " + ppc_tool() + " -q lib.a \n"},
      {{"-sV", "lib.a"}, "+ " + ppc_tool() + " -f lib.a \n"},
      {{"-tVs", "lib.a"}, "+ " + ppc_tool() + " -f lib.a \n"},
      // No tool, no echo.
      {{"-tV", "lib.a"}, ""},
      {{"-rSV", "lib.a", "foo.o"}, ""},
  };
  for (const auto& [args, echo] : cases) {
    SCOPED_TRACE(args[0]);
    Result r = box.ar(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, echo);
    box.tool_log();
  }
  // Without V nothing is echoed.
  Result r = box.ar({"-r", "lib.a", "foo.o"});
  EXPECT_EQ(r.err, "");
}

TEST(IndexStep, HowTheToolEndedDecidesTheExitStatus) {
  // The how text is handed to the recording tool, which ends itself that way; the other fields are
  // what the archiver must make of it.
  struct End {
    const char* how;
    int exit_code;
    std::string err;
  };
  const std::string failed = "ar: internal ranlib command failed\n";
  // Every failure becomes status 1, whether the tool exits with 1, 2 or 255. Only the message
  // differs: nonzero exits and signal 2 give the general line, while signals 9, 11 and 15 give the
  // fatal line with the tool's path.
  const End ends[] = {
      {.how = "exit:0", .exit_code = 0, .err = ""},
      {.how = "exit:1", .exit_code = 1, .err = failed},
      {.how = "exit:2", .exit_code = 1, .err = failed},
      {.how = "exit:255", .exit_code = 1, .err = failed},
      {.how = "signal:2", .exit_code = 1, .err = failed},  // SIGINT is a plain failure
      {.how = "signal:15",
       .exit_code = 1,
       .err = "ar: fatal error in " + ppc_tool() + "\n"},
      {.how = "signal:9",
       .exit_code = 1,
       .err = "ar: fatal error in " + ppc_tool() + "\n"},
      {.how = "signal:11",
       .exit_code = 1,
       .err = "ar: fatal error in " + ppc_tool() + "\n"},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.how);
    Sandbox box;
    write_library(box);
    Result r = box.ar({"-rv", "lib.a", "foo.o"}, {{"FAKE_RANLIB_END", end.how}});
    // The archiver must exit normally even when its tool was killed, not die from the same signal.
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, end.exit_code);
    // The update is finished and reported before the tool's end is known, so this line is the same
    // in all rows.
    EXPECT_EQ(r.out, "r - foo.o\n");
    EXPECT_EQ(r.err, end.err);
    EXPECT_EQ(box.tool_log(), tool_run("-q", "lib.a"));
    // The archive stays as the command left it.
    EXPECT_EQ(box.ar({"-p", "lib.a", "foo.o"}).out, "new foo\n");
  }
}

TEST(IndexStep, FailureLinesCarryArgv0Unchanged) {
  Sandbox box;
  write_library(box);
  // The program to run and argv[0] are given separately. The message must repeat argv[0] whole,
  // with its directories, and not a base name or the real program path.
  Result r = box.run_program(ar_program(), {"./bin/my-ar", "-s", "lib.a"},
                             {{"FAKE_RANLIB_END", "exit:2"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "./bin/my-ar: internal ranlib command failed\n");

  // The fatal line is built separately from the general one, so it is checked for argv[0] too; the
  // path at its end is still the tool's.
  r = box.run_program(ar_program(), {"./bin/my-ar", "-s", "lib.a"},
                      {{"FAKE_RANLIB_END", "signal:15"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "./bin/my-ar: fatal error in " + ppc_tool() + "\n");
}

TEST(IndexStep, I686ProgramStartsOnlyItsOwnTool) {
  struct I686Case {
    std::vector<std::string> argv;
    const char* flag;
  };
  // In both rows argv[0] is plain "ar", so the choice of tool cannot come from the name under
  // which the program was called.
  const I686Case cases[] = {
      {.argv = {"ar", "-rV", "lib.a", "foo.o"}, .flag = "-q"},
      {.argv = {"ar", "-sV", "lib.a"}, .flag = "-f"},
  };
  for (const I686Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    Sandbox box;
    write_library(box);
    // This run does not go through box.ar, so the test names the log file itself and reads it back
    // directly instead of through tool_log.
    Result r = box.run_program(ar_i686_program(), c.argv,
                               {{"FAKE_RANLIB_LOG", box.path("log")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "+ " + i686_tool() + " " + c.flag + " lib.a \n");
    // The record begins with the path of the tool that ran, so an exact match rules out a start of
    // the other target's tool before or after it.
    EXPECT_EQ(box.read("log"), tool_run(c.flag, "lib.a", i686_tool()));
  }
}

}  // namespace
}  // namespace e2e
