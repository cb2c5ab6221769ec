// --help and --version, which end the run before the command line is parsed.
#pragma once

// When argv[1] is "--help" or "--version": writes the text on standard
// output and returns true, for a run that ends there with status 0.
// Otherwise returns false.
bool answer_help_or_version(int argc, char** argv, const char* tool_directory,
                            const char* tool_name);
