// q: the files appended behind the archive's end, or for some System V
// archives by a rewrite.
#include <fcntl.h>
#include <unistd.h>

#include "archive/open_steps.h"
#include "archive/reports.h"
#include "archive/run_flags.h"
#include "archive/variant.h"
#include "commands/append_files.h"
#include "commands/commands.h"
#include "commands/quick_append_variant.h"
#include "options/run_options.h"
#include "support/signals.h"
#include "update/archive_open.h"
#include "update/member_append.h"

// q names its members "q - PATH" once they are open, and cuts the archive
// back to before a member whose append fails.
constexpr AppendStyle kQuickAppend = {
    .verb = "q", .line_before_open = false, .cut_back_on_fault = true};

// Each member is appended whole or not at all: a fatal error while it is
// written cuts the archive back to where the member began, and signals wait
// until the last member is complete.
int cmd_quick_append(char** operands) {
  int fd = archive_open(O_RDWR | O_CREAT);
  if (!archive_was_created &&
      variant_plan_quick_append(fd, operands) == VariantAppend::kRewrite)
    return quick_append_by_rewrite(fd, operands);
  off_t end = lseek(fd, 0, SEEK_END);
  if (end == -1) fail_with_path(archive_path);
  append_begin(fd, end, kQuickAppend);
  int status = append_files(operands);
  append_finish();
  archive_close(fd);
  release_terminating_signals();
  return status;
}
