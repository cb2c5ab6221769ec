// SOURCE_DATE_EPOCH and AR_SYNC, read into the run's options.
#include "driver/environment.h"

#include <err.h>
#include <cstdlib>
#include <cstring>

#include "archive/reproducible.h"
#include "options/run_options.h"
#include "support/terminal_text.h"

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
