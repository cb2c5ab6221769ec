// The command handlers, one per command letter; each takes the operand list
// and returns the exit status.
#pragma once

// A command handler: takes the operand list, returns the exit status.
using command_fn = int (*)(char** operands);

int cmd_list(char** operands);
int cmd_print(char** operands);
int cmd_extract(char** operands);
int cmd_quick_append(char** operands);
int cmd_delete(char** operands);
int cmd_replace(char** operands);
int cmd_move(char** operands);

// The mode column of a verbose listing: ten "x" characters and a NUL,
// whatever the member's mode.
void format_mode_string(char* buffer);
