// The whole program as one call.
#pragma once

// The whole program, with the index tool's build-time location. Returns the
// run's exit status; fatal reports end the process on their own.
int run_ar(int argc, char** argv, const char* tool_directory, const char* tool_name);
