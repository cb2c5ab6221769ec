// How many threads the process may use: the CPUs it may run on, and the
// counts that environment variables force (for tests).
#pragma once

// The CPUs the process may run on (1 when that cannot be told).
int usable_cpus();
// The count that variable sets: a number alone, at most most; -1 when the
// variable is unset, empty or not a number.
int thread_count_from(const char* variable, int most);
// Whether the process may use a second thread beside the main one: not when
// AR_THREADS forces 0 or 1, nor on one CPU.
bool second_thread_allowed();
