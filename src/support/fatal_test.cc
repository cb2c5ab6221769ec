// Unit tests of the fatal reports: prefixes, the hook and the rollbacks,
// errno kept.
#include "support/fatal.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

class DiagnosticsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { program_name = "./ar"; }
  void TearDown() override { program_name = "ar"; }
};

TEST_F(DiagnosticsDeathTest, DiePrefixesTheProgramNameAndEndsTheLine) {
  EXPECT_EXIT(die("fatal error in %s", "x"), ::testing::ExitedWithCode(1),
              "^\\./ar: fatal error in x\n$");
}

TEST_F(DiagnosticsDeathTest, DieWithErrnoEndsWithTheSystemTextInParentheses) {
  EXPECT_EXIT(
      {
        errno = ENOENT;
        die_with_errno("can't find or exec: %s", "PATH");
      },
      ::testing::ExitedWithCode(1),
      "^\\./ar: can't find or exec: PATH \\(No such file or directory\\)\n$");
}

// Registered in the child of each death test only: the registry lasts for
// the process.
void note_rollback() { fputs("rolled back\n", stderr); }
// A careless rollback: the reports must still tell the caller's errno.
void clobbering_rollback() { errno = EBADF; }
// A careless hook, likewise.
void note_hook() {
  fputs("hook\n", stderr);
  errno = EBADF;
}

// Every way out runs the hook, then the rollbacks, once each, before its
// line, and keeps the prefix of its kind: argv[0], the short name, or the
// fixed "ar".
TEST_F(DiagnosticsDeathTest, EveryReportRunsTheRollbacksFirstAndKeepsItsPrefix) {
  const std::string short_name = program_invocation_short_name;
  struct Case {
    const char* name;
    void (*report)();
    std::string expected;
  } cases[] = {
      {"die", [] { die("text"); }, "^rolled back\n\\./ar: text\n$"},
      {"die_with_errno", [] { die_with_errno("text"); },
       "^rolled back\n\\./ar: text \\(No such file or directory\\)\n$"},
      {"fatal_with_errno", [] { fatal_with_errno("%s", "path"); },
       "^rolled back\n" + short_name + ": path: No such file or directory\n$"},
      {"fatal_with_errno without text", [] { fatal_with_errno(nullptr); },
       "^rolled back\n" + short_name + ": No such file or directory\n$"},
      {"fatal_with_text", [] { fatal_with_text("%s: %s", "path", "text"); },
       "^rolled back\n" + short_name + ": path: text\n$"},
      {"fatal_end", [] { fatal_end(1); }, "^rolled back\n$"},
      {"fixed prefix",
       [] {
         report_with_fixed_prefix("%s is fixed", "line");
         fatal_end(1);
       },
       "^ar: line is fixed\nrolled back\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    expected.replace(expected.find("rolled back"), 0, "hook\n");
    EXPECT_EXIT(
        {
          fatal_hook = note_hook;
          fatal_add_rollback(note_rollback);
          fatal_add_rollback(clobbering_rollback);
          fatal_add_rollback(note_rollback);
          errno = ENOENT;
          c.report();
        },
        ::testing::ExitedWithCode(1), expected);
  }
}

// A hook may end the run with an earlier fault of its own: that report
// runs no hook again, and the rollbacks still run once, before its line.
TEST_F(DiagnosticsDeathTest, AHookThatReportsItselfEndsTheRunOnce) {
  EXPECT_EXIT(
      {
        fatal_add_rollback(note_rollback);
        fatal_hook = [] {
          fputs("hook\n", stderr);
          fatal_with_text("earlier");
        };
        fatal_with_text("later");
      },
      ::testing::ExitedWithCode(1),
      "^hook\nrolled back\n" + std::string(program_invocation_short_name) +
          ": earlier\n$");
}

TEST_F(DiagnosticsDeathTest, AReportThatGoesOnPrintsWithTheProgramName) {
  EXPECT_EXIT(
      {
        report_with_program_name("internal %s failed", "tool");
        fputs("still running\n", stderr);
        fatal_end(2);
      },
      ::testing::ExitedWithCode(2), "^\\./ar: internal tool failed\nstill running\n$");
}

}  // namespace
