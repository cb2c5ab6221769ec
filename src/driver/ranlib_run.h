// The index tool as one call: its command line, --help and --version, and
// the update of each archive it names.
#pragma once

// The whole index tool, named tool_name at build time. Returns the run's
// exit status; fatal reports end the process on their own.
int run_ranlib(int argc, char** argv, const char* tool_name);
