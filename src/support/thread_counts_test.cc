// Unit tests of the one rule that makes a thread count from a forced count,
// the CPUs and a part's bounds.
#include "support/thread_counts.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ThreadCounts, AForcedCountWinsWithinItsBoundAndOtherwiseTheCPUsDecide) {
  const ThreadLimits pool = {.most_forced = 8, .most = 3, .fewest_cpus = 3};
  const ThreadLimits reader = {.most_forced = 3, .most = 3, .fewest_cpus = 2};
  const int cpus = usable_cpus();
  struct Case {
    const char* what;
    int forced;
    ThreadLimits limits;
    int count;
  } cases[] = {
      {"none forced", 0, pool, 0},
      {"one forced: the main thread alone", 1, pool, 0},
      {"two forced", 2, pool, 2},
      {"more than the unforced bound", 5, pool, 5},
      {"more than the forced bound", 99, pool, 8},
      {"the reader's bound", 99, reader, 3},
      {"unforced: the CPUs, within the bound and the fewest", NO_FORCED_THREADS, pool,
       cpus < 3 ? 0 : std::min(cpus - 1, 3)},
      {"unforced, two CPUs at the fewest", NO_FORCED_THREADS, reader,
       cpus < 2 ? 0 : std::min(cpus - 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(helper_threads(c.forced, c.limits), c.count);
  }
}

}  // namespace
