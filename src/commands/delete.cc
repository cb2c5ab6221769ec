#include <cstdio>
#include <fcntl.h>

#include "archive/archive.h"
#include "archive/rewrite.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "driver/options.h"
#include "support/terminal_text.h"

int cmd_delete(char** operands) {
  int fd = archive_open(O_RDWR);
  rewrite_begin();
  while (member_read_header()) {
    const char* operand = operand_list_empty(operands)
                              ? nullptr
                              : take_matching_operand(operands);
    if (operand != nullptr) {
      if (option_flags & OPT_VERBOSE) printf("d - %s\n", shown_text(stdout, operand));
      member_skip();
    } else {
      rewrite_keep_member(RewriteList::kFront);
    }
  }
  rewrite_finish(fd);
  archive_close(fd);
  if (!operand_list_empty(operands)) {
    report_unmatched_operands(operands);
    return 1;
  }
  return 0;
}
