// Whether the index tool runs after the command, the refusal of a tool
// others may write, and its command line.
#include "driver/index_step.h"

#include <sys/stat.h>

#include "archive/run_flags.h"
#include "options/run_options.h"
#include "support/command_list.h"
#include "support/conformance.h"
#include "support/fatal.h"
#include "support/strings.h"

static bool index_tool_wanted(const ParsedCommandLine& line) {
  if (line.command == nullptr || (option_flags & OPT_INDEX)) return true;
  if (legacy_mode()) return false;
  return archive_opened_for_update;
}

// Another user who may write the tool or its directory could have this run
// start a program of theirs. A sticky directory counts too: it keeps
// others from replacing the tool, not from planting one that is missing.
static bool writable_by_others(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && (status.st_mode & S_IWOTH) != 0;
}

// The tool reads an operand that begins with "-" as an option.
static const char* archive_operand_for_tool() {
  if (archive_path[0] != '-') return archive_path;
  return join_strings("./", archive_path, nullptr);
}

int run_index_step(const ParsedCommandLine& line, const char* tool_directory,
                   const char* tool_name, int handler_status) {
  if (!index_tool_wanted(line) || !line.run_index_tool) return handler_status;
  const char* tool = join_strings(tool_directory, "/", tool_name, nullptr);
  command_list_reset();
  command_list_add(tool);
  if (writable_by_others(tool) || writable_by_others(tool_directory)) {
    report_with_program_name("%s: index tool is writable by others; not run", tool);
    return 1;
  }
  command_list_add((option_flags & OPT_INDEX) ? "-f" : "-q");
  command_list_add(archive_operand_for_tool());
  if (command_list_run(line.echo_index_command) == 0) {
    report_with_program_name("internal ranlib command failed");
    return 1;
  }
  return handler_status;
}
