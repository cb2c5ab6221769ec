// The argument vector of a child command, built one argument at a time.
#pragma once

struct CommandList {
  char** args = nullptr;  // always null-terminated once the first add is done
  int count = 0;
  int capacity = 0;
};

extern CommandList command_list;

void command_list_reset();
void command_list_add(const char* arg);
// run_command on the list.
int command_list_run(bool verbose);

// Runs argv as a child process (argv[0] is the program's path, run without
// a search of PATH or a shell) and waits for it; with verbose it first
// echoes the words on standard error, "+ " before them and a space after
// each. Returns 1 when it exited with status 0, 0 when it failed or was
// ended by SIGINT; other signals and failures of fork or wait end the
// program.
int run_command(char* const* argv, bool verbose);
