// Selecting members by the operands of the command line.
#pragma once

// The part of path after its last "/", or path itself.
const char* path_basename(const char* path);

// 1 when current_member's name names the same member as operand.
int member_name_matches(const char* operand);

// Removes from the null-terminated list, and returns, the first operand that
// names current_member; null when none does. The list is indexed on the
// first call, so read it only through the functions below.
char* take_matching_operand(char** list);

// Whether every operand of the list has been taken.
bool operand_list_empty(char** list);

// The list with the taken operands removed, in their order.
char** remaining_operands(char** list);

// "%s: not found in archive" for every operand still in the list.
void report_unmatched_operands(char** list);
