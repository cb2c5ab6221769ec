#include "support/fatal.h"

#include <cerrno>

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

}  // namespace
