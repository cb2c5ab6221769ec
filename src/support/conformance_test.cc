// Unit tests of the conformance mode: legacy in any letter case, read once.
#include "support/conformance.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// No value removes the variable, which is a different case from setting it to an empty string.
void set_command_mode(const std::optional<std::string>& value) {
  if (value) {
    setenv("COMMAND_MODE", value->c_str(), 1);
  } else {
    unsetenv("COMMAND_MODE");
  }
}

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv("COMMAND_MODE");
    // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv; saved_
    // stays empty when the variable was unset.
    if (value != nullptr) saved_ = value;
    conformance_mode_reset_for_testing();
  }
  void TearDown() override {
    set_command_mode(saved_);
    // Drops the answer cached from the test's own value, so the next reader sees the restored
    // environment.
    conformance_mode_reset_for_testing();
  }
  std::optional<std::string> saved_;
};

TEST_F(ConformanceTest, OnlyLegacyInAnyLetterCaseTurnsItOff) {
  struct Case {
    std::optional<std::string> value;
    int expected;
  } cases[] = {
      {"legacy", 0}, {"LEGACY", 0}, {"Legacy", 0},  {std::nullopt, 1},
      {"", 1},       {"other", 1},  {"legacy ", 1}, {"unix2003", 1},
  };
  for (const Case& c : cases) {
    // The reset may come before the change, as the environment is not read until
    // conformance_mode() is called.
    conformance_mode_reset_for_testing();
    set_command_mode(c.value);
    EXPECT_EQ(conformance_mode(), c.expected) << c.value.value_or("unset");
    EXPECT_EQ(legacy_mode(), c.expected == 0) << c.value.value_or("unset");
  }
}

// Checks both directions: a cached 0 survives unsetting the variable, and after a reset a cached 1
// survives setting it to legacy.
TEST_F(ConformanceTest, KeepsTheFirstAnswerForTheRun) {
  set_command_mode("legacy");
  EXPECT_EQ(conformance_mode(), 0);
  set_command_mode(std::nullopt);
  EXPECT_EQ(conformance_mode(), 0);

  conformance_mode_reset_for_testing();
  EXPECT_EQ(conformance_mode(), 1);
  set_command_mode("legacy");
  EXPECT_EQ(conformance_mode(), 1);
}

}  // namespace
