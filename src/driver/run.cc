// The order of a run, from the process set right to the index step, and
// the checks of standard output and error at its end.
#include "driver/run.h"

#include <err.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "archive/run_flags.h"
#include "driver/command_table.h"
#include "driver/help.h"
#include "driver/index_step.h"
#include "driver/options.h"
#include "driver/response_files.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/process_start.h"
#include "update/journal.h"

// A listing that could not be written is a failure: whatever stdio still
// holds is written out now, and an earlier failed write counts too. Returns
// status, or 1 once the loss is reported.
static int with_standard_output_checked(int status) {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return status;
  if (errno == 0) errno = standard_stream_was_closed(1) ? EBADF : EIO;
  warn("stdout");
  return 1;
}

// Messages written to a standard error that was closed at start were never
// delivered: the run cannot say so, but it must not report success.
static int with_standard_error_checked(int status) {
  if (standard_stream_was_closed(2) && ferror(stderr)) return 1;
  return status;
}

static int run_parsed(int argc, char** argv, const char* tool_directory,
                      const char* tool_name) {
  argc = drop_plugin_options(argc, argv);
  if (answer_help_or_version(argc, argv, tool_directory, tool_name))
    return with_standard_output_checked(0);
  ParsedCommandLine line = parse_command_line(argc, argv);
  int status = 0;
  if (line.command != nullptr) {
    status = with_standard_output_checked(line.command->handler(line.operands));
    // A command that changed the archive before it failed (its progress
    // lines lost included) still leaves its index rebuilt.
    if (status != 0 && !archive_changed) return status;
  } else if (line.run_index_tool && archive_path != nullptr) {
    // The index tool must not meet an archive that a killed update left.
    journal_recover_unopened();
  }
  return run_index_step(line, tool_directory, tool_name, status);
}

int run_ar(int argc, char** argv, const char* tool_directory, const char* tool_name) {
  // Set before the response files are read, so that a report there (no
  // memory for a long list) names the program as every other one does.
  if (argc > 0) program_name = argv[0];
  prepare_process();
  report_failed_operator_new();
  argv = expand_response_files(&argc, argv);
  return with_standard_error_checked(run_parsed(argc, argv, tool_directory, tool_name));
}
