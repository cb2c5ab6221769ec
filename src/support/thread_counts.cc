// How many threads the process may use.
#include "support/thread_counts.h"

#include <sched.h>
#include <cstdlib>

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == -1) return 1;
  return CPU_COUNT(&set);
}

int thread_count_from(const char* variable, int most) {
  const char* text = variable != nullptr ? getenv(variable) : nullptr;
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  char* end;
  long value = strtol(text, &end, 10);
  if (*end != '\0') return -1;
  return value > most ? most : static_cast<int>(value);
}

bool second_thread_allowed() {
  int forced = thread_count_from("AR_THREADS", 2);
  if (forced >= 0) return forced > 1;
  return usable_cpus() > 1;
}
