// The command line as process-wide state.
#pragma once
#include <cstdint>

inline constexpr uint32_t OPT_AFTER = 0x1;
inline constexpr uint32_t OPT_BEFORE = 0x2;
inline constexpr uint32_t OPT_QUIET_CREATE = 0x4;
inline constexpr uint32_t OPT_DELETE = 0x8;
inline constexpr uint32_t OPT_MOVE = 0x10;
inline constexpr uint32_t OPT_KEEP_DATE = 0x20;
inline constexpr uint32_t OPT_PRINT = 0x40;
inline constexpr uint32_t OPT_QUICK_APPEND = 0x80;
inline constexpr uint32_t OPT_REPLACE = 0x100;
inline constexpr uint32_t OPT_LIST = 0x200;
inline constexpr uint32_t OPT_TRUNCATE_NAMES = 0x400;
inline constexpr uint32_t OPT_NEWER_ONLY = 0x800;
inline constexpr uint32_t OPT_VERBOSE = 0x1000;
inline constexpr uint32_t OPT_EXTRACT = 0x2000;
inline constexpr uint32_t OPT_INDEX = 0x4000;
// D and U: each clears the other, so whichever came last is set.
inline constexpr uint32_t OPT_DETERMINISTIC = 0x8000;
inline constexpr uint32_t OPT_NOT_DETERMINISTIC = 0x10000;

extern uint32_t option_flags;
extern const char* position_operand;
extern const char* position_name;
extern const char* temp_dir;

// A command handler: takes the operand list, returns the exit status.
using command_fn = int (*)(char** operands);

struct ParsedCommandLine {
  command_fn handler = nullptr;
  bool run_index_tool = true;
  bool echo_index_command = false;
  char** operands = nullptr;  // behind the archive operand
};

// Parses and validates argv, setting the globals above and archive_path.
// Usage errors end the process with status 1.
ParsedCommandLine parse_command_line(int argc, char** argv);

[[noreturn]] void print_usage_and_exit();
[[noreturn]] void reject_option_combination(const char* command);
