// m: the named members moved to the end or to the position member.
#include <fcntl.h>
#include <cstdio>

#include "archive/open_steps.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "commands/positioning.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"
#include "update/rewrite.h"

// Sorts the members in one pass: those an operand takes go to the moved list, the others to the
// front or back list around the position member.
int cmd_move(char** operands) {
  int fd = archive_open(O_RDWR);
  Positioning state = positioning_start();
  rewrite_begin();
  const char* operand;
  while (next_member_and_operand(operands, &operand)) {
    if (operand != nullptr) {
      if (option_flags & OPT_VERBOSE) printf("m - %s\n", shown_text(stdout, operand));
      rewrite_keep_member(RewriteList::kMoved);
    } else {
      // Only members that no operand took get here, so one sent to the moved list is not met as
      // the position member.
      positioning_keep_member(&state);
    }
  }
  // Checked before rewrite_finish, so a missing position member returns 1 without that step.
  if (!positioning_found(state)) {
    archive_close(fd);
    return 1;
  }
  rewrite_finish(fd);
  archive_close(fd);
  return finish_with_unmatched_operands(operands, 0);
}
