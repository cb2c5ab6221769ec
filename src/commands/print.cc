#include <cstdio>
#include <fcntl.h>

#include "archive/archive.h"
#include "archive/member_writer.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "driver/options.h"
#include "support/terminal_text.h"

int cmd_print(char** operands) {
  int fd = archive_open(O_RDONLY);
  copy_spec transfer{fd, archive_path, 1, "stdout", PAD_ON_READ};
  bool print_all = operands[0] == nullptr;
  while (member_read_header()) {
    const char* name = current_member.name;
    if (!print_all) {
      name = take_matching_operand(operands);
      if (name == nullptr) {
        member_skip();
        continue;
      }
    }
    if (option_flags & OPT_VERBOSE) {
      printf("\n<%s>\n\n", shown_text(stdout, name));
      // The data goes to the descriptor directly, behind the separator.
      if (fflush(stdout) != 0) fail_with_path("stdout");
    }
    member_copy_data(transfer, current_member.size);
    if (!print_all && operand_list_empty(operands)) break;
  }
  archive_close(fd);
  if (!operand_list_empty(operands)) {
    report_unmatched_operands(operands);
    return 1;
  }
  return 0;
}
