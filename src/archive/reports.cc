// The archive code's fatal reports, with the path shown terminal-safe.
#include "archive/reports.h"

#include <cerrno>
#include <cstdio>

#include "options/run_options.h"
#include "support/fatal.h"
#include "support/terminal_text.h"

// The reports built on fail_with_path take their reason from errno, so callers must keep it intact
// between the failed call and the report.
void fail_with_path(const char* path) {
  fatal_with_errno("%s", shown_text(stderr, path));
}

void fail_with_text(const char* path, const char* text) {
  fatal_with_text("%s: %s", shown_text(stderr, path), text);
}

void fail_to_open(const char* path) {
  if (errno == 0) fail_with_text(path, "not a regular file");
  fail_with_path(path);
}

void fail_bad_format() {
  // No system call need have failed here, so EINVAL supplies the text "Invalid argument".
  errno = EINVAL;
  fail_with_path(archive_path);
}
