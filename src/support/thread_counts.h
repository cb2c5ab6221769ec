// How many threads the process may use: the CPUs it may run on, the counts
// that the environment forces (for tests), and the one rule that makes a
// part of the run's thread count from them.
#pragma once

// A forced count that is not there.
inline constexpr int NO_FORCED_THREADS = -1;

// The counts that AR_THREADS and AR_EXTRACT_THREADS force, or
// NO_FORCED_THREADS: the driver reads them from the environment
// (driver/environment.cc) before the command starts; read-only afterwards.
extern int forced_threads;
extern int forced_extract_threads;

// The CPUs the process may run on (1 when that cannot be told).
int usable_cpus();

// The bounds of one part of the run that may start threads beside the main
// one (the worker pool, a read-ahead).
struct ThreadLimits {
  int most_forced;  // at most this many when a count is forced
  int most;         // at most this many otherwise
  int fewest_cpus;  // and none on fewer CPUs than this
};

// The one rule: how many threads beside the main one that part starts. A
// forced count (not NO_FORCED_THREADS) of 0 or 1 means none, a larger one
// that many, at most limits.most_forced; otherwise one less than the usable
// CPUs, at most limits.most, and none on fewer than limits.fewest_cpus.
int helper_threads(int forced, const ThreadLimits& limits);
