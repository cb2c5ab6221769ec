// d: the named members left out of a rewrite of the archive.
#include <fcntl.h>
#include <cstdio>

#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"
#include "update/rewrite.h"

// Walks the archive once, passing over each member that an operand names and handing the others to
// a rewrite, which is finished only after the walk.
int cmd_delete(char** operands) {
  int fd = archive_open(O_RDWR);
  rewrite_begin();
  const char* operand;
  while (next_member_and_operand(operands, &operand)) {
    if (operand != nullptr) {
      // Shows the operand as it was given, not the stored name.
      if (option_flags & OPT_VERBOSE) printf("d - %s\n", shown_text(stdout, operand));
      member_skip();
    } else {
      rewrite_keep_member(RewriteList::kFront);
    }
  }
  rewrite_finish(fd);
  archive_close(fd);
  return finish_with_unmatched_operands(operands, 0);
}
