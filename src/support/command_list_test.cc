// Unit tests of the child command runner: arguments, the V echo, exit
// statuses, files that cannot run.
#include "support/command_list.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fatal.h"
#include "support/test_output_capture.h"

namespace {

void start_afresh() {
  free(command_list.args);
  command_list = CommandList{};
}

// Runs the list; returns what the child printed and the run's result.
std::pair<std::string, int> run_printing_arguments() {
  OutputCapture out(1, stdout);
  int result = command_list_run(false);
  return {out.finish(), result};
}

// A shell script that prints every argument it gets, one to a line.
void add_printer() {
  command_list_add("/bin/sh");
  command_list_add("-c");
  command_list_add("printf '%s\\n' \"$@\"");
  command_list_add("sh");
}

TEST(CommandListTest, TheChildGetsEveryArgumentInOrder) {
  start_afresh();
  std::vector<std::string> arguments;
  for (int i = 0; i < 1000; i++) arguments.push_back("arg" + std::to_string(i));
  add_printer();
  std::string expected;
  for (const std::string& argument : arguments) {
    command_list_add(argument.c_str());
    expected += argument + "\n";
  }
  EXPECT_EQ(run_printing_arguments(), std::make_pair(expected, 1));
}

TEST(CommandListTest, AfterAResetOnlyTheNewArgumentsAreRun) {
  start_afresh();
  for (int i = 0; i < 300; i++) command_list_add("old");
  command_list_reset();
  add_printer();
  command_list_add("new");
  EXPECT_EQ(run_printing_arguments(), std::make_pair(std::string("new\n"), 1));
}

class RunCommandTest : public ::testing::Test {
 protected:
  // The children's shells must be able to die of the signals they send.
  void SetUp() override {
    program_name = "ar";
    previous_int_ = signal(SIGINT, SIG_DFL);
    previous_term_ = signal(SIGTERM, SIG_DFL);
  }
  void TearDown() override {
    signal(SIGINT, previous_int_);
    signal(SIGTERM, previous_term_);
  }

  static int run(std::vector<const char*> argv, bool verbose = false) {
    argv.push_back(nullptr);
    return run_command(const_cast<char* const*>(argv.data()), verbose);
  }

  sighandler_t previous_int_;
  sighandler_t previous_term_;
};

TEST_F(RunCommandTest, EchoesEachArgumentFollowedByASpaceUnderVerbose) {
  struct Case {
    std::vector<const char*> argv;
    bool verbose;
    std::string echo;
  } cases[] = {
      {{"/bin/true", "-q", "lib.a"}, true, "+ /bin/true -q lib.a \n"},
      {{"/bin/true"}, true, "+ /bin/true \n"},
      {{"/bin/true", "-q", "lib.a"}, false, ""},
  };
  for (const Case& c : cases) {
    OutputCapture err(2, stderr);
    int result = run(c.argv, c.verbose);
    EXPECT_EQ(err.finish(), c.echo);
    EXPECT_EQ(result, 1);
  }
}

TEST_F(RunCommandTest, SucceedsOnlyForAChildThatExitsWithZero) {
  struct Case {
    const char* script;
    int expected;
  } cases[] = {
      {"exit 0", 1},
      {"exit 1", 0},
      {"exit 2", 0},
      {"kill -INT $$", 0},
  };
  for (const Case& c : cases) {
    OutputCapture err(2, stderr);
    int result = run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(err.finish(), "") << c.script;
    EXPECT_EQ(result, c.expected) << c.script;
  }
}

TEST_F(RunCommandTest, AMissingProgramFailsWithTheChildsReportOnly) {
  OutputCapture out(1, stdout);
  printf("pending output ");
  OutputCapture err(2, stderr);
  int result = run({"/nonexistent/tool", "-q", "lib.a"});
  EXPECT_EQ(err.finish(),
            "ar: can't find or exec: /nonexistent/tool (No such file or directory)\n");
  EXPECT_EQ(out.finish(), "pending output ");  // not repeated by the child
  EXPECT_EQ(result, 0);
}

// A file the system refuses to execute is not handed to a shell.
TEST_F(RunCommandTest, AFileThatCannotBeExecutedFailsToStart) {
  // An ELF header for a 32-bit big-endian PowerPC program.
  std::string powerpc_elf(
      "\x7f"
      "ELF\x01\x02\x01",
      7);
  powerpc_elf.resize(18, '\0');
  powerpc_elf += std::string("\x00\x14", 2);
  powerpc_elf.resize(52, '\0');
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"script without #!", "echo started >&2\nexit 0\n"},
      {"another machine's program", powerpc_elf},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    char path[] = "/tmp/ar-tool.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, 0755);
    close(fd);
    OutputCapture err(2, stderr);
    int result = run({path, "-q", "lib.a"});
    EXPECT_EQ(err.finish(),
              std::string("ar: can't find or exec: ") + path + " (Exec format error)\n");
    EXPECT_EQ(result, 0);
    unlink(path);
  }
}

// A child that someone else started and that has already ended must not be
// taken for the tool: it has ended before the tool starts, so a wait for
// any child would find it first.
TEST_F(RunCommandTest, WaitsForItsOwnChildOnly) {
  pid_t other = fork();
  ASSERT_NE(other, -1);
  if (other == 0) _exit(0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}), 0);
  int status;
  EXPECT_EQ(waitpid(other, &status, 0), other);  // still there to be reaped
}

using RunCommandDeathTest = RunCommandTest;

TEST_F(RunCommandDeathTest, AChildKilledByAnotherSignalEndsTheProgram) {
  for (const char* script : {"kill -TERM $$", "kill -KILL $$"}) {
    EXPECT_EXIT(run({"/bin/sh", "-c", script}), ::testing::ExitedWithCode(1),
                "^ar: fatal error in /bin/sh\n$")
        << script;
  }
}

}  // namespace
