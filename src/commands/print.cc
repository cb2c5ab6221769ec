// p: member data written to standard output, with the v separators.
#include <fcntl.h>
#include <cstdio>

#include "archive/member_writer.h"
#include "archive/open_steps.h"
#include "archive/reader.h"
#include "archive/reports.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "options/run_options.h"
#include "support/terminal_text.h"
#include "update/archive_open.h"

int cmd_print(char** operands) {
  int fd = archive_open(O_RDONLY);
  copy_spec transfer{fd, archive_path, 1, "stdout", PAD_ON_READ};
  const char* name;
  while (next_selected_member(operands, &name)) {
    if (option_flags & OPT_VERBOSE) {
      printf("\n<%s>\n\n", shown_text(stdout, name));
      // The data goes to the descriptor directly, behind the separator.
      if (fflush(stdout) != 0) fail_with_path("stdout");
    }
    member_copy_data(transfer, current_member.size);
    if (every_operand_taken(operands)) break;
  }
  archive_close(fd);
  return finish_with_unmatched_operands(operands, 0);
}
