// The last stage of a run: the target's index tool, when the run asks for it.
#pragma once
#include "driver/command_table.h"

// Decides whether the index tool runs after the handler (or when none was
// chosen) and runs it. Returns the run's status: the handler's when it is
// not 0, else the tool's verdict.
int run_index_step(const ParsedCommandLine& line, const char* tool_directory,
                   const char* tool_name, int handler_status);
