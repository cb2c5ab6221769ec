// The last stage of a run: the target's index tool, when the run asks for it.
#pragma once
#include "driver/options.h"

// Decides whether the index tool runs after the handler (or when none was
// chosen), runs it, and ends the process: with the handler's status when it
// is not 0, else with the tool's verdict.
[[noreturn]] void finish_with_index_step(const ParsedCommandLine& line,
                                         const char* tool_directory,
                                         const char* tool_name,
                                         int handler_status);
