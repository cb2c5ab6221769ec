// Unit tests of the environment variables read into the run's options.
#include "driver/environment.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "options/run_options.h"
#include "support/thread_counts.h"

namespace {

// Each test sets or unsets a variable, calls the reader from environment.h and compares the global
// options it fills. The environment and those globals belong to the whole process, so the tests
// put both back at their end. The first test also captures standard error, because a refused date
// must print a message and an accepted one must not. The last two rows of its table pin the upper
// limit: 999999999999 is read, one more is refused.
TEST(EnvironmentTest, SourceDateEpochIsADateOrNothing) {
  struct Case {
    const char* value;  // nullptr: unset
    bool read;
    bool set;
    int64_t date;
  } cases[] = {
      {nullptr, true, false, 0},
      {"", true, false, 0},
      {"1700000000", true, true, 1700000000},
      {"-5", true, true, -5},
      {"12ab", false, false, 0},
      {"999999999999", true, true, 999999999999},
      {"1000000000000", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The reader sets this flag but does not clear it. Without the reset, the "12ab" row would
    // still see the true left by "-5".
    source_date_epoch_set = false;
    source_date_epoch = 0;
    if (c.value)
      setenv("SOURCE_DATE_EPOCH", c.value, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_source_date_epoch(), c.read);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.empty(), c.read) << err;
    EXPECT_EQ(source_date_epoch_set, c.set);
    if (c.set) {
      EXPECT_EQ(source_date_epoch, c.date);
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
  source_date_epoch_set = false;
}

TEST(EnvironmentTest, OnlyOneAsksForSyncs) {
  // The cast gives the null the same type as the literals, without which the list's type could not
  // be deduced. "11" shows that a leading 1 is not enough.
  for (const char* value :
       {"1", "0", "yes", "", "11", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value)
      setenv("AR_SYNC", value, 1);
    else
      unsetenv("AR_SYNC");
    read_sync_request();
    EXPECT_EQ(sync_updates, value != nullptr && std::string(value) == "1");
  }
  unsetenv("AR_SYNC");
  sync_updates = false;
}

TEST(EnvironmentTest, AThreadVariableForcesACountOnlyWhenItIsANumberAlone) {
  // " 2" and "-1" fail on their first character, which must be a digit, although strtol alone
  // would accept both. "2x" fails on what is left behind the number.
  struct Case {
    const char* text;  // nullptr: unset
    int count;
  } cases[] = {{nullptr, NO_FORCED_THREADS},
               {"", NO_FORCED_THREADS},
               {"x", NO_FORCED_THREADS},
               {"-1", NO_FORCED_THREADS},
               {" 2", NO_FORCED_THREADS},
               {"2x", NO_FORCED_THREADS},
               {"0", 0},
               {"1", 1},
               {"3", 3},
               {"9", 9},
               {"99999999999", INT_MAX}};
  struct Variable {
    const char* name;
    const int* read_into;
    const char* other;
    const int* other_read_into;
  } variables[] = {
      {"AR_THREADS", &forced_threads, "AR_EXTRACT_THREADS", &forced_extract_threads},
      {"AR_EXTRACT_THREADS", &forced_extract_threads, "AR_THREADS", &forced_threads},
  };
  for (const Variable& variable : variables) {
    // No case expects 4, so a reader that mixed up the two variables would be noticed.
    setenv(variable.other, "4", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable.name) + "=" +
                   (c.text != nullptr ? c.text : "(unset)"));
      if (c.text != nullptr)
        setenv(variable.name, c.text, 1);
      else
        unsetenv(variable.name);
      read_thread_counts();
      EXPECT_EQ(*variable.read_into, c.count);
      EXPECT_EQ(*variable.other_read_into, 4);
    }
    unsetenv(variable.name);
    unsetenv(variable.other);
  }
  // With both variables unset, this read also clears the counts for later tests.
  read_thread_counts();
  EXPECT_EQ(forced_threads, NO_FORCED_THREADS);
  EXPECT_EQ(forced_extract_threads, NO_FORCED_THREADS);
}

}  // namespace
