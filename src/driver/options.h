// The command line: parsed into the option state of options/run_options.h.
#pragma once

#include "options/run_options.h"

struct CommandRow;  // driver/command_table.h

// What the parser leaves for the driver besides the option state.
struct ParsedCommandLine {
  const CommandRow* command = nullptr;  // null for s alone
  bool run_index_tool = true;
  bool echo_index_command = false;
  char** operands = nullptr;  // behind the archive operand
};

// Removes "--plugin NAME" and "--plugin=NAME" (the plugin of a compiler
// driver's wrapper, which reads no symbols here) wherever they stand before
// the operands, shifting the rest of argv down. Returns the new argc.
int drop_plugin_options(int argc, char** argv);

// Parses and validates argv, setting the option state. Usage errors end
// the process with status 1.
ParsedCommandLine parse_command_line(int argc, char** argv);

[[noreturn]] void print_usage_and_exit();
[[noreturn]] void reject_option_combination(const char* command);
