// Unit tests of the thread counts that environment variables force.
#include "support/thread_counts.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ThreadCounts, AVariableForcesACountOnlyWhenItIsANumberAlone) {
  struct Case {
    const char* text;  // nullptr: unset
    int count;
  } cases[] = {{nullptr, -1}, {"", -1},   {"x", -1}, {"-1", -1},
               {" 2", -1},    {"2x", -1}, {"0", 0},  {"1", 1},
               {"3", 3},      {"8", 8},   {"9", 8},  {"99999999999", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    if (c.text != nullptr) {
      setenv("AR_TEST_THREADS", c.text, 1);
    } else {
      unsetenv("AR_TEST_THREADS");
    }
    EXPECT_EQ(thread_count_from("AR_TEST_THREADS", 8), c.count);
  }
  unsetenv("AR_TEST_THREADS");
}

TEST(ThreadCounts, ASecondThreadIsRefusedWhenAR_THREADSForcesOneOrNone) {
  const char* inherited = getenv("AR_THREADS");
  std::string saved = inherited != nullptr ? inherited : "";
  bool was_set = inherited != nullptr;
  for (const char* text : {"0", "1"}) {
    setenv("AR_THREADS", text, 1);
    EXPECT_FALSE(second_thread_allowed()) << text;
  }
  setenv("AR_THREADS", "2", 1);
  EXPECT_TRUE(second_thread_allowed());
  unsetenv("AR_THREADS");
  EXPECT_EQ(second_thread_allowed(), usable_cpus() > 1);
  if (was_set) setenv("AR_THREADS", saved.c_str(), 1);
}

}  // namespace
