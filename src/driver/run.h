#pragma once

// The whole program, with the index tool's build-time location.
[[noreturn]] void run_ar(int argc, char** argv, const char* tool_directory,
                         const char* tool_name);
