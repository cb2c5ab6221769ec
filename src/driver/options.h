// The command line: parsed into the option state of options/run_options.h.
#pragma once

#include "driver/command_table.h"

// Removes "--plugin NAME" and "--plugin=NAME" (the plugin of a compiler
// driver's wrapper, which reads no symbols here) wherever they stand before
// the operands, shifting the rest of argv down. Returns the new argc.
int drop_plugin_options(int argc, char** argv);

// Parses and validates argv, setting the option state. Usage errors end
// the process with status 1.
ParsedCommandLine parse_command_line(int argc, char** argv);

[[noreturn]] void print_usage_and_exit();
[[noreturn]] void reject_option_combination(const char* command);
