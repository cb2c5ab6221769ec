// The environment variables that both the archivers and the index tool
// read into the run's options (and the thread counts of support/), read the
// same way by both: the one place that reads them.
#pragma once

// SOURCE_DATE_EPOCH into source_date_epoch(_set); set but empty counts as
// not set, as build wrappers often leave it. False, after one line naming
// the value, when it is not a date in seconds (the caller's usage error).
bool read_source_date_epoch();

// AR_SYNC=1 into sync_updates; any other value, or none, leaves it off.
void read_sync_request();

// AR_THREADS and AR_EXTRACT_THREADS into forced_threads and
// forced_extract_threads (support/thread_counts.h): a number alone forces
// that count; unset, empty or anything else forces none.
void read_thread_counts();
