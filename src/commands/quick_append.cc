#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/variant.h"
#include "commands/commands.h"
#include "options/run_options.h"
#include "support/io.h"
#include "support/terminal_text.h"

// Each member is appended whole or not at all: a fatal error while it is
// written cuts the archive back to where the member began, and signals wait
// until the last member is complete.
int cmd_quick_append(char** operands) {
  int fd = archive_open(O_RDWR | O_CREAT);
  if (!archive_was_created) variant_refuse_update_by_first_member(fd);
  off_t end = lseek(fd, 0, SEEK_END);
  if (end == -1) fail_with_path(archive_path);
  int status = 0;
  sigset_t previous;
  bool appending = false;
  for (char** operand = operands; *operand != nullptr; operand++) {
    struct stat file_status;
    int file = member_file_open(*operand, &file_status);
    if (file == -1) {
      status = 1;
      continue;
    }
    if (option_flags & OPT_VERBOSE) printf("q - %s\n", shown_text(stdout, *operand));
    // From the first byte behind the end until the archive is closed,
    // signals wait, so that only whole members are ever appended.
    if (!appending) block_terminating_signals(&previous);
    appending = true;
    archive_rollback_fd = fd;
    archive_rollback_length = end;
    member_write_new(copy_spec{file, *operand, fd, archive_path, PAD_ON_WRITE},
                     file_status);
    archive_rollback_length = -1;
    archive_changed = true;
    close(file);
    end = lseek(fd, 0, SEEK_CUR);
    if (end == -1) fail_with_path(archive_path);
  }
  archive_close(fd);
  if (appending) restore_signal_mask(&previous);
  return status;
}
