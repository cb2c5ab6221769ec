// archive_open: the steps of archive/ in order, with the journal's
// recovery between them and the archive's rollback registered first.
#include "update/archive_open.h"

#include <fcntl.h>
#include <cerrno>

#include "archive/open_steps.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/io.h"
#include "update/append_rollback.h"
#include "update/journal.h"

// A missing archive is created; another process may create or remove it
// between the open and the creation: a race lost so is tried again.
static int open_or_create(int access_mode) {
  int fd = -1;
  bool opened = call_retrying(kTries, [&fd, access_mode] {
    fd = open_regular_file(archive_path, access_mode);
    if (fd != -1) return true;
    if (errno != ENOENT) fail_to_open(archive_path);
    journal_clear_before_creation();
    fd = archive_create();
    if (fd != -1) {
      archive_was_created = true;
      return true;
    }
    errno = ENOENT;
    return false;
  });
  if (!opened) fail_to_open(archive_path);
  return fd;
}

static int open_existing(int mode) {
  int fd = open_regular_file(archive_path, mode);
  if (fd == -1) fail_to_open(archive_path);
  return fd;
}

int archive_open(int mode) {
  append_rollback_register();
  archive_was_created = false;
  int fd = (mode & O_CREAT) ? open_or_create(mode & ~O_CREAT) : open_existing(mode);
  if (!archive_was_created) {
    archive_lock_for(fd, mode);
    journal_recover(fd, (mode & O_ACCMODE) == O_RDWR);
    archive_check_signature(fd);
  }
  archive_attach(fd, mode);
  return fd;
}
