// q's rewrite of a System V archive: every old member kept, the files
// added behind them.
#include "commands/quick_append_variant.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include "archive/member_writer.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "update/rewrite.h"

// Keeps the old members in the front list, puts the files that open in the back list, and closes
// fd itself, because cmd_quick_append returns directly with this result.
int quick_append_by_rewrite(int fd, char** operands) {
  rewrite_begin();
  while (member_read_header()) rewrite_keep_member(RewriteList::kFront);
  int status = 0;
  for (char** operand = operands; *operand != nullptr; operand++) {
    struct stat file_status;
    int file = member_file_open(*operand, &file_status);
    if (file == -1) {
      // A file that cannot be opened only turns the status to 1; the operands after it are still
      // tried, and the rewrite is still finished.
      status = 1;
      continue;
    }
    if (option_flags & OPT_VERBOSE) printf("q - %s\n", shown_text(stdout, *operand));
    rewrite_add_file(RewriteList::kBack, file, *operand, file_status);
    close(file);
  }
  rewrite_finish(fd);
  archive_close(fd);
  return status;
}
