#include "driver/index_step.h"

#include "archive/archive.h"
#include "support/command_list.h"
#include "support/conformance.h"
#include "support/fatal.h"
#include "support/strings.h"

static bool index_tool_wanted(const ParsedCommandLine& line) {
  if (line.command == 0 || (option_flags & OPT_INDEX)) return true;
  if (conformance_mode() == 0) return false;
  return archive_opened_for_update != 0;
}

int run_index_step(const ParsedCommandLine& line, const char* tool_directory,
                   const char* tool_name, int handler_status) {
  if (!index_tool_wanted(line) || !line.run_index_tool) return handler_status;
  command_list_reset();
  command_list_add(join_strings(tool_directory, "/", tool_name, nullptr));
  command_list_add((option_flags & OPT_INDEX) ? "-f" : "-q");
  command_list_add(archive_path);
  if (command_list_run(line.echo_index_command) == 0) {
    report_with_program_name("internal ranlib command failed");
    return 1;
  }
  return handler_status;
}
