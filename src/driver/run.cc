#include "driver/run.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "archive/archive.h"
#include "driver/command_table.h"
#include "driver/help.h"
#include "driver/index_step.h"
#include "driver/options.h"
#include "support/process_start.h"

// A listing that could not be written is a failure: whatever stdio still
// holds is written out now, and an earlier failed write counts too.
static void check_standard_output() {
  errno = 0;
  bool failed = fflush(stdout) != 0 || ferror(stdout);
  if (failed) {
    if (errno == 0) errno = EIO;
    fail_with_path("stdout");
  }
}

int run_ar(int argc, char** argv, const char* tool_directory, const char* tool_name) {
  prepare_process();
  if (answer_help_or_version(argc, argv, tool_directory, tool_name)) {
    check_standard_output();
    return 0;
  }
  ParsedCommandLine line = parse_command_line(argc, argv);
  int status = 0;
  if (line.command != 0) {
    status = handler_for_command(line.command)(line.operands);
    check_standard_output();
    // A command that changed the archive before it failed still leaves
    // its index rebuilt.
    if (status != 0 && !archive_changed) return status;
  }
  return run_index_step(line, tool_directory, tool_name, status);
}
