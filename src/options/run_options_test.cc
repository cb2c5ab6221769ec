#include "options/run_options.h"

#include <gtest/gtest.h>

namespace {

// The named sets against the values that the command line's validation has
// always used; a bit dropped from or added to a set changes which option
// combinations are refused.
TEST(RunOptions, TheNamedSetsKeepTheirValidationValues) {
  constexpr uint32_t kDateModes = OPT_DETERMINISTIC | OPT_NOT_DETERMINISTIC;
  struct Case {
    const char* name;
    uint32_t named;
    uint32_t value;
  } cases[] = {
      {"d", OPT_ALLOWED_WITH_DELETE, 0x5408},
      {"m", OPT_ALLOWED_WITH_MOVE, 0x5413},
      {"p", OPT_ALLOWED_WITH_PRINT, 0x5440},
      {"q", OPT_ALLOWED_WITH_QUICK_APPEND, 0x5484 | kDateModes},
      {"r", OPT_ALLOWED_WITH_REPLACE, 0x5d07 | kDateModes},
      {"t", OPT_ALLOWED_WITH_LIST, 0x5600},
      {"x", OPT_ALLOWED_WITH_EXTRACT, 0x7c20},
      {"a command or s", OPT_COMMAND_OR_INDEX, 0x63d8},
      {"needs members", OPT_NEEDS_MEMBERS, 0x198},
  };
  for (const Case& c : cases) EXPECT_EQ(c.named, c.value) << c.name;
}

}  // namespace
