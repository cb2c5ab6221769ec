// SOURCE_DATE_EPOCH's parser, and the stored status of a new member under D.
#include "archive/reproducible.h"

#include "archive/header_layout.h"
#include "options/run_options.h"

// Keeps the dates of new headers in bounds: the parser refuses values outside the date field's
// limits, and the status copy lowers modification times later than source_date_epoch, unless D
// zeroes them.
bool parse_source_date_epoch(const char* text, int64_t* value) {
  bool negative = *text == '-';
  if (negative) text++;
  // Refuses a lone "-" as well as empty text.
  if (*text == '\0') return false;
  int64_t magnitude = 0;
  for (; *text != '\0'; text++) {
    if (*text < '0' || *text > '9') return false;
    magnitude = magnitude * 10 + (*text - '0');
    // Checked after each digit, so that long input stops before magnitude can overflow.
    if (magnitude > HEADER_MAX_DATE) return false;
  }
  if (negative && -magnitude < HEADER_MIN_DATE) return false;
  *value = negative ? -magnitude : magnitude;
  return true;
}

struct stat stored_member_status(const struct stat& file_status) {
  struct stat stored = file_status;
  if (option_flags & OPT_DETERMINISTIC) {
    stored.st_mtime = 0;
    stored.st_uid = 0;
    stored.st_gid = 0;
    stored.st_mode = 0644;
  } else if (source_date_epoch_set && stored.st_mtime > source_date_epoch) {
    stored.st_mtime = static_cast<time_t>(source_date_epoch);
  }
  return stored;
}
