// The archive's rollback: the cut-back of an append that a fatal report ends.
#include "update/append_rollback.h"

#include <unistd.h>
#include <cerrno>

#include "archive/run_flags.h"
#include "support/fatal.h"
#include "support/io.h"

// Registered with the fatal reports by append_rollback_register, before
// anything can arm it.
static void roll_back() {
  int saved_errno = errno;
  if (archive_rollback_length >= 0) {
    archive_rollback_failed = !call_retrying(kTries, [] {
      return ftruncate(archive_rollback_fd, archive_rollback_length) == 0;
    });
    archive_rollback_length = -1;
  }
  errno = saved_errno;
}

void append_rollback_register() { fatal_add_rollback(roll_back); }

void append_rollback_arm(int fd, int64_t length) {
  archive_rollback_fd = fd;
  archive_rollback_length = length;
}

void append_rollback_move(int64_t length) { archive_rollback_length = length; }

void append_rollback_disarm() { archive_rollback_length = -1; }
