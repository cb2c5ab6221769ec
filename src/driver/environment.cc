// SOURCE_DATE_EPOCH, AR_SYNC and the thread counts, read into the run's
// options.
#include "driver/environment.h"

#include <err.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "archive/reproducible.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "support/thread_counts.h"

bool read_source_date_epoch() {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return true;
  if (!parse_source_date_epoch(text, &source_date_epoch)) {
    warnx("SOURCE_DATE_EPOCH: not a date in seconds: '%s'", shown_text(stderr, text));
    return false;
  }
  source_date_epoch_set = true;
  return true;
}

void read_sync_request() {
  const char* sync = getenv("AR_SYNC");
  sync_updates = sync != nullptr && strcmp(sync, "1") == 0;
}

namespace {

// The count a variable forces: its value when that is a number alone (a
// larger one than an int holds counts as the largest), else none.
int forced_count(const char* variable) {
  const char* text = getenv(variable);
  if (text == nullptr || *text < '0' || *text > '9') return NO_FORCED_THREADS;
  char* end;
  long value = strtol(text, &end, 10);
  if (*end != '\0') return NO_FORCED_THREADS;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

void read_thread_counts() {
  forced_threads = forced_count("AR_THREADS");
  forced_extract_threads = forced_count("AR_EXTRACT_THREADS");
}
