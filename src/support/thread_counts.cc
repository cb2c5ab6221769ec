// How many threads the process may use: the forced counts and the one rule.
#include "support/thread_counts.h"

#include <sched.h>
#include <algorithm>

int forced_threads = NO_FORCED_THREADS;
int forced_extract_threads = NO_FORCED_THREADS;

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == -1) return 1;
  return CPU_COUNT(&set);
}

int helper_threads(int forced, const ThreadLimits& limits) {
  if (forced != NO_FORCED_THREADS)
    return forced > 1 ? std::min(forced, limits.most_forced) : 0;
  int cpus = usable_cpus();
  if (cpus < limits.fewest_cpus) return 0;
  return std::clamp(cpus - 1, 0, limits.most);
}
