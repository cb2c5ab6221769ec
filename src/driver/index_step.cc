#include "driver/index_step.h"

#include <cstdio>
#include <cstdlib>

#include "archive/archive.h"
#include "support/command_list.h"
#include "support/conformance.h"
#include "support/diagnostics.h"
#include "support/strings.h"

static bool index_tool_wanted(const ParsedCommandLine& line) {
  if (line.handler == nullptr || (option_flags & OPT_INDEX)) return true;
  if (conformance_mode() == 0) return false;
  return archive_opened_for_update != 0;
}

void finish_with_index_step(const ParsedCommandLine& line,
                            const char* tool_directory, const char* tool_name,
                            int handler_status) {
  if (!index_tool_wanted(line) || !line.run_index_tool) exit(handler_status);
  command_list_reset();
  command_list_add(join_strings(tool_directory, "/", tool_name, nullptr));
  command_list_add((option_flags & OPT_INDEX) ? "-f" : "-q");
  command_list_add(archive_path);
  if (command_list_run(line.echo_index_command) == 0) {
    fprintf(stderr, "%s: internal ranlib command failed\n", program_name);
    exit(1);
  }
  exit(handler_status);
}
