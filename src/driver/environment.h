// The environment variables that both the archivers and the index tool
// read into the run's options, read the same way by both.
#pragma once

// SOURCE_DATE_EPOCH into source_date_epoch(_set); set but empty counts as
// not set, as build wrappers often leave it. False, after one line naming
// the value, when it is not a date in seconds (the caller's usage error).
bool read_source_date_epoch();

// AR_SYNC=1 into sync_updates; any other value, or none, leaves it off.
void read_sync_request();
